// The shell session's portable core: parsing, results, the output buffer.
#include <gtest/gtest.h>

#include <thread>

#include "agent/shell_session.hpp"

namespace tarnel::shell {
namespace {

using namespace std::chrono_literals;
using Outcome = ShellOutputBuffer::Outcome;

TEST(ShellParse, Table) {
  struct Case {
    const char* captured;
    const char* output;
    std::optional<int> code;
    std::optional<std::string> cwd;
  };
  // Output is the text between the start marker and the exit marker. The code must be a whole int:
  // 2147483648 is above INT_MAX and gives none, INT_MIN is written as -2147483647 - 1 because
  // 2147483648 does not fit an int, and 1-2, a bare minus or letters give none. A cwd report
  // counts only when absolute, and it is trimmed.
  const Case cases[] = {
      {"__TARNEL_START__\r\nhello\r\n__TARNEL_EXIT__0\r\n", "hello", 0, {}},
      {"__TARNEL_START__\r\n__TARNEL_EXIT__3\r\n", "", 3, {}},
      {"__TARNEL_START__\r\n__TARNEL_EXIT__-5\r\n", "", -5, {}},
      {"__TARNEL_START__\r\nx\r\n__TARNEL_EXIT__2147483648\r\n", "x", {}, {}},
      {"__TARNEL_START__\r\nx\r\n__TARNEL_EXIT__-2147483648\r\n", "x", -2147483647 - 1, {}},
      {"__TARNEL_START__\r\n__TARNEL_EXIT__1-2\r\n", "", {}, {}},
      {"__TARNEL_START__\r\n__TARNEL_EXIT__-\r\n", "", {}, {}},
      {"__TARNEL_START__\r\n__TARNEL_EXIT__abc\r\n", "", {}, {}},
      // Nothing before the start marker belongs to the run.
      {"late\r\n__TARNEL_START__\r\nnext\r\n__TARNEL_EXIT__0\r\n", "next", 0, {}},
      // Colour sequences go whole; ESC ] removes two characters only.
      {"__TARNEL_START__\r\n\x1b[1;31mred\x1b[0m\r\n\x1b]0;title\a\r\n__TARNEL_EXIT__0", "red\n0;title\a", 0, {}},
      // Blank lines dropped, leading spaces of kept lines kept.
      {"__TARNEL_START__\r\n  a\r\n   \r\n\tb\r\n__TARNEL_EXIT__0", "a\n\tb", 0, {}},
      // Lines of the wrapper are dropped.
      {"printf '%s%s\\n' x\r\ncd -- '/x' 2>/dev/null || true\r\necho __tarnel_ec\r\nkeep", "keep", {}, {}},
      {"__TARNEL_START__\nx\n__TARNEL_CWD__ /srv/data \n__TARNEL_EXIT__0\n", "x", 0, std::string("/srv/data")},
      {"__TARNEL_START__\n__TARNEL_CWD__relative\n__TARNEL_EXIT__0\n", "", 0, {}},
      {"no markers at all\r\n", "no markers at all", {}, {}},
  };
  // SCOPED_TRACE tags every failure with the captured input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.captured);
    auto p = parse_shell_output(c.captured);
    EXPECT_EQ(p.output, c.output);
    EXPECT_EQ(p.exit_code, c.code);
    EXPECT_EQ(p.cwd, c.cwd);
  }
}

// Done with code 0 is completed, a nonzero code is failed, and no exit marker is incomplete with
// status -1. The timeout message uses whole seconds of the duration, so 5999 ms reads as 5s.
// saw_output is false when the run printed nothing.
TEST(ShellParse, ResultByOutcome) {
  auto done0 = build_run_result(Outcome::Done, "__TARNEL_START__\r\nhello\r\n__TARNEL_EXIT__0\r\n", 12);
  EXPECT_EQ(json::dump_compact(done0.to_json()),
            R"({"state":"completed","success":true,"stdout":"hello","stderr":"","status_code":0,"cwd":"",)"
            R"("duration_ms":12,"saw_output":true,"message":"Command completed successfully."})");
  auto failed = build_run_result(Outcome::Done, "__TARNEL_START__\n__TARNEL_EXIT__3\n", 1);
  EXPECT_EQ(failed.state, ShellRunState::Failed);
  EXPECT_EQ(failed.message, "Command failed with exit code 3.");
  EXPECT_FALSE(failed.saw_output);
  auto incomplete = build_run_result(Outcome::Done, "__TARNEL_START__\nbye\n", 1);
  EXPECT_EQ(incomplete.state, ShellRunState::Incomplete);
  EXPECT_EQ(incomplete.status_code, -1);
  EXPECT_EQ(incomplete.message, "Terminal output did not include an exit status marker.");
  auto timeout = build_run_result(Outcome::Timeout, "__TARNEL_START__\npartial\n", 5999);
  EXPECT_EQ(timeout.message, "Command timed out after 5s. Partial terminal output was captured.");
  EXPECT_EQ(timeout.stdout_text, "partial");
  auto stalled = build_run_result(Outcome::Stalled, "", 1);
  EXPECT_EQ(stalled.message,
            "Command appears stalled \u2014 no new terminal output (may be waiting for password or input).");
  EXPECT_EQ(std::string(run_state_text(stalled.state)), "stalled");
}

// Timeouts are kept in 5,000..600,000 ms with a default of 120,000; stall limits are kept in
// 5,000..120,000 with a default of 45,000. A zero goes up to the floor.
TEST(ShellClamp, TimeoutAndStall) {
  EXPECT_EQ(clamp_timeout_ms(0), 5000u);
  EXPECT_EQ(clamp_timeout_ms(1000), 5000u);
  EXPECT_EQ(clamp_timeout_ms(5000), 5000u);
  EXPECT_EQ(clamp_timeout_ms(10'000'000), 600'000u);
  EXPECT_EQ(clamp_timeout_ms(std::nullopt), 120'000u);
  EXPECT_EQ(clamp_stall_ms(1), 5000u);
  EXPECT_EQ(clamp_stall_ms(500'000), 120'000u);
  EXPECT_EQ(clamp_stall_ms(std::nullopt), 45'000u);
}

// Each marker is printed with printf as two pieces, so the typed line, which the terminal echoes,
// never contains a whole marker. The folder and command are single-quoted with ' written as '\'',
// a failed cd is ignored, and the exit status is saved in __tarnel_ec before the exit report is
// printed.
TEST(ShellWrap, QuotesEverythingAndHoldsNoMarker) {
  std::string line = wrap_command_line("/tmp/it's $(x)", "echo 'a' \"b\"");
  EXPECT_EQ(line,
            "printf '%s%s\\n' __TARNEL_ START__; cd -- '/tmp/it'\\''s $(x)' 2>/dev/null || true; "
            "eval 'echo '\\''a'\\'' \"b\"'; __tarnel_ec=$?; printf '%s%s%s\\n' __TARNEL_ EXIT__ \"$__tarnel_ec\"\n");
  // Neither marker appears in the line, so echoed input cannot end or start a run.
  EXPECT_EQ(line.find(kStartMarker), std::string::npos);
  EXPECT_EQ(line.find(kExitMarker), std::string::npos);
}

// Paths are compared as lexical components: a trailing slash, doubled slashes and . are ignored,
// .. is not resolved, and a relative path never equals an absolute one.
TEST(ShellFolder, SameFolderComparesComponents) {
  EXPECT_TRUE(same_folder("/work", "/work/"));
  EXPECT_TRUE(same_folder("/work//a/./b", "/work/a/b"));
  EXPECT_FALSE(same_folder("/work/a", "/work/b"));
  EXPECT_FALSE(same_folder("/work/a/..", "/work"));  // lexical only, like the paths themselves
  EXPECT_FALSE(same_folder("work", "/work"));
}

TEST(ShellUtf8, SplitCharacterIsCarriedOver) {
  Utf8Stream s;
  std::string euro = "\xE2\x82\xAC";
  // The euro sign's three bytes arrive in three calls; only after the last byte is the whole
  // character returned.
  EXPECT_EQ(s.decode("a" + euro.substr(0, 1)), "a");
  EXPECT_EQ(s.decode(euro.substr(1, 1)), "");
  EXPECT_EQ(s.decode(euro.substr(2) + "b"), euro + "b");
  // Invalid bytes still become replacement characters, at once.
  EXPECT_EQ(s.decode("\xFF" "c"), "\xEF\xBF\xBD" "c");
  // An unfinished tail at the end of the stream is replaced.
  EXPECT_EQ(s.decode("\xF0\x9F"), "");
  // The two pending bytes of an unfinished character become a single U+FFFD when the stream
  // finishes.
  EXPECT_EQ(s.finish(), "\xEF\xBF\xBD");
}

// Appends are ignored until reset_for_run starts capturing, and an exit marker counts only after a
// start marker; append returns true when the run is complete.
TEST(ShellBuffer, DoneOnlyWhenExitFollowsStart) {
  ShellOutputBuffer b;
  EXPECT_FALSE(b.append("ignored: not capturing __TARNEL_EXIT__0"));
  b.reset_for_run();
  // A late exit marker of an earlier command does not end this run.
  EXPECT_FALSE(b.append("late\r\n__TARNEL_EXIT__0\r\n"));
  // The late exit marker was seen without a start, so the run has not started.
  EXPECT_FALSE(b.started());
  // Markers split across reads are found.
  EXPECT_FALSE(b.append("__TARNEL_ST"));
  // The start marker, split over two appends, is now recognised.
  EXPECT_FALSE(b.append("ART__\r\nout\r\n__TARNEL_E"));
  EXPECT_TRUE(b.started());
  EXPECT_TRUE(b.append("XIT__7\r\n"));
  auto w = b.wait(5s, 5s);
  EXPECT_EQ(w.outcome, Outcome::Done);
  // A finished wait stops capturing, so later output is not added to this run.
  EXPECT_FALSE(b.capturing());
  auto r = build_run_result(w.outcome, w.text, 0);
  EXPECT_EQ(r.status_code, 7);
  EXPECT_EQ(r.stdout_text, "out");
}

// mark_ended from another thread wakes the waiter long before its 30 s limits.
TEST(ShellBuffer, WaitEndsOnEndedOutputAndFromAnotherThread) {
  ShellOutputBuffer b;
  b.reset_for_run();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    b.append("__TARNEL_START__\r\nbye\r\n");
    b.mark_ended();
  });
  auto begin = std::chrono::steady_clock::now();
  auto w = b.wait(30s, 30s);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(w.outcome, Outcome::Done);
  // The wait ends as Done, but with no exit marker the result is incomplete.
  EXPECT_EQ(build_run_result(w.outcome, w.text, 0).state, ShellRunState::Incomplete);
}

// The script changes into the folder, points TEMP, TMP and TMPDIR at the temporary folder and
// creates it, single-quoting every path; failures of cd and mkdir are ignored.
TEST(ShellScript, SandboxInitScriptQuotesPaths) {
  EXPECT_EQ(sandbox_init_script("/w/it's", "/w/it's/.tarnel-sandbox-tmp"),
            "cd -- '/w/it'\\''s' 2>/dev/null || true\n"
            "export TEMP='/w/it'\\''s/.tarnel-sandbox-tmp'\n"
            "export TMP='/w/it'\\''s/.tarnel-sandbox-tmp'\n"
            "export TMPDIR='/w/it'\\''s/.tarnel-sandbox-tmp'\n"
            "mkdir -p -- '/w/it'\\''s/.tarnel-sandbox-tmp' 2>/dev/null || true\n");
}

}  // namespace
}  // namespace tarnel::shell
