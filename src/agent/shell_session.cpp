/*
 * Runs the agent's shell commands in one long-lived terminal session and reports how each run
 * ended. A run validates the command, checks its approval token, and reuses, replaces or starts
 * the session under the state's lock. It then writes one wrapped line that prints a start marker,
 * changes to the session folder, evals the command and prints an exit marker with the status.
 * Terminal bytes pass through Utf8Stream into ShellOutputBuffer, which notices the markers and
 * wakes wait. parse_shell_output then splits the captured text into output, exit code and reported
 * folder, and build_run_result maps the wait outcome onto the result.
 */
#include "agent/shell_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "agent/agent_settings.hpp"
#include "agent/audit_log.hpp"
#include "agent/command_check.hpp"
#include "agent/hitl_token.hpp"
#include "app/app_error.hpp"
#include "common/text.hpp"

namespace tarnel::shell {

using namespace std::chrono_literals;

// A missing value gives kDefaultTimeoutMs; any given value, 0 included, is pulled into
// [kMinTimeoutMs, kMaxTimeoutMs].
std::uint64_t clamp_timeout_ms(std::optional<std::uint64_t> v) {
  return v ? std::clamp(*v, kMinTimeoutMs, kMaxTimeoutMs) : kDefaultTimeoutMs;
}

// A missing value gives kDefaultStallMs; any given value is pulled into [kMinStallMs,
// kMaxStallMs].
std::uint64_t clamp_stall_ms(std::optional<std::uint64_t> v) {
  return v ? std::clamp(*v, kMinStallMs, kMaxStallMs) : kDefaultStallMs;
}

// ---------------------------------------------------------------- Utf8Stream

namespace {
// Bytes a UTF-8 sequence announces by its lead byte (0 for a byte that cannot lead).
std::size_t lead_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  // Continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF cannot start a valid sequence; for example,
  // 0xE2 announces 3 bytes.
  return 0;
}
}  // namespace

std::string Utf8Stream::decode(std::string_view bytes) {
  // Bytes held back from the previous chunk go first, so a character split across two reads is
  // decoded whole.
  std::string data = std::move(carry_);
  carry_.clear();
  data.append(bytes);
  // Keep an unfinished sequence at the end (the lead byte within the last 3
  // bytes, announcing more bytes than are there, all of them continuations).
  std::size_t keep = 0;
  // For example, data ending E2 82: the first byte back is a continuation, and the second is a
  // lead that needs 3 bytes with only 2 there, so both are kept. An ASCII last byte keeps nothing.
  for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    unsigned char b = static_cast<unsigned char>(data[data.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = lead_len(b);
    // When a lead announces no more bytes than are present, or is invalid (length 0), nothing is
    // kept and lossy decoding deals with it.
    if (need > back) keep = back;
    break;
  }
  carry_ = data.substr(data.size() - keep);
  data.resize(data.size() - keep);
  return text::from_utf8_lossy(data);
}

std::string Utf8Stream::finish() {
  // Flushes any unfinished sequence left when the stream ends, decoding it lossily so its bytes
  // are not lost silently.
  std::string rest = text::from_utf8_lossy(carry_);
  carry_.clear();
  return rest;
}

// ---------------------------------------------------------------- ShellOutputBuffer

ShellOutputBuffer::ShellOutputBuffer() : last_output_(Clock::now()) {}

// Clears all per-run state and turns capture on again; ended_ is left as it is, so a shell that
// has exited still ends the next wait at once.
void ShellOutputBuffer::reset_for_run() {
  std::lock_guard lk(mu_);
  capturing_ = true;
  text_.clear();
  start_at_ = std::string::npos;
  done_ = false;
  started_ = false;
  last_output_ = Clock::now();
}

bool ShellOutputBuffer::append(std::string_view chunk) {
  // The check without the lock skips locking while capture is off; the check is repeated under the
  // lock because wait may switch capture off in between.
  if (!capturing_.load()) return false;
  std::lock_guard lk(mu_);
  if (!capturing_.load()) return false;
  // Every captured chunk refreshes the stall clock, but wait counts a stall only once the start
  // marker has been seen.
  last_output_ = Clock::now();
  std::size_t old = text_.size();
  text_.append(chunk);
  if (start_at_ == std::string::npos) {
    // Searching from up to one marker length before the new text finds a marker split across two
    // chunks: with 100 bytes held and a marker of length m, the search starts at 100 - (m - 1).
    std::size_t from = old >= kStartMarker.size() - 1 ? old - (kStartMarker.size() - 1) : 0;
    std::size_t at = text_.find(kStartMarker, from);
    if (at == std::string::npos) return false;
    // The exit marker is searched for only after the end of the start marker, so text that came
    // before the run's start cannot end it.
    start_at_ = at + kStartMarker.size();
    started_ = true;
  }
  if (!done_) {
    std::size_t from = old >= kExitMarker.size() - 1 ? old - (kExitMarker.size() - 1) : 0;
    from = std::max(from, start_at_);
    if (text_.find(kExitMarker, from) == std::string::npos) return false;
    done_ = true;
    // Wakes wait at once instead of letting it sleep out its current slice.
    cv_.notify_all();
  }
  // Returns true once both markers have been seen, including for every later chunk; it returns
  // false while either is missing or capture is off.
  return true;
}

void ShellOutputBuffer::mark_ended() {
  std::lock_guard lk(mu_);
  // The shell's end also ends wait, so a shell that exits without printing the exit marker does
  // not hold a run until its timeout.
  ended_ = true;
  cv_.notify_all();
}

bool ShellOutputBuffer::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::string ShellOutputBuffer::text() const {
  std::lock_guard lk(mu_);
  return text_;
}

// Returns Done when the exit marker arrived or the shell ended, Timeout when the whole timeout has
// passed, and Stalled when output began but then went quiet for the stall time.
ShellOutputBuffer::Waited ShellOutputBuffer::wait(std::chrono::milliseconds timeout, std::chrono::milliseconds stall) {
  auto begin = Clock::now();
  std::unique_lock lk(mu_);
  Outcome outcome = Outcome::Done;
  while (!done_ && !ended_) {
    auto now = Clock::now();
    if (now - begin >= timeout) {
      outcome = Outcome::Timeout;
      break;
    }
    if (started_.load() && now - last_output_ >= stall) {
      outcome = Outcome::Stalled;
      break;
    }
    auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - begin);
    // Sleeps in slices of at most 200 ms, so the stall rule is checked even without notifications;
    // with 900 of 1000 ms used, it waits only 100 ms.
    cv_.wait_for(lk, std::min<std::chrono::milliseconds>(200ms, left));
  }
  // Switching capture off here keeps later output out of this run's text until the next
  // reset_for_run.
  capturing_ = false;
  return {outcome, text_};
}

// ---------------------------------------------------------------- parsing

namespace {

// Accepts an optional minus sign followed by digits only: "-12" gives -12, while "-", "1a" and
// values beyond int32, which from_chars rejects, give nullopt.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  std::int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Removes ESC "[" sequences up to and including their final letter (as in "\x1b[1;32m") and
// removes ESC followed by one whole character. A lone ESC at the end is dropped, and an
// unterminated ESC "[" swallows the rest of the text.
std::string strip_control_sequences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b') {
      out += s[i++];
      continue;
    }
    ++i;  // the escape
    if (i >= s.size()) break;
    if (s[i] == '[') {
      ++i;
      while (i < s.size() && !is_ascii_letter(s[i])) ++i;
      if (i < s.size()) ++i;
    } else {
      text::next_char(s, i);  // the one character after the escape, whole
    }
  }
  return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

ParsedOutput parse_shell_output(std::string_view captured) {
  ParsedOutput out;
  // Uses the last folder report. The rest of its line, trimmed, is accepted only if it looks
  // absolute: it starts with "/" or contains ":\" as in a drive path.
  if (auto at = captured.rfind(kCwdMarker); at != std::string_view::npos) {
    std::string_view rest = captured.substr(at + kCwdMarker.size());
    rest = rest.substr(0, rest.find('\n'));
    std::string report = text::trim(rest);
    if (!report.empty() && (report[0] == '/' || contains(report, ":\\"))) out.cwd = report;
  }
  std::string_view body = captured;
  // Uses the last exit marker. The run of digits and "-" right after it is the exit code, and the
  // body is only the text before the marker.
  if (auto at = captured.rfind(kExitMarker); at != std::string_view::npos) {
    std::string_view after = captured.substr(at + kExitMarker.size());
    std::size_t n = 0;
    while (n < after.size() && (after[n] == '-' || (after[n] >= '0' && after[n] <= '9'))) ++n;
    out.exit_code = parse_i32(after.substr(0, n));
    body = captured.substr(0, at);
  }
  // Cuts off everything up to the first start marker, which removes the echoed input and anything
  // printed before the run.
  if (auto at = body.find(kStartMarker); at != std::string_view::npos) body = body.substr(at + kStartMarker.size());
  std::string region = strip_control_sequences(text::trim(body));

  std::string kept;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= region.size()) {
    std::size_t nl = region.find('\n', pos);
    std::size_t end = nl == std::string::npos ? region.size() : nl;
    std::string_view line(region.data() + pos, end - pos);
    // A trailing CR is removed only from lines that a newline follows; the last line loses its CR
    // through trim.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t = text::trim(line);
    // Drops blank lines, lines that carry a marker, the echoed printf wrapper, and lines holding
    // both "2>/dev/null" and "|| true", such as the echoed cd step. Kept lines go in untrimmed,
    // joined by single newlines.
    bool drop = t.empty() || contains(t, kStartMarker) || contains(t, kExitMarker) || contains(t, kCwdMarker) ||
                contains(t, kEcMarker) || text::starts_with(t, "printf '%s") ||
                (contains(t, "2>/dev/null") && contains(t, "|| true"));
    if (!drop) {
      if (!first) kept += '\n';
      kept.append(line);
      first = false;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  out.output = text::trim(kept);
  return out;
}

const char* run_state_text(ShellRunState s) {
  switch (s) {
    case ShellRunState::Completed: return "completed";
    case ShellRunState::Failed: return "failed";
    case ShellRunState::Timeout: return "timeout";
    case ShellRunState::Stalled: return "stalled";
    case ShellRunState::Incomplete: return "incomplete";
  }
  // Only reached for a value outside the enumerators; it reports that value as incomplete.
  return "incomplete";
}

json::OJson ShellRunResult::to_json() const {
  json::OJson o;
  o["state"] = run_state_text(state);
  o["success"] = success;
  o["stdout"] = stdout_text;
  o["stderr"] = stderr_text;
  o["status_code"] = status_code;
  o["cwd"] = cwd;
  o["duration_ms"] = duration_ms;
  o["saw_output"] = saw_output;
  o["message"] = message;
  return o;
}

ShellRunResult build_run_result(ShellOutputBuffer::Outcome outcome, std::string_view captured, std::uint64_t elapsed_ms) {
  // saw_output is true only when something remains after the markers, echoes and escape codes have
  // been removed.
  ParsedOutput parsed = parse_shell_output(captured);
  ShellRunResult r;
  r.stdout_text = std::move(parsed.output);
  r.saw_output = !r.stdout_text.empty();
  r.duration_ms = elapsed_ms;
  switch (outcome) {
    case ShellOutputBuffer::Outcome::Done:
      // Done without an exit code means the shell ended before printing the exit marker, since
      // wait also returns Done when output ends.
      if (!parsed.exit_code) {
        r.state = ShellRunState::Incomplete;
        r.status_code = -1;
        r.message = "Terminal output did not include an exit status marker.";
      } else if (*parsed.exit_code == 0) {
        r.state = ShellRunState::Completed;
        r.success = true;
        r.status_code = 0;
        r.message = "Command completed successfully.";
      } else {
        r.state = ShellRunState::Failed;
        r.status_code = *parsed.exit_code;
        r.message = fmt::format("Command failed with exit code {}.", *parsed.exit_code);
      }
      break;
    case ShellOutputBuffer::Outcome::Timeout:
      r.state = ShellRunState::Timeout;
      // A timed-out or stalled run keeps success false even if an exit code did arrive; without
      // one, the status is -1.
      r.status_code = parsed.exit_code.value_or(-1);
      // Whole seconds, rounded down: 30500 ms reads "30s".
      r.message = fmt::format("Command timed out after {}s. Partial terminal output was captured.", elapsed_ms / 1000);
      break;
    case ShellOutputBuffer::Outcome::Stalled:
      r.state = ShellRunState::Stalled;
      r.status_code = parsed.exit_code.value_or(-1);
      r.message = "Command appears stalled \u2014 no new terminal output (may be waiting for password or input).";
      break;
  }
  return r;
}

// Wraps the text in single quotes and writes each quote inside as '\'' so the shell gets the exact
// text: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string wrap_command_line(std::string_view cwd, std::string_view command) {
  // The markers are printed from split words, so the line itself never holds
  // one; eval keeps syntax errors, a trailing "&" and several lines inside one
  // complete line, so the exit marker always follows.
  return fmt::format(
      "printf '%s%s\\n' __TARNEL_ START__; cd -- {} 2>/dev/null || true; eval {}; __tarnel_ec=$?; "
      "printf '%s%s%s\\n' __TARNEL_ EXIT__ \"$__tarnel_ec\"\n",
      shell_quote(cwd), shell_quote(command));
}

// Falls back from the process's current folder to HOME, then USERPROFILE, then "/".
fs::path default_shell_dir() {
  std::error_code ec;
  fs::path cur = fs::current_path(ec);
  if (!ec) return cur;
  if (const char* h = std::getenv("HOME")) return fs::path(h);
  if (const char* u = std::getenv("USERPROFILE")) return fs::path(u);
  return fs::path("/");
}

namespace {
// Splits by text only: "/a//b/./c/" gives ["/","a","b","c"], "./a" gives [".","a"], and ".." is
// kept as a name.
std::vector<std::string> folder_components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  bool absolute = !s.empty() && s[0] == '/';
  if (absolute) out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t next = s.find('/', pos);
    if (next == std::string::npos) next = s.size();
    std::string part = s.substr(pos, next - pos);
    // "." counts only as the first component of a relative path.
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
    pos = next + 1;
  }
  return out;
}
}  // namespace

// Compares folders by text, without following links, so "/a/" and "/a" match but a link and its
// target do not.
bool same_folder(const fs::path& a, const fs::path& b) { return folder_components(a) == folder_components(b); }

// Builds a script that changes to the root and points TEMP, TMP and TMPDIR at the quoted temporary
// folder, creating it. Failures of cd and mkdir are ignored.
std::string sandbox_init_script(const fs::path& root, const fs::path& tmp) {
  std::string r = shell_quote(root.native());
  std::string t = shell_quote(tmp.native());
  return fmt::format(
      "cd -- {r} 2>/dev/null || true\n"
      "export TEMP={t}\n"
      "export TMP={t}\n"
      "export TMPDIR={t}\n"
      "mkdir -p -- {t} 2>/dev/null || true\n",
      fmt::arg("r", r), fmt::arg("t", t));
}

// ---------------------------------------------------------------- the run

namespace {

// Gives a freshly spawned shell time to start before its first line is written.
constexpr auto kStartPause = 300ms;
// Gives an interrupted command time to react before the result is built.
constexpr auto kInterruptPause = 200ms;

// Paths that are not valid UTF-8 are still reported, with their bad bytes replaced.
std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

void emit_run_progress(AppHandle& app, std::string_view command, std::string_view phase,
                       std::optional<std::int32_t> exit_code, std::optional<std::string> message) {
  // Failures while emitting an event are swallowed, so a failed progress message never fails the
  // run itself.
  try {
    json::OJson ev;
    ev["command"] = std::string(command);
    ev["phase"] = std::string(phase);
    ev["exit_code"] = exit_code ? json::OJson(*exit_code) : json::OJson(nullptr);
    ev["message"] = message ? json::OJson(*message) : json::OJson(nullptr);
    app.emit("shell-run-progress", ev);
  } catch (...) {
  }
}

void emit_output(AppHandle& app, const std::string& chunk) {
  try {
    json::OJson ev;
    ev["chunk"] = chunk;
    ev["stream"] = "stdout";
    app.emit("shell-output", ev);
  } catch (...) {
  }
}

bool something_exists(const fs::path& p) {
  std::error_code ec;
  // Any error while querying the path counts as not existing.
  return fs::exists(fs::status(p, ec)) && !ec;
}

fs::path resolve_folder(const std::optional<std::string>& cwd) {
  if (cwd) {
    fs::path p(*cwd);
    // An absolute folder is used as given, without checking that it exists.
    if (agent::is_absolute_path(p)) return p;
    // A relative folder is taken from here once: each run changes to the
    // session's folder first, which would otherwise be read from wherever the
    // previous command left the shell.
    if (!cwd->empty() && something_exists(p)) {
      std::error_code ec;
      fs::path abs = fs::canonical(p, ec);
      // If canonical fails, the relative text is kept.
      return ec ? p : abs;
    }
  }
  // No folder, an empty one, or a relative one that does not exist all give the default folder.
  return default_shell_dir();
}

Result<std::unique_ptr<ShellSession>, std::string> start_shell_session(AppHandle& app, const fs::path& cwd,
                                                                      bool sandboxed, const fs::path& root) {
  // Both objects are shared because the terminal's callbacks keep using them after this function
  // returns; the session keeps the buffer as well.
  auto output = std::make_shared<ShellOutputBuffer>();
  auto decoder = std::make_shared<Utf8Stream>();
  AppHandle* handle = &app;
  TerminalCallbacks cb;
  cb.on_output = [handle, output, decoder](std::string_view bytes) {
    std::string chunk = decoder->decode(bytes);
    // A chunk is empty when all its bytes were held back as an unfinished character; then neither
    // the UI nor the buffer gets anything.
    if (chunk.empty()) return;
    emit_output(*handle, chunk);
    output->append(chunk);
  };
  cb.on_end = [handle, output, decoder] {
    // Flushes the held-back bytes into the buffer before marking the end, so wait never sees the
    // end before the last output.
    std::string rest = decoder->finish();
    if (!rest.empty()) {
      emit_output(*handle, rest);
      output->append(rest);
    }
    output->mark_ended();
  };
  auto terminal = spawn_shell_terminal(cwd, sandboxed, root, std::move(cb));
  if (!terminal) return err(std::move(terminal).error());
  std::this_thread::sleep_for(kStartPause);
  auto session = std::make_unique<ShellSession>();
  session->cwd = cwd;
  session->shell = default_shell_program().name;
  session->terminal = std::move(*terminal);
  session->output = std::move(output);
  return session;
}

}  // namespace

Result<ShellRunResult, std::string> run_shell_command(AppHandle& app, ShellSessionState& state,
                                                      agent::AgentSettingsState& settings_state,
                                                      agent::HitlTokenState& hitl, RunRequest req) {
  // Validation and approval.
  std::string command = text::trim(req.command);
  if (command.empty()) return err(AppError::shell_validation("Command cannot be empty.").to_json());
  if (!agent::is_plausible_shell_command(command))
    return err(AppError::shell_validation(fmt::format("Not a valid shell command: \"{}\"", text::take_chars(command, 120)),
                                          std::string("Use a real CLI line, not English prose (e.g. command -v brew)."))
                   .to_json());
  // Passing elevated as false means shell runs accept only tokens of shell_run scope.
  if (auto ok = agent::verify_approval_token(hitl, command, false, req.approval_token, req.approved.value_or(false));
      !ok)
    return err(ok.error());

  agent::AgentSettings settings = agent::agent_settings_snapshot(settings_state);
  // The shell is sandboxed only in yolo mode with the sandbox setting on; any other trust mode
  // runs unsandboxed.
  bool sandboxed = settings.trust_mode == agent::TrustMode::Yolo && settings.sandbox_shell_in_yolo;
  fs::path folder = resolve_folder(req.cwd);

  // The session: reused for the same folder, replaced for another one or
  // when its shell has exited, started when there is none.
  std::unique_ptr<ShellSession> retired;  // ended after the lock is released
  std::shared_ptr<ShellTerminal> terminal;
  std::shared_ptr<ShellOutputBuffer> output;
  fs::path session_cwd;
  {
    std::lock_guard lk(state.mu);
    // An exited shell is replaced, and so is a session in another folder, compared by text with
    // same_folder.
    if (state.session && (state.session->terminal->exited() || !same_folder(state.session->cwd, folder)))
      retired = std::move(state.session);
    if (!state.session) {
      auto started = start_shell_session(app, folder, sandboxed, settings.workspace_root);
      // On failure, the old session still held in retired is destroyed after the lock has been
      // released.
      if (!started) return err(std::move(started).error());
      state.session = std::move(*started);
    }
    // Copies of the shared handles let the run go on without the lock, and a reset meanwhile
    // cannot destroy the terminal under it.
    terminal = state.session->terminal;
    output = state.session->output;
    session_cwd = state.session->cwd;
  }
  // Ending a replaced session happens outside the lock, so its teardown does not block other
  // callers.
  retired.reset();

  auto timeout = std::chrono::milliseconds(clamp_timeout_ms(req.timeout_ms));
  auto stall = std::chrono::milliseconds(clamp_stall_ms(req.stall_ms));
  emit_run_progress(app, command, "started", std::nullopt, std::nullopt);

  std::string line = wrap_command_line(session_cwd.native(), command);
  auto begin = std::chrono::steady_clock::now();
  // The reset must come before the write, or output of this line could arrive into a buffer still
  // holding the previous run's text, or while capture is still off.
  output->reset_for_run();
  if (auto w = terminal->write_line(line); !w) return err("Failed to write to shell: " + w.error());
  emit_run_progress(app, command, "running", std::nullopt, std::nullopt);

  auto waited = output->wait(timeout, stall);
  std::optional<std::string> reported;
  if (waited.outcome == ShellOutputBuffer::Outcome::Done) {
    // A folder report is taken only from a run that finished; output of a timed-out or stalled run
    // is not trusted for it.
    reported = parse_shell_output(waited.text).cwd;
  } else {
    // The interrupt stops the unfinished command so the session can take the next line.
    terminal->send_interrupt();
    std::this_thread::sleep_for(kInterruptPause);
  }
  // The measured time includes the interrupt pause.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  ShellRunResult result = build_run_result(waited.outcome, waited.text, static_cast<std::uint64_t>(elapsed.count()));

  // A folder report counts only when it names an existing folder; output of
  // a command can carry anything.
  std::error_code ec;
  if (reported && agent::is_absolute_path(*reported) && fs::is_directory(*reported, ec)) {
    std::lock_guard lk(state.mu);
    // The session's folder is updated only if it is still this terminal's session, since a reset
    // or another run may have replaced it meanwhile.
    if (state.session && state.session->terminal == terminal) state.session->cwd = *reported;
    result.cwd = *reported;
  } else {
    std::lock_guard lk(state.mu);
    // Otherwise the result reports the current session's folder, or the folder this run used if
    // the session is gone.
    result.cwd = path_text(state.session ? state.session->cwd : session_cwd);
  }

  emit_run_progress(app, command, run_state_text(result.state), result.status_code, result.message);
  // The audit entry records success only for the Completed state.
  audit::audit_shell_run(command, sandboxed, result.state == ShellRunState::Completed);
  return result;
}

namespace {
// A session whose shell has exited counts as none.
const ShellSession* live_session(const ShellSessionState& state) {
  return state.session && !state.session->terminal->exited() ? state.session.get() : nullptr;
}
}  // namespace

std::pair<std::string, bool> shell_session_snapshot(ShellSessionState& state) {
  std::lock_guard lk(state.mu);
  const ShellSession* s = live_session(state);
  // With no live session, the result is an empty folder and false.
  if (!s) return {"", false};
  return {path_text(s->cwd), true};
}

json::OJson shell_session_status(ShellSessionState& state) {
  json::OJson info;
  std::lock_guard lk(state.mu);
  const ShellSession* s = live_session(state);
  info["active"] = s != nullptr;
  // Without a live session, it reports the default shell and the default folder that a new session
  // would start with.
  info["shell"] = s ? s->shell : default_shell_program().name;
  info["cwd"] = path_text(s ? s->cwd : default_shell_dir());
  return info;
}

void shell_session_reset(ShellSessionState& state) {
  std::unique_ptr<ShellSession> old;
  {
    std::lock_guard lk(state.mu);
    // Taking the session out under the lock and destroying it after release keeps a slow shutdown
    // from blocking other callers.
    old = std::move(state.session);
  }
  // Releasing the last handle hangs up the shell, kills it if needed and
  // reaps it. A run that still holds the terminal releases it when it ends.
  old.reset();
}

void shell_session_interrupt(ShellSessionState& state) {
  std::lock_guard lk(state.mu);
  // Interrupts whatever the current session is running; with no session it does nothing.
  if (state.session) state.session->terminal->send_interrupt();
}

bool validate_shell_command(std::string_view command) {
  return agent::is_plausible_shell_command(text::trim(command));
}

// ---------------------------------------------------------------- commands

namespace {

Outcome shell_session_run_command(CommandCall& call) {
  // Arguments arrive with camelCase names; each optional one may be absent and then takes the
  // defaults of run_shell_command.
  RunRequest req;
  req.command = call.text("command");
  req.cwd = call.opt_text("cwd");
  req.timeout_ms = call.opt_u64("timeoutMs");
  req.stall_ms = call.opt_u64("stallMs");
  req.approved = call.opt_flag("hitlApproved");
  req.approval_token = call.opt_text("approvalToken");
  auto r = run_shell_command(call.app(), call.state<ShellSessionState>(), call.state<agent::AgentSettingsState>(),
                             call.state<agent::HitlTokenState>(), std::move(req));
  if (!r) return Outcome::error(std::move(r).error());
  return Outcome::json(r->to_json());
}

Outcome shell_session_status_command(CommandCall& call) {
  return Outcome::json(shell_session_status(call.state<ShellSessionState>()));
}

Outcome shell_session_reset_command(CommandCall& call) {
  shell_session_reset(call.state<ShellSessionState>());
  return Outcome::null();
}

Outcome shell_session_interrupt_command(CommandCall& call) {
  shell_session_interrupt(call.state<ShellSessionState>());
  return Outcome::null();
}

Outcome validate_shell_command_command(CommandCall& call) {
  return Outcome::flag(validate_shell_command(call.text("command")));
}

}  // namespace

// Registers the five shell commands under these names and a ShellSessionState made with
// make_shared as their managed state.
TARNEL_COMMAND("shell_session_run", shell_session_run_command);
TARNEL_COMMAND("shell_session_status", shell_session_status_command);
TARNEL_COMMAND("shell_session_reset", shell_session_reset_command);
TARNEL_COMMAND("shell_session_interrupt", shell_session_interrupt_command);
TARNEL_COMMAND("validate_shell_command", validate_shell_command_command);
TARNEL_MANAGED_STATE(ShellSessionState, std::make_shared<ShellSessionState>());

}  // namespace tarnel::shell
