#pragma once
// The persistent shell session: one interactive shell in a pseudo-terminal,
// kept between runs. A run writes its command wrapped between a start and an
// exit marker, then waits for the exit marker, a stall (no new output for a
// while after the start marker) or a time-out; a reader thread streams every
// piece of output to the page ("shell-output") and into the run's capture.
//
// This file is the portable core: output buffer, parsing, result building,
// the run's orchestration, status, reset and interrupt. The platform layer
// (shell_session_linux.cpp) provides the terminal itself: spawning the shell
// in a pty, writing, Ctrl+C, ending it, and the reader thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "common/result.hpp"

namespace tarnel::agent {
struct AgentSettingsState;
struct HitlTokenState;
}  // namespace tarnel::agent

namespace tarnel::shell {

namespace fs = std::filesystem;

inline constexpr std::string_view kStartMarker = "__TARNEL_START__";
inline constexpr std::string_view kExitMarker = "__TARNEL_EXIT__";
inline constexpr std::string_view kCwdMarker = "__TARNEL_CWD__";
inline constexpr std::string_view kEcMarker = "__tarnel_ec";

inline constexpr std::uint64_t kDefaultTimeoutMs = 120'000, kMinTimeoutMs = 5'000, kMaxTimeoutMs = 600'000;
inline constexpr std::uint64_t kDefaultStallMs = 45'000, kMinStallMs = 5'000, kMaxStallMs = 120'000;
inline constexpr std::size_t kReadChunk = 4096;

std::uint64_t clamp_timeout_ms(std::optional<std::uint64_t> v);
std::uint64_t clamp_stall_ms(std::optional<std::uint64_t> v);

// ---------------------------------------------------------------- output

// Decodes a byte stream as UTF-8 read by read: an incomplete character at
// the end of a read (at most 3 bytes) is kept for the next one, so a
// character split across reads is not turned into replacement characters.
class Utf8Stream {
 public:
  std::string decode(std::string_view bytes);
  // What is left at the end of the stream, decoded lossily.
  std::string finish();

 private:
  std::string carry_;
};

// The capture of the current run, shared by the session, its runs and its
// reader thread. One mutex guards the text, the last-output time, done and
// ended; started and capturing are atomics read without it.
class ShellOutputBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  ShellOutputBuffer();

  // Starts a run: capturing on, text emptied, done and started off, last
  // output now.
  void reset_for_run();
  // Called by the reader for each decoded read; true when the run is done (an
  // exit marker has arrived after the run's start marker). Only the new text
  // (plus an overlap for a marker split across reads) is searched.
  bool append(std::string_view chunk);
  // The terminal's output has ended (the shell exited): wakes the waiter.
  void mark_ended();
  bool ended() const;

  enum class Outcome { Done, Timeout, Stalled };
  struct Waited {
    Outcome outcome;
    std::string text;
  };
  // Waits for done (or the end of the output), the time-out, or a stall once
  // the start marker was seen. Turns capturing off and returns a copy of the
  // capture.
  Waited wait(std::chrono::milliseconds timeout, std::chrono::milliseconds stall);

  bool capturing() const { return capturing_.load(); }
  bool started() const { return started_.load(); }
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::size_t start_at_ = std::string::npos;  // end of the first start marker
  Clock::time_point last_output_;
  bool done_ = false;
  bool ended_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> capturing_{false};
};

// ---------------------------------------------------------------- parsing

struct ParsedOutput {
  std::string output;               // cleaned text
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> cwd;   // a working-folder report, as printed
};
ParsedOutput parse_shell_output(std::string_view captured);

enum class ShellRunState { Completed, Failed, Timeout, Stalled, Incomplete };
const char* run_state_text(ShellRunState s);

struct ShellRunResult {
  ShellRunState state = ShellRunState::Incomplete;
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t status_code = -1;
  std::string cwd;
  std::uint64_t duration_ms = 0;
  bool saw_output = false;
  std::string message;

  // Keys in declared order.
  json::OJson to_json() const;
};

ShellRunResult build_run_result(ShellOutputBuffer::Outcome outcome, std::string_view captured, std::uint64_t elapsed_ms);

// POSIX single quoting: 'text', with every ' written as '\''.
std::string shell_quote(std::string_view s);
// The one line written for a run (ends in a line feed; holds no literal marker).
std::string wrap_command_line(std::string_view cwd, std::string_view command);

// ---------------------------------------------------------------- platform

// A live shell in a pseudo-terminal (platform layer).
class ShellTerminal {
 public:
  virtual ~ShellTerminal() = default;
  // Writes the whole line; the error text is the OS error text.
  virtual Result<void, std::string> write_line(std::string_view line) = 0;
  // Writes the single byte Ctrl+C; an unfinished write_line is abandoned
  // first, so the rest of a line is never typed after it. Never fails.
  virtual void send_interrupt() = 0;
  // True once the shell process has exited.
  virtual bool exited() const = 0;
  virtual int pid() const = 0;
};

struct TerminalCallbacks {
  std::function<void(std::string_view bytes)> on_output;  // one read, from the reader thread
  std::function<void()> on_end;                            // the shell has exited
};

struct ShellProgram {
  std::string name;                // reported by status
  std::string path;                // executable
  std::vector<std::string> args;
};
ShellProgram default_shell_program();
// The process's current folder, else $HOME, else $USERPROFILE, else "/".
fs::path default_shell_dir();

// Spawns the shell in `cwd`. When `sandboxed`, the data folder's init script
// (rewritten first) points the temporary folders into the workspace root.
// Errors carry the texts of the failed step ("Failed to open PTY: ...",
// "Failed to spawn shell in PTY: ...", ...). Ending the returned object ends
// the shell (hang-up, then kill), reaps it and joins its reader thread.
Result<std::unique_ptr<ShellTerminal>, std::string> spawn_shell_terminal(const fs::path& cwd, bool sandboxed,
                                                                         const fs::path& workspace_root,
                                                                         TerminalCallbacks callbacks);
// The init script of a sandboxed shell for the root and its temporary folder.
std::string sandbox_init_script(const fs::path& root, const fs::path& tmp);
inline constexpr const char* kSandboxScriptName = "yolo-shell-init.sh";
inline constexpr const char* kSandboxTmpName = ".tarnel-sandbox-tmp";

// ---------------------------------------------------------------- state

struct ShellSession {
  fs::path cwd;
  std::string shell;
  std::shared_ptr<ShellTerminal> terminal;
  std::shared_ptr<ShellOutputBuffer> output;
};

struct ShellSessionState {
  static constexpr StateKind kKind = StateKind::Shell;
  std::mutex mu;
  std::unique_ptr<ShellSession> session;
};

// Same folder, compared component by component ("/a/b/" equals "/a//b").
bool same_folder(const fs::path& a, const fs::path& b);

struct RunRequest {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> stall_ms;
  std::optional<bool> approved;
  std::optional<std::string> approval_token;
};

// The whole run (validation, approval, session, wait, result, events, audit).
// The error is an AppError JSON text or a plain text. Never call it while
// holding the state's lock.
Result<ShellRunResult, std::string> run_shell_command(AppHandle& app, ShellSessionState& state,
                                                      agent::AgentSettingsState& settings,
                                                      agent::HitlTokenState& hitl, RunRequest req);

// {"active","shell","cwd"}
json::OJson shell_session_status(ShellSessionState& state);
// Ends the session (the shell and its jobs are hung up, then killed, and reaped).
void shell_session_reset(ShellSessionState& state);
// Ctrl+C to the live session, if any; usable during a run.
void shell_session_interrupt(ShellSessionState& state);
// The trimmed text looks like a command line.
bool validate_shell_command(std::string_view command);

// The live session's folder as text and true; "" and false without one.
std::pair<std::string, bool> shell_session_snapshot(ShellSessionState& state);

}  // namespace tarnel::shell

namespace tarnel {
using shell::ShellSessionState;
}
