// The agent audit log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "agent/audit_log.hpp"
#include "app/headless.hpp"
#include "common/clock.hpp"
#include "support/support.hpp"

namespace tarnel::audit {
namespace {

using tarnel::testing::read_text;
using tarnel::testing::TempHome;
using tarnel::testing::write_text;

// getline drops the final newline without making an empty entry, so the count equals the number of
// entries.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// audit_line writes ts, kind and detail in that order, then sandboxed and success when given, and
// ends in exactly one newline.
TEST(AuditLog, LinesKeysAndCuts) {
  EXPECT_EQ(audit_line(7, "tool", "fs_read {\"path\":\"a\"}"),
            "{\"ts\":7,\"kind\":\"tool\",\"detail\":\"fs_read {\\\"path\\\":\\\"a\\\"}\"}\n");
  EXPECT_EQ(audit_line(0, "", ""), "{\"ts\":0,\"kind\":\"\",\"detail\":\"\"}\n");
  EXPECT_EQ(audit_line(1, "shell_run", "ls", false, true),
            "{\"ts\":1,\"kind\":\"shell_run\",\"detail\":\"ls\",\"sandboxed\":false,\"success\":true}\n");
  // Line breaks stay inside the JSON string: one entry, one line.
  EXPECT_EQ(audit_line(1, "k", "a\nb\\c").find('\n'), audit_line(1, "k", "a\nb\\c").size() - 1);

  TempHome home;
  clock::set_for_tests([] { return std::int64_t{1700000000}; });
  std::string long_command;
  // 300 two-byte characters are 600 bytes; the stored detail keeps the first 480 bytes, which is
  // exactly 240 whole characters.
  for (int i = 0; i < 300; ++i) long_command += "\u00e9";  // two bytes each
  audit_shell_run(long_command, true, false);
  audit_shell_run("echo short", false, true);
  audit_fs_write("/w/a.txt", 12);
  // The tool name is trimmed but the arguments are kept as given, joined by one space, hence the
  // two spaces in the expected detail.
  audit_tool("  fs_write ", " {\"content\":\"x\"} ");
  clock::set_for_tests(nullptr);

  auto lines = lines_of(read_text(home.data_dir() / kAuditFileName));
  ASSERT_EQ(lines.size(), 4u);
  auto first = Json::parse(lines[0]);
  EXPECT_EQ(first["ts"], 1700000000);
  EXPECT_EQ(first["detail"].get<std::string>(), long_command.substr(0, 480));
  EXPECT_EQ(lines[1], R"({"ts":1700000000,"kind":"shell_run","detail":"echo short","sandboxed":false,"success":true})");
  EXPECT_EQ(lines[2], R"j({"ts":1700000000,"kind":"fs_write","detail":"/w/a.txt (12 bytes)"})j");
  EXPECT_EQ(lines[3], R"({"ts":1700000000,"kind":"tool","detail":"fs_write  {\"content\":\"x\"} "})");
}

// The first append creates the data folder as 0700 and the file as 0600; even an empty kind and
// detail write an entry with exactly three keys.
TEST(AuditLog, FirstAppendCreatesPrivateFolderAndFile) {
  TempHome home;
  HeadlessApp app;
  ASSERT_EQ(app.call("append_agent_audit", {{"kind", ""}, {"detail", ""}}).text, "null");
  struct stat dir{}, file{};
  ASSERT_EQ(::stat(home.data_dir().c_str(), &dir), 0);
  ASSERT_EQ(::stat((home.data_dir() / kAuditFileName).c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  auto lines = lines_of(read_text(home.data_dir() / kAuditFileName));
  ASSERT_EQ(lines.size(), 1u);
  auto entry = Json::parse(lines[0]);
  EXPECT_EQ(entry.size(), 3u);
  EXPECT_EQ(entry["kind"], "");
}

TEST(AuditLog, FailuresAreSwallowed) {
  TempHome home;
  // A file where the data folder should be.
  write_text(home.data_dir(), "not a folder");
  // The append still answers null when the data folder cannot be created, and the blocking file is
  // left untouched.
  HeadlessApp app;
  EXPECT_EQ(app.call("append_agent_audit", {{"kind", "k"}, {"detail", "d"}}).text, "null");
  EXPECT_EQ(read_text(home.data_dir()), "not a folder");
}

// 8 threads × 50 appends give 400 entries of 10,000 bytes each. Every line must parse whole, so no
// two writes mixed.
TEST(AuditLog, ConcurrentAppendsNeverInterleave) {
  TempHome home;
  std::vector<std::thread> threads;
  std::string big(10000, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) append_audit_entry("k" + std::to_string(t), big);
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_text(home.data_dir() / kAuditFileName));
  ASSERT_EQ(lines.size(), 400u);
  for (auto& l : lines) EXPECT_EQ(Json::parse(l)["detail"], big);
}

}  // namespace
}  // namespace tarnel::audit
