// The command-versus-prose check and the safety classifier, as tables.
#include <gtest/gtest.h>

#include "agent/command_check.hpp"
#include "agent/command_safety.hpp"
#include "app/headless.hpp"

using namespace tarnel;
using tarnel::agent::is_plausible_shell_command;

TEST(CommandCheck, ProseAgainstCommands) {
  struct Case {
    std::string text;
    bool command;
  };
  // Input is trimmed first. The limit is 2,000 bytes, so "ls " plus 1,997 letters passes and plus
  // 1,998 fails; the first word may be 128 characters but not 129. Phrases match as substrings in
  // any case, and in these rows four all-letter words read as prose while a flag or a number makes
  // the line a command again.
  const std::vector<Case> cases = {
      // commands
      {"ls -la", true},
      {"cd ..", true},
      {"git commit -m fix", true},
      {"find . -name foo", true},
      {"Get-ChildItem", true},
      {"~/bin/tool", true},
      {"make build", true},
      {"echo hello world", true},
      {"list all files in /tmp", true},
      {"is it installed", true},
      {"  \t ls\n", true},
      {"command -v brew", true},
      // length
      {"", false},
      {" \u00a0\u3000\n", false},
      {"ls " + std::string(1997, 'a'), true},
      {"  ls " + std::string(1997, 'a') + "\n", true},
      {"ls " + std::string(1998, 'a'), false},
      {"ls " + std::string(1996, 'a') + "\u00e9", false},  // 2,001 bytes, 2,000 characters
      {std::string(128, 'a') + " x", true},
      {std::string(129, 'a') + " x", false},
      // phrases, also inside words and in any case
      {"please list files", false},
      {"grep whether notes.txt", false},
      {"echo pleaseverything", false},
      {"echo PLEASE", false},
      {"brew list | grep -q node && echo Homebrew is fine", false},
      // markers
      {"echo __TARNEL_START__", false},
      {"echo __tarnel_exit__0", false},
      // two-word openings
      {"tell me a joke", false},
      {"see the logs", false},
      {"find out which process uses port 8080", false},
      {"Check IF x", false},
      // plain words
      {"show me the disk usage", false},
      {"echo hello world again", false},
      {"echo hello world again -n", true},
      {"echo hello world 42", true},
      // first word characters
      {"C:\\tools\\x.exe", false},
      {"#comment", false},
      {"\"my tool\" --help", false},
      {"café --help", false},
      {"(ls)", false},
      {"$HOME/bin/x", true},
      {"user@host", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_plausible_shell_command(c.text), c.command) << "\"" << c.text.substr(0, 60) << "\"";
  // Only words made entirely of ASCII letters count: "abc" and "XY" give 2.
  EXPECT_EQ(agent::count_alpha_words({"abc", "ab1", "é", "-x", "XY"}), 2u);
}

TEST(CommandSafety, VerdictsThroughTheCommand) {
  HeadlessApp h;
  const std::string priv = "\"Administrative privilege escalation requested.\"";
  const std::string del = "\"Destructive file deletion (rm -rf/rm -f) detected.\"";
  const std::string disk = "\"Low-level partition or disk write operation detected.\"";
  const std::string perm = "\"Permission/ownership override detected.\"";
  const std::string mv = "\"Moving files into core system directories detected.\"";
  struct Case {
    std::string command;
    bool approval, admin;
    std::string reason;  // JSON text
    bool fs;
  };
  // Matching ignores case ("RM -RF X", "SystemCtl"), "rm -fr" is not flagged, and a chain gets one
  // reason; suggest_agent_fs is true for writes such as redirection, tee, sed -i, touch, cp and
  // mv, and a blank command flags nothing.
  const std::vector<Case> cases = {
      {"sudo apt-get install git", true, true, priv, false},
      {"echo sudo", true, true, priv, false},
      {"ls && sudo reboot", true, true, priv, false},
      {"rm -rf build; sudo ls", true, true, priv, false},
      {"sudo ls; rm -rf build", true, true, del, false},
      {"rm -rf dist sudo", true, true, del, false},
      {"RM -RF X", true, false, del, false},
      {"rm -fr x", false, false, "null", false},
      {"rm x -f", true, false, del, false},
      {"dd if=/dev/zero of=x", true, true, disk, false},
      {"mkfs.ext4 /dev/sdb", false, false, "null", false},
      {"chmod -R 755 dir", true, false, perm, false},
      {"chown root file", true, false, perm, false},
      {"chmod 0777 f", false, false, "null", false},
      {"chown root:root f", false, false, "null", false},
      {"mv a /etc", true, true, mv, true},
      {"mv a /etc/", false, false, "null", true},
      {"brew services start x", false, false, "null", false},
      {"brew-services start x", true, true, priv, false},
      {"SystemCtl restart x|cat", true, true, priv, false},
      {"pkexec\u00a0ls", true, true, priv, false},
      {"echo hi > out.txt", false, false, "null", true},
      {"cat a | tee b", false, false, "null", true},
      {"sed -i s/a/b/ f", false, false, "null", true},
      {"touch f", false, false, "null", true},
      {"cp a b", false, false, "null", true},
      {"Tee x", false, false, "null", true},
      {"", false, false, "null", false},
      {"   ", false, false, "null", false},
  };
  for (const auto& c : cases) {
    Outcome o = h.call("check_command_safety", {{"command", c.command}});
    ASSERT_TRUE(o.ok) << o.text;
    // is_safe is true in every row; the exact text also fixes the key order, with danger_reason
    // null when nothing is flagged.
    EXPECT_EQ(o.text, std::string("{\"is_safe\":true,\"requires_hitl_approval\":") + (c.approval ? "true" : "false") +
                          ",\"requires_admin\":" + (c.admin ? "true" : "false") + ",\"danger_reason\":" + c.reason +
                          ",\"suggest_agent_fs\":" + (c.fs ? "true" : "false") + "}")
        << c.command;
  }
}
