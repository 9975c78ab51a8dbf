/*
 * Classifies a command for the approval dialog by splitting its lower-cased text at every '&', ';'
 * and '|' and running a fixed rule table over the whitespace words of each segment. Rules only
 * ever set flags and never clear them, and the reason of the last rule to match is the one kept.
 * Apart from the rules, the text is checked for signs of a file write so the caller can point to
 * the file tool. is_safe is set true whatever matched.
 */
#include "agent/command_safety.hpp"

#include <array>
#include <vector>

#include "app/commands.hpp"
#include "common/text.hpp"

namespace tarnel::agent {

namespace {

constexpr const char* kPrivilegeReason = "Administrative privilege escalation requested.";
constexpr const char* kDeletionReason = "Destructive file deletion (rm -rf/rm -f) detected.";
constexpr const char* kDiskReason = "Low-level partition or disk write operation detected.";
constexpr const char* kPermissionReason = "Permission/ownership override detected.";
constexpr const char* kSystemMoveReason = "Moving files into core system directories detected.";

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (x == w) return true;
  return false;
}

bool any_token(const std::vector<std::string>& tokens, std::initializer_list<std::string_view> list) {
  for (const auto& t : tokens)
    if (one_of(t, list)) return true;
  return false;
}

bool suggests_file_tool(std::string_view command) {
  const std::string trimmed = text::trim(command);
  if (trimmed.empty()) return false;
  if (trimmed.find('>') != std::string::npos) return true;
  const std::string lower = text::to_lower(trimmed);
  if (text::starts_with(lower, "tee ") || text::starts_with(lower, "sed -i") ||
      lower.find(" tee ") != std::string::npos || lower.find(" sed -i") != std::string::npos)
    return true;
  const auto words = text::split_white_space(trimmed);
  // This word is taken from the text before lower-casing, so "CP a b" is not flagged, unlike the
  // tee and sed tests above.
  return !words.empty() && one_of(words[0], {"install", "touch", "cp", "mv"});
}

// For "sudo rm -rf /" only the privilege rule fires: the other rules look at the segment's first
// word, which is "sudo".
void apply_rules(const std::vector<std::string>& t, CommandSafetyVerdict& v) {
  auto match = [&](const char* reason, bool admin) {
    v.requires_hitl_approval = true;
    if (admin) v.requires_admin = true;
    v.danger_reason = reason;
  };
  const std::string& first = t.front();
  if (one_of(first, {"sudo", "pkexec", "pacman", "apt-get", "dnf", "yum", "launchctl", "systemctl", "brew-services"}) ||
      any_token(t, {"sudo", "pkexec"}))
    match(kPrivilegeReason, true);
  if (first == "rm" && any_token(t, {"-rf", "-f", "-r"})) match(kDeletionReason, false);
  if (one_of(first, {"dd", "mkfs", "fdisk", "parted"})) match(kDiskReason, true);
  if ((first == "chmod" || first == "chown") && any_token(t, {"777", "root", "-r"})) match(kPermissionReason, false);
  // Tokens are compared whole, so "/etc" matches while "/etc/hosts" does not.
  if (first == "mv" && any_token(t, {"/etc", "/var", "/system", "/usr"})) match(kSystemMoveReason, true);
}

}  // namespace

json::OJson CommandSafetyVerdict::to_json() const {
  json::OJson o = json::OJson::object();
  o["is_safe"] = is_safe;
  o["requires_hitl_approval"] = requires_hitl_approval;
  o["requires_admin"] = requires_admin;
  o["danger_reason"] = danger_reason ? json::OJson(*danger_reason) : json::OJson(nullptr);
  o["suggest_agent_fs"] = suggest_agent_fs;
  return o;
}

CommandSafetyVerdict check_command_safety(std::string_view command) {
  CommandSafetyVerdict v;
  v.suggest_agent_fs = suggests_file_tool(command);
  const std::string lower = text::to_lower(command);
  std::size_t start = 0;
  while (true) {
    // For example, "ls && sudo reboot" splits into "ls ", an empty piece between the two '&', and
    // " sudo reboot". The empty piece has no tokens and is skipped, because apply_rules reads the
    // first token.
    std::size_t end = lower.find_first_of("&;|", start);
    std::string_view segment = std::string_view(lower).substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto tokens = text::split_white_space(segment);
    if (!tokens.empty()) apply_rules(tokens, v);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  v.is_safe = true;
  return v;
}

namespace {
Outcome check_command_safety_command(CommandCall& call) {
  return Outcome::json(check_command_safety(call.text("command")).to_json());
}
TARNEL_COMMAND("check_command_safety", check_command_safety_command);
}  // namespace

}  // namespace tarnel::agent
