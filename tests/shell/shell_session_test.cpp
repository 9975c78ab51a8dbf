// The shell session with a real bash in a real pty, called by name through
// the dispatcher like the page does.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent/shell_session.hpp"
#include "app/credentials.hpp"
#include "app/headless.hpp"
#include "support/support.hpp"

namespace tarnel::shell {
namespace {

using namespace std::chrono_literals;
using tarnel::testing::read_text;
using tarnel::testing::TempDir;
using tarnel::testing::TempHome;
using tarnel::testing::write_text;
using Clock = std::chrono::steady_clock;

// Each test gets an in-memory credential backend, so approval tokens never touch a real store; the
// destructor removes it. Members are built in declaration order, so the app starts after the
// temporary home and work folders exist, and it is destroyed before them.
class ShellSessionTest : public ::testing::Test {
 protected:
  ShellSessionTest() { credentials::set_backend(std::make_shared<credentials::MemoryBackend>()); }
  ~ShellSessionTest() override { credentials::set_backend(nullptr); }

  // Runs a command and returns the parsed result (fails the test on an error).
  Json run(const std::string& command, Json extra = Json::object()) {
    // Runs default to the work folder; an error is recorded as a failure, and an empty object is
    // returned instead of parsing error text.
    extra["command"] = command;
    if (!extra.contains("cwd")) extra["cwd"] = work.path().string();
    Outcome o = app.call("shell_session_run", extra);
    EXPECT_TRUE(o.ok) << o.text;
    if (!o.ok) return Json::object();
    return Json::parse(o.text);
  }
  std::string out(const std::string& command, Json extra = Json::object()) {
    // A missing stdout reads as "<error>", so the comparison fails visibly.
    return run(command, std::move(extra)).value("stdout", "<error>");
  }
  std::vector<RecordingSink::Event> events(std::string_view name) {
    // Keeps the recorded order of the events with the given name.
    std::vector<RecordingSink::Event> r;
    for (auto& e : app.sink.events())
      if (e.name == name) r.push_back(e);
    return r;
  }

  TempHome home;
  TempDir work;
  HeadlessApp app;
};

// Treats the process as gone when kill(pid, 0) fails, when its /proc status line shows Z (a
// zombie), or when no State line can be read.
bool process_gone(int pid) {
  // Gone, or a zombie left for its new parent to reap.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  return true;
}

bool eventually_gone(int pid) {
  // Polls every 20 ms for up to 5 seconds.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (process_gone(pid)) return true;
  return false;
}

TEST_F(ShellSessionTest, ExitCodes) {
  auto ok = run("true");
  EXPECT_EQ(ok["state"], "completed");
  EXPECT_EQ(ok["status_code"], 0);
  EXPECT_EQ(ok["message"], "Command completed successfully.");

  auto three = run("echo before; (exit 3)");
  EXPECT_EQ(three["state"], "failed");
  EXPECT_EQ(three["status_code"], 3);
  EXPECT_EQ(three["stdout"], "before");
  EXPECT_EQ(three["message"], "Command failed with exit code 3.");

  // bash's own codes are 0..255; a negative code can only come from the
  // output, which the run reads like any exit report.
  auto negative = run("printf '%s%s%s\\n' __TAR NEL_EXIT__ -5; sleep 1");
  // The printf splits the marker so the command itself does not contain it; the faked report comes
  // first, and the trailing sleep holds back the real one, so -5 is the code the run reads.
  EXPECT_EQ(negative["state"], "failed");
  EXPECT_EQ(negative["status_code"], -5);

  // A syntax error still ends with its exit report.
  auto syntax = run("echo (");
  // bash reports 2 for the syntax error, and the next run shows the session still works.
  EXPECT_EQ(syntax["state"], "failed");
  EXPECT_EQ(syntax["status_code"], 2);
  EXPECT_EQ(run("echo after")["stdout"], "after");
}

TEST_F(ShellSessionTest, StatePersistsAndEachRunStartsInTheSessionFolder) {
  // The cd / does not change the reported cwd, and the next run starts in the work folder again.
  auto first = run("export TARNEL_TEST_VAR=kept; cd /");
  EXPECT_EQ(first["cwd"], work.path().string());
  // The variable survives in the same shell.
  EXPECT_EQ(out("echo $TARNEL_TEST_VAR; pwd"), "kept\n" + work.path().string());
  // The same folder written differently shares the session.
  EXPECT_EQ(out("echo $TARNEL_TEST_VAR", {{"cwd", work.path().string() + "/"}}), "kept");
  // Another folder restarts the shell, and its state is gone.
  TempDir other;
  // A different folder gives a new shell, so the variable prints empty.
  EXPECT_EQ(out("echo \"[$TARNEL_TEST_VAR]\"; pwd", {{"cwd", other.path().string()}}), "[]\n" + other.path().string());
}

TEST_F(ShellSessionTest, FolderFallsBackToTheProcessFolder) {
  fs::path here = fs::current_path();
  // Empty, or relative and missing: the process's folder; relative and
  // existing: that folder, made absolute once.
  EXPECT_EQ(run("pwd", {{"cwd", ""}})["cwd"], here.string());
  // A missing relative folder falls back to the process folder too.
  EXPECT_EQ(run("pwd", {{"cwd", "no/such/folder"}})["cwd"], here.string());
  // "." resolves to the canonical process folder, and a cd inside the run does not change the
  // reported cwd.
  auto r = run("cd / && pwd", {{"cwd", "."}});
  EXPECT_EQ(r["cwd"], fs::canonical(here).string());
  EXPECT_EQ(out("pwd", {{"cwd", "."}}), fs::canonical(here).string());
}

TEST_F(ShellSessionTest, TimeoutThenNextRunWorks) {
  auto begin = Clock::now();
  // A requested 1,000 ms is raised to the 5,000 ms floor, so the message says 5s.
  auto r = run("sleep 30", {{"timeoutMs", 1000u}});
  EXPECT_LT(Clock::now() - begin, 15s);
  EXPECT_EQ(r["state"], "timeout");
  EXPECT_EQ(r["status_code"], -1);
  EXPECT_GE(r["duration_ms"].get<std::uint64_t>(), 5200u);  // the time-out plus the pause after Ctrl+C
  EXPECT_EQ(r["message"], "Command timed out after 5s. Partial terminal output was captured.");
  // After the interrupted run the session still runs the next command normally.
  auto next = run("echo ok");
  EXPECT_EQ(next["state"], "completed");
  EXPECT_EQ(next["stdout"], "ok");
}

TEST_F(ShellSessionTest, WaitingForInputStalls) {
  // The read waits silently, so the 5 s stall limit trips long before the 60 s timeout; the output
  // already printed is kept.
  auto r = run("echo asking; read x", {{"stallMs", 5000u}, {"timeoutMs", 60000u}});
  EXPECT_EQ(r["state"], "stalled");
  EXPECT_EQ(r["stdout"], "asking");
  EXPECT_EQ(r["message"], "Command appears stalled \u2014 no new terminal output (may be waiting for password or input).");
  EXPECT_EQ(out("echo fine"), "fine");
}

TEST_F(ShellSessionTest, LateOutputOfAnInterruptedCommandStaysOutOfTheNextResult) {
  // The inner sh ignores SIGINT, so interrupting on timeout does not stop it, and its "late" line
  // arrives while the next run is in progress.
  auto r = run("sh -c 'trap \"\" INT; sleep 6; echo late'", {{"timeoutMs", 5000u}});
  EXPECT_EQ(r["state"], "timeout");
  // The late line comes before this run's start marker, so it is not part of this result.
  auto next = run("echo next; (exit 4)");
  EXPECT_EQ(next["stdout"], "next");
  EXPECT_EQ(next["status_code"], 4);
  // The late line still reached the page.
  std::string all;
  // The streamed chunks include the late line, though no result contains it.
  for (auto& e : events("shell-output")) all += Json::parse(e.payload)["chunk"].get<std::string>();
  EXPECT_NE(all.find("late"), std::string::npos);
}

TEST_F(ShellSessionTest, LongCommandLine) {
  // About 5 KB written in one line: a deep folder and a long command.
  fs::path deep = work.path();
  // 14 folders of 200 characters give a path over 2,800 bytes; with the 1,900-byte word the
  // command line is over 4,500 bytes.
  for (int i = 0; i < 14; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  fs::create_directories(deep);
  std::string word(1900, 'x');
  // A command that restores canonical mode and echo does not outlive its run
  // (a canonical line is cut at 4,095 bytes).
  EXPECT_EQ(run("stty sane", {{"cwd", deep.string()}})["state"], "completed");
  // The raised timeout allows for the echo of a long line.
  auto r = run("echo " + word + "; pwd", {{"cwd", deep.string()}, {"timeoutMs", 20000u}});
  EXPECT_GT(deep.string().size() + word.size(), 4500u);
  EXPECT_EQ(r["state"], "completed");
  EXPECT_EQ(r["stdout"], word + "\n" + deep.string());
}

TEST_F(ShellSessionTest, FolderIsUsedLiterally) {
  // The folder name holds quotes, $(), backticks and a semicolon; none of them may run, so no
  // pwned file appears.
  fs::path odd = work.path() / "it's \"q\" $(touch pwned) `touch pwned2`; x";
  fs::create_directories(odd);
  // ls -A prints nothing in the new empty folder, so the output is just the folder itself.
  EXPECT_EQ(out("pwd && ls -A", {{"cwd", odd.string()}}), odd.string());
  EXPECT_FALSE(fs::exists(odd / "pwned"));
  EXPECT_FALSE(fs::exists(odd / "pwned2"));
  EXPECT_FALSE(fs::exists(work.path() / "pwned"));
}

TEST_F(ShellSessionTest, FolderReportsInOutputAreCheckedAndQuoted) {
  fs::path target = work.path() / "target";
  fs::create_directories(target);
  // A report holding a command is not a folder: ignored, and never typed.
  write_text(work / "evil.txt", "__TARNEL_CWD__/x'; touch " + (work / "pwned").string() + "; '\n");
  // This report names no existing folder, so it is ignored and nothing in it runs.
  auto evil = run("cat evil.txt");
  EXPECT_EQ(evil["cwd"], work.path().string());
  EXPECT_EQ(out("pwd"), work.path().string());
  EXPECT_FALSE(fs::exists(work / "pwned"));
  // A report of an existing folder moves the session there.
  write_text(work / "good.txt", "__TARNEL_CWD__" + target.string() + "\n");
  // A report naming an existing absolute folder moves both the result cwd and the session there.
  auto good = run("cat " + (work / "good.txt").string());
  EXPECT_EQ(good["cwd"], target.string());
  EXPECT_EQ(Json::parse(app.call("shell_session_status").text)["cwd"], target.string());
}

TEST_F(ShellSessionTest, ExitEndsTheRunAtOnceAndTheNextRunStartsAFreshShell) {
  std::string pid = out("echo $$");
  auto begin = Clock::now();
  // exit ends the shell before any exit report, so the run ends within 3 s as incomplete with
  // status -1.
  auto r = run("exit");
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_EQ(r["state"], "incomplete");
  EXPECT_EQ(r["status_code"], -1);
  EXPECT_TRUE(eventually_gone(std::stoi(pid)));
  EXPECT_EQ(Json::parse(app.call("shell_session_status").text)["active"], false);
  // The next run starts a new shell with a different pid.
  std::string again = out("echo $$");
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, pid);
}

// Counts the open descriptors; the directory iterator's own descriptor is counted both times, so
// two counts compare.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ShellSessionTest, ResetLeavesNoProcessBehind) {
  std::size_t fds_before = open_fds();
  // $$ and $! on the last line give the shell and background job pids.
  auto lines = out("sleep 1000 & echo $$ $!");
  int shell_pid = 0, job_pid = 0;
  ASSERT_EQ(std::sscanf(lines.substr(lines.rfind('\n') + 1).c_str(), "%d %d", &shell_pid, &job_pid), 2) << lines;
  EXPECT_TRUE(Json::parse(app.call("shell_session_status").text)["active"]);
  // Reset must end both the shell and its background job.
  ASSERT_TRUE(app.call("shell_session_reset").ok);
  EXPECT_TRUE(eventually_gone(shell_pid));
  EXPECT_TRUE(eventually_gone(job_pid));
  // The shell was reaped by us, not left as a zombie.
  EXPECT_NE(::kill(shell_pid, 0), 0);
  // All descriptors opened for the session are closed again.
  EXPECT_EQ(open_fds(), fds_before);
  auto status = Json::parse(app.call("shell_session_status").text);
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["shell"], "bash");
}

TEST_F(ShellSessionTest, EventsStreamTheOutputInOrder) {
  // A warm run first, then clear, so that the startup events do not mix with this run's events.
  run("true");  // a warm session, so the events below belong to one run
  app.sink.clear();
  // Output written to stderr also arrives in the stdout stream, and the colour codes are gone from
  // the result.
  auto r = run("printf 'one\\n'; printf '\\033[32mtwo\\033[0m\\n' >&2; printf 'three\\n'");
  EXPECT_EQ(r["stdout"], "one\ntwo\nthree");

  auto all = app.sink.events();
  std::string chunks;
  std::vector<std::string> phases;
  std::size_t last_chunk = 0, final_progress = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto payload = Json::parse(all[i].payload);
    if (all[i].name == "shell-output") {
      EXPECT_EQ(payload["stream"], "stdout");
      chunks += payload["chunk"].get<std::string>();
      last_chunk = i;
    } else if (all[i].name == "shell-run-progress") {
      // Only the completed phase carries exit_code and message; the other phases hold null.
      phases.push_back(payload["phase"]);
      final_progress = i;
      if (payload["phase"] == "completed") {
        EXPECT_EQ(payload["exit_code"], 0);
        EXPECT_EQ(payload["message"], "Command completed successfully.");
      } else {
        EXPECT_TRUE(payload["exit_code"].is_null());
        EXPECT_TRUE(payload["message"].is_null());
      }
      EXPECT_EQ(payload["command"], "printf 'one\\n'; printf '\\033[32mtwo\\033[0m\\n' >&2; printf 'three\\n'");
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"started", "running", "completed"}));
  // Every output chunk is emitted before the final progress event.
  EXPECT_LT(last_chunk, final_progress);
  // The chunks put together are what the run captured.
  EXPECT_EQ(parse_shell_output(chunks).output, r["stdout"]);
}

TEST_F(ShellSessionTest, SplitCharactersSurviveInEventsAndOutput) {
  // 60 KB of three-byte characters: reads of 4,096 bytes cut through them.
  std::string expect;
  // 20,000 three-byte euro signs are 60,000 bytes.
  for (int i = 0; i < 20000; ++i) expect += "\u20ac";
  // %.0s consumes each brace-expanded argument and prints nothing for it, so the sign is printed
  // once per argument.
  auto r = run("printf '\u20ac%.0s' {1..20000}");
  EXPECT_EQ(r["stdout"], expect);
  std::string chunks;
  for (auto& e : events("shell-output")) chunks += Json::parse(e.payload)["chunk"].get<std::string>();
  // No replacement character appears, so characters split between reads are carried over whole.
  EXPECT_EQ(chunks.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(ShellSessionTest, InterruptFromAnotherThread) {
  run("true");
  auto begin = Clock::now();
  // The run waits on a silent sleep in another thread while this thread makes calls.
  auto pending = std::async(std::launch::async, [&] { return run("sleep 30", {{"stallMs", 5000u}, {"timeoutMs", 60000u}}); });
  std::this_thread::sleep_for(1s);
  // Status and interrupt are answered while the run waits.
  EXPECT_TRUE(Json::parse(app.call("shell_session_status").text)["active"]);
  // Interrupt is answered while the run still waits, and the run then ends as stalled within 20 s.
  EXPECT_EQ(app.call("shell_session_interrupt").text, "null");
  auto r = pending.get();
  EXPECT_LT(Clock::now() - begin, 20s);
  EXPECT_EQ(r["state"], "stalled");
  EXPECT_EQ(out("echo alive"), "alive");
}

TEST_F(ShellSessionTest, InterruptAndStatusWithoutSession) {
  // Without a session, interrupt does nothing and answers null, and status reports the process
  // folder.
  EXPECT_EQ(app.call("shell_session_interrupt").text, "null");
  auto status = Json::parse(app.call("shell_session_status").text);
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["shell"], "bash");
  EXPECT_EQ(status["cwd"], fs::current_path().string());
}

TEST_F(ShellSessionTest, ApprovalTokenIsRequiredForFlaggedCommands) {
  fs::create_directories(work / "victim" / "inner");
  std::string command = "rm -rf " + (work / "victim").string();
  // The flagged command is refused with safety_blocked before any shell starts, so the folder
  // survives.
  Outcome refused = app.call("shell_session_run", {{"command", command}, {"cwd", work.path().string()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(Json::parse(refused.text)["code"], "safety_blocked");
  EXPECT_TRUE(fs::exists(work / "victim"));
  EXPECT_EQ(Json::parse(app.call("shell_session_status").text)["active"], false);

  // The token is issued for this exact command with scope shell_run; passed back with
  // hitlApproved, the run goes ahead.
  Outcome token = app.call("issue_hitl_approval_token", {{"command", command}, {"scope", "shell_run"}});
  ASSERT_TRUE(token.ok) << token.text;
  auto r = run(command, {{"approvalToken", Json::parse(token.text)}, {"hitlApproved", true}});
  EXPECT_EQ(r["state"], "completed");
  EXPECT_FALSE(fs::exists(work / "victim"));
}

TEST_F(ShellSessionTest, ValidationFailuresStartNothing) {
  // A tab and an ideographic space count as blank too.
  Outcome empty = app.call("shell_session_run", {{"command", " \t\u3000 "}});
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(empty.text,
            R"({"code":"shell_validation","message":"Command cannot be empty.","hint":"Use a real CLI command, e.g. command -v brew or brew install <pkg>.","retryable":false})");
  std::string prose = "please " + std::string(293, 'w');
  Outcome rejected = app.call("shell_session_run", {{"command", prose}});
  ASSERT_FALSE(rejected.ok);
  auto e = Json::parse(rejected.text);
  // The message quotes only the first 120 characters of the rejected text.
  EXPECT_EQ(e["message"], "Not a valid shell command: \"" + prose.substr(0, 120) + "\"");
  EXPECT_EQ(e["detail"], "Use a real CLI line, not English prose (e.g. command -v brew).");
  // Neither failure starts a shell or emits an event.
  EXPECT_EQ(Json::parse(app.call("shell_session_status").text)["active"], false);
  EXPECT_TRUE(app.sink.events().empty());
  EXPECT_EQ(app.call("validate_shell_command", {{"command", "  ls -la  "}}).text, "true");
  EXPECT_EQ(app.call("validate_shell_command", {{"command", "could you list the files"}}).text, "false");
}

TEST_F(ShellSessionTest, MissingFolderFailsTheSpawn) {
  // A missing absolute folder fails the spawn; unlike a missing relative one, it does not fall
  // back.
  Outcome o = app.call("shell_session_run", {{"command", "true"}, {"cwd", (work / "missing").string()}});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Failed to spawn shell in PTY: No such file or directory (os error 2)");
  EXPECT_EQ(Json::parse(app.call("shell_session_status").text)["active"], false);
}

TEST_F(ShellSessionTest, SandboxedShellKeepsTemporaryFilesInTheWorkspace) {
  // The canonical root, so the paths compared below match exactly.
  fs::path root = fs::canonical(work.path());
  ASSERT_TRUE(app.call("set_workspace_root", {{"path", root.string()}}).ok);
  ASSERT_TRUE(app.call("set_trust_mode", {{"mode", "yolo"}}).ok);
  ASSERT_TRUE(app.call("set_agent_experimental_flags", {{"useGgufForLocalChat", false}, {"sandboxShellInYolo", true}}).ok);
  TempDir elsewhere;
  // The run's cwd is outside the workspace, yet TMPDIR still points into the workspace root.
  auto r = run("echo $TMPDIR; pwd", {{"cwd", elsewhere.path().string()}});
  fs::path tmp = root / ".tarnel-sandbox-tmp";
  EXPECT_EQ(r["stdout"], tmp.string() + "\n" + elsewhere.path().string());
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_TRUE(fs::exists(home.data_dir() / "yolo-shell-init.sh"));
  auto status = Json::parse(app.call("shell_session_status").text);
  EXPECT_EQ(status["shell"], "bash");
  EXPECT_EQ(status["cwd"], elsewhere.path().string());
  // The audit entry of a sandboxed run carries sandboxed true.
  auto audit = read_text(home.data_dir() / "agent-audit.jsonl");
  EXPECT_NE(audit.find(R"j("kind":"shell_run","detail":"echo $TMPDIR; pwd","sandboxed":true,"success":true})j"),
            std::string::npos)
      << audit;
}

// Each run writes an audit entry, and success follows the exit code: true gives true, false gives
// false.
TEST_F(ShellSessionTest, EveryRunIsAudited) {
  run("true");
  run("false");
  auto audit = read_text(home.data_dir() / "agent-audit.jsonl");
  EXPECT_NE(audit.find(R"j("kind":"shell_run","detail":"true","sandboxed":false,"success":true})j"), std::string::npos);
  EXPECT_NE(audit.find(R"j("kind":"shell_run","detail":"false","sandboxed":false,"success":false})j"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::shell
