/*
 * Provides test helpers: a throwaway folder under the system temp folder, scoped environment
 * variables, and a temporary home that points HOME and the XDG data and cache folders into it. It
 * also offers whole-file text reading and writing, and a runner that forks the tarnel-invoke
 * program and collects its exit status and standard output. TempHome's TempDir member is declared
 * before its three ScopedEnv members, so it is built first and the variables point at a folder
 * that already exists. On destruction the variables are restored before the folder is removed.
 */
#include "support/support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnel::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and that
  // same string then becomes the path.
  std::string tmpl = (fs::temp_directory_path() / "tarnel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Adding the owner's permissions first lets remove_all enter and delete folders that a test made
  // unreadable or read-only. The error_code overloads keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is saved only when the variable was set, so the destructor unsets a variable
  // that was absent instead of setting it to an empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / ".cache").string()) {}

fs::path TempHome::data_dir() const { return dir_.path() / ".local/share/com.tarnelstudio.tarnel/tarnel"; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

InvokeResult invoke_tool(const std::string& command, const std::string& args_json) {
  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, the pipe's write end becomes standard output and both original descriptors are
    // closed before exec. Exit code 127 is left only when execl itself fails.
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    execl(TARNEL_INVOKE_PATH, TARNEL_INVOKE_PATH, command.c_str(), args_json.c_str(), (char*)nullptr);
    _exit(127);
  }
  // The parent must close its own write end, or the read loop would never see end of file after
  // the child exits.
  close(pipefd[1]);
  InvokeResult r;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) r.out.append(buf.data(), static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports -1, not a status.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Only one trailing line feed is removed, so "a\n\n" comes back as "a\n".
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

}  // namespace tarnel::testing
