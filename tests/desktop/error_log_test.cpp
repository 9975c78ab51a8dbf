// The page's error log.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/error_log.hpp"
#include "app/headless.hpp"
#include "common/clock.hpp"
#include "support/support.hpp"

using namespace tarnel;
using tarnel::testing::ScopedEnv;
using tarnel::testing::TempHome;

namespace {

// Pins the clock to a fixed number of seconds for the object's lifetime, so log lines get a known
// "ts"; the destructor restores the real clock.
struct PinnedClock {
  explicit PinnedClock(std::int64_t secs) {
    clock::set_for_tests([secs] { return secs; });
  }
  ~PinnedClock() { clock::set_for_tests(nullptr); }
};

}  // namespace

TEST(ErrorLog, AppendsOneExactLinePerCall) {
  TempHome home;
  PinnedClock clock(1700000000);
  HeadlessApp h;
  struct Case {
    Json args;
    std::string line;
  };
  // Expected lines: keys in the order ts, code, message, detail, source; null detail or source is
  // left out, while an empty string is kept. Quotes, backslashes, newline and U+001F are escaped;
  // non-ASCII and "/" are written as they are.
  const Case cases[] = {
      {{{"code", "llm"}, {"message", "m"}}, R"({"ts":1700000000,"code":"llm","message":"m"})"},
      {{{"code", "fs"}, {"message", "m"}, {"detail", nullptr}, {"source", nullptr}},
       R"({"ts":1700000000,"code":"fs","message":"m"})"},
      {{{"code", "internal"}, {"message", "q\"\\ \xC3\xA9\xF0\x9F\xA6\x99\n\x1f/"}, {"detail", ""}, {"source", "chat"}},
       "{\"ts\":1700000000,\"code\":\"internal\",\"message\":\"q\\\"\\\\ \xC3\xA9\xF0\x9F\xA6\x99\\n\\u001f/\","
       "\"detail\":\"\",\"source\":\"chat\"}"},
      {{{"code", "keychain"}, {"message", "m"}, {"source", "settings"}},
       R"({"ts":1700000000,"code":"keychain","message":"m","source":"settings"})"},
  };
  std::string want;
  for (const auto& c : cases) {
    auto o = h.call("append_error_log", c.args);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "null");
    // Each call appends exactly one line ending in a newline.
    want += c.line + "\n";
  }
  // The first append creates the data folder.
  EXPECT_EQ(tarnel::testing::read_text(home.data_dir() / "error-log.jsonl"), want);  // data folder created
  // The log file is readable and writable by its owner only (mode 0600).
  EXPECT_EQ(std::filesystem::status(home.data_dir() / "error-log.jsonl").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ErrorLog, WriteFailuresAreSilent) {
  TempHome home;
  HeadlessApp h;
  const Json args = {{"code", "c"}, {"message", "m"}};
  // The log's place is taken by a folder: the file cannot be opened.
  std::filesystem::create_directories(home.data_dir() / "error-log.jsonl");
  // The failure is swallowed: the command still returns null.
  EXPECT_EQ(h.call("append_error_log", args).text, "null");
  // The data folder cannot be created: its parent is a file.
  ScopedEnv data("XDG_DATA_HOME", (home.home() / "file").string());
  tarnel::testing::write_text(home.home() / "file", "x");
  EXPECT_EQ(h.call("append_error_log", args).text, "null");
  // The file standing in the way is left untouched.
  EXPECT_EQ(tarnel::testing::read_text(home.home() / "file"), "x");
  // Only argument errors reach the caller.
  EXPECT_FALSE(h.call("append_error_log", Json{{"code", "c"}}).ok);
}
