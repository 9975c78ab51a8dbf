// The shell session's terminal on Linux: bash in a pseudo-terminal.
//
// bash --noprofile --norc --noediting -i in a 24x120 pty. The terminal's
// modes are ECHO off (the typed line never comes back, so its text can never
// be taken for output), ICANON off (a canonical line is cut at 4095 bytes)
// and ISIG on (the byte 0x03 becomes SIGINT for the foreground job); they are
// applied again before every write, since a command such as `stty sane` may
// change them. Environment additions: empty prompts, no PROMPT_COMMAND, no
// history file (agent commands may hold secrets), and `cat` as pager (a pager
// ignores Ctrl+C and would swallow the next lines).
//
// The reader thread polls the pty, a stop eventfd and a pidfd of the shell.
// When the shell exits it reaps it, reports the end and stops; when the
// terminal is released it hangs up the shell (bash passes SIGHUP on to its
// jobs), kills it after a second if it is still there, and reaps it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/shell_session.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

extern char** environ;

namespace tarnel::shell {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned short kRows = 24, kCols = 120;
constexpr auto kHangupGrace = 1s;
constexpr auto kWriteLimit = 10s;

void set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void set_nonblock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// ECHO off, ICANON off (one byte at a time), ISIG on.
void apply_modes(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
  t.c_lflag |= ISIG;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    set_cloexec(static_cast<int>(fd));
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

class PtyTerminal final : public ShellTerminal {
 public:
  PtyTerminal(int master, pid_t pid, TerminalCallbacks cb)
      : master_(master), pid_(pid), callbacks_(std::move(cb)) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pidfd_ = open_pidfd(pid);
    reader_ = std::thread([this] { read_loop(); });
  }

  ~PtyTerminal() override {
    if (stop_fd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    } else {
      stop_requested_ = true;
    }
    if (reader_.joinable()) reader_.join();
    ::close(master_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  Result<void, std::string> write_line(std::string_view line) override {
    std::lock_guard lk(write_mu_);
    apply_modes(master_);
    auto deadline = Clock::now() + kWriteLimit;
    std::size_t off = 0;
    while (off < line.size()) {
      if (abort_write_.load()) return err(files::os_error_text(EINTR));
      ssize_t n = ::write(master_, line.data() + off, line.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return err(files::os_error_text(errno));
      if (Clock::now() >= deadline) return err(files::os_error_text(EAGAIN));
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 50);  // short slices, so an interrupt is never kept waiting
    }
    return {};
  }

  void send_interrupt() override {
    abort_write_ = true;
    std::lock_guard lk(write_mu_);
    abort_write_ = false;
    apply_modes(master_);
    char ctrl_c = 0x03;
    (void)!::write(master_, &ctrl_c, 1);
  }

  bool exited() const override { return exited_.load(); }
  int pid() const override { return pid_; }

 private:
  void deliver(const char* data, std::size_t n) {
    if (callbacks_.on_output) callbacks_.on_output(std::string_view(data, n));
  }

  // Reads what the pty holds now, without waiting (bounded).
  void drain() {
    char buf[kReadChunk];
    for (int i = 0; i < 256; ++i) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        deliver(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }

  bool try_reap(int flags) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    return r == pid_ || (r < 0 && errno == ECHILD);
  }

  void read_loop() {
    char buf[kReadChunk];
    bool output_open = true, stopping = false, reaped = false;
    Clock::time_point kill_at{};
    while (!reaped) {
      pollfd fds[3];
      int nfds = 0;
      int i_master = -1, i_stop = -1, i_pid = -1;
      if (output_open) {
        i_master = nfds;
        fds[nfds++] = {master_, POLLIN, 0};
      }
      if (stop_fd_ >= 0 && !stopping) {
        i_stop = nfds;
        fds[nfds++] = {stop_fd_, POLLIN, 0};
      }
      if (pidfd_ >= 0) {
        i_pid = nfds;
        fds[nfds++] = {pidfd_, POLLIN, 0};
      }
      int timeout = -1;
      if (pidfd_ < 0 || stop_fd_ < 0) timeout = 100;  // no pidfd: look at the child now and then
      if (stopping) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, timeout < 0 ? left : timeout)));
      }
      int r = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
      if (r < 0 && errno != EINTR) break;

      if (i_master >= 0 && r > 0 && fds[i_master].revents) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0)
          deliver(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
          output_open = false;  // EIO: nobody holds the terminal any more
      }
      if (!stopping && (stop_requested_.load() || (i_stop >= 0 && r > 0 && fds[i_stop].revents))) {
        stopping = true;
        kill_at = Clock::now() + kHangupGrace;
        ::kill(pid_, SIGHUP);  // not reaped yet, so the pid is still ours
      }
      bool child_signal = i_pid >= 0 && r > 0 && fds[i_pid].revents;
      if (child_signal || pidfd_ < 0 || !output_open) reaped = try_reap(child_signal ? 0 : WNOHANG);
      if (!reaped && !output_open && i_pid < 0 && !stopping) std::this_thread::sleep_for(20ms);
      if (!reaped && stopping && Clock::now() >= kill_at) {
        ::kill(pid_, SIGKILL);
        reaped = try_reap(0);
      }
    }
    if (output_open) drain();
    exited_ = true;
    if (callbacks_.on_end) callbacks_.on_end();
  }

  int master_;
  pid_t pid_;
  int stop_fd_ = -1;
  int pidfd_ = -1;
  TerminalCallbacks callbacks_;
  std::mutex write_mu_;
  std::atomic<bool> abort_write_{false};
  std::atomic<bool> exited_{false};
  std::atomic<bool> stop_requested_{false};
  std::thread reader_;
};

// argv and envp are built before the fork: the child only calls
// async-signal-safe functions.
struct ExecPlan {
  std::string path;
  std::vector<std::string> args;  // args[0] is the program name
  std::vector<std::string> env;
  std::vector<char*> argv, envp;
  void finish() {
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

std::vector<std::string> shell_environment() {
  static const char* const kOverridden[] = {"TERM", "COLORTERM", "PS0", "PS1", "PS2", "PROMPT_COMMAND",
                                            "HISTFILE", "PAGER", "GIT_PAGER"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool skip = false;
    for (const char* k : kOverridden) skip = skip || key == k;
    if (!skip) env.emplace_back(kv);
  }
  for (const char* add : {"TERM=xterm-256color", "COLORTERM=truecolor", "PS1=", "PS2=", "HISTFILE=", "PAGER=cat",
                          "GIT_PAGER=cat"})
    env.emplace_back(add);
  return env;
}

[[noreturn]] void child_fail(int pipe_fd, int errnum) {
  (void)!::write(pipe_fd, &errnum, sizeof errnum);
  _exit(127);
}

}  // namespace

ShellProgram default_shell_program() {
  return {"bash", "/bin/bash", {"--noprofile", "--norc", "--noediting", "-i"}};
}

Result<std::unique_ptr<ShellTerminal>, std::string> spawn_shell_terminal(const fs::path& cwd, bool sandboxed,
                                                                         const fs::path& workspace_root,
                                                                         TerminalCallbacks callbacks) {
  int master = -1, slave = -1;
  winsize ws{kRows, kCols, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    return err("Failed to open PTY: " + files::os_error_text(errno));
  set_cloexec(master);
  set_cloexec(slave);
  set_nonblock(master);  // writes are bounded by poll, reads never block the stop
  apply_modes(slave);
  auto close_pair = [&] {
    ::close(master);
    ::close(slave);
  };

  ShellProgram program = default_shell_program();
  ExecPlan plan;
  plan.path = program.path;
  plan.args.push_back(program.path);
  if (sandboxed) {
    auto app_dir = paths::app_data_dir();
    if (!app_dir) {
      close_pair();
      return err("app data dir: " + app_dir.error());
    }
    fs::path data = *app_dir / "tarnel";
    if (auto r = files::create_dirs(*app_dir, 0700); !r) {
      close_pair();
      return err(r.error().text);
    }
    if (auto r = files::create_dirs(data, 0700); !r) {
      close_pair();
      return err(r.error().text);
    }
    std::error_code ec;
    fs::path root = fs::canonical(workspace_root, ec);
    if (ec) root = workspace_root;
    fs::path script = data / kSandboxScriptName;
    if (auto r = files::write_atomic(script, sandbox_init_script(root, root / kSandboxTmpName), 0600); !r) {
      close_pair();
      return err(r.error().text);
    }
    plan.args.insert(plan.args.end(), {"--noprofile", "--rcfile", script.native(), "--noediting", "-i"});
  } else {
    plan.args.insert(plan.args.end(), program.args.begin(), program.args.end());
  }
  plan.env = shell_environment();
  plan.finish();
  std::string dir = cwd.native();

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_pair();
    return err("Failed to spawn shell in PTY: " + files::os_error_text(e));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_pair();
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return err("Failed to spawn shell in PTY: " + files::os_error_text(e));
  }
  if (pid == 0) {
    // Child: a new session with the pty as its controlling terminal.
    ::close(errpipe[0]);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0) child_fail(errpipe[1], errno);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(errpipe[1], errno);
    if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) child_fail(errpipe[1], errno);
#ifdef SYS_close_range
    // Nothing else of ours leaks into the shell.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    if (::chdir(dir.c_str()) != 0) child_fail(errpipe[1], errno);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    child_fail(errpipe[1], errno);
  }
  ::close(errpipe[1]);
  ::close(slave);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(errpipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return err("Failed to spawn shell in PTY: " + files::os_error_text(child_errno));
  }
  return std::unique_ptr<ShellTerminal>(new PtyTerminal(master, pid, std::move(callbacks)));
}

}  // namespace tarnel::shell
