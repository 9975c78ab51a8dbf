// Replacing the program's executable and starting it again, on Linux.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/updater.hpp"
#include "common/files.hpp"

namespace tarnel::updater {

using files::os_error_text;

Result<fs::path, std::string> current_executable() {
  // readlink adds no terminating null, so the buffer is cut to the length it returns.
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return err(fmt::format("the program's own file cannot be found: {}", os_error_text(errno)));
  buf.resize(static_cast<size_t>(n));
  // Once the file was replaced, the link names the old, unlinked file; the
  // program lives on under the same name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    buf.resize(buf.size() - kDeleted.size());
  return fs::path(buf);
}

Result<void, std::string> replace_executable(const fs::path& target_in, std::string_view bytes) {
  std::error_code ec;
  // Replace the file itself, not a link that leads to it.
  fs::path target = fs::canonical(target_in, ec);
  if (ec) return err(fmt::format("the program file {} cannot be found: {}", target_in.string(), os_error_text(ec)));
  // The stat of the resolved file supplies the permission bits that the new file copies.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return err(fmt::format("the program file {} cannot be read: {}", target.string(), os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return err(fmt::format("the program file {} is not a regular file", target.string()));

  // The temporary file goes in the target's own directory, so the rename stays within one file
  // system. For example, dir/app gives dir/.app.update-XXXXXX, with the X's filled in by mkostemp.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  auto write_fail = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return err(fmt::format("the new program cannot be written beside {}: {}", target.string(), os_error_text(e)));
  };
  if (fd < 0)
    return err(fmt::format("the new program cannot be written beside {}: {}", target.string(), os_error_text(errno)));
  size_t off = 0;
  // write may store fewer bytes than asked; the loop resumes at off and retries after EINTR.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  // Copies the permission bits, including setuid, setgid and sticky; ownership is not copied.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return write_fail(errno);
  // Data reaches the disk before the rename, so after a crash the name never points at a partly
  // written file.
  if (::fsync(fd) != 0) return write_fail(errno);
  int closed = ::close(fd);
  // Set to -1 so write_fail does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) return write_fail(errno);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return err(fmt::format("the new program cannot take the place of {}: {}", target.string(), os_error_text(e)));
  }
  // Syncing the directory makes the rename itself durable. A failure here is ignored, because the
  // new file is already in place.
  int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string exec_program(const fs::path& executable) {
  // Rebuilds argv from /proc/self/cmdline, whose arguments are separated by NUL bytes. If it is
  // unreadable or empty, the executable's path alone becomes argv[0].
  auto cmdline = files::read_file_bounded("/proc/self/cmdline", 1u << 20);
  std::vector<std::string> args;
  if (cmdline) {
    const std::string& b = cmdline->bytes;
    size_t start = 0;
    while (start < b.size()) {
      size_t end = b.find('\0', start);
      if (end == std::string::npos) end = b.size();
      args.push_back(b.substr(start, end - start));
      start = end + 1;
    }
  }
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  // Reached only when execv failed; errno still holds the reason.
  return fmt::format("{} cannot be started: {}", executable.string(), os_error_text(errno));
}

}  // namespace tarnel::updater
