/*
 * Wraps POSIX calls for reading, atomically rewriting, appending to and creating files, and turns
 * each returned failure into an IoError carrying errno and os_error_text. read_file is
 * read_file_bounded without a limit. write_atomic writes a uniquely named temporary file beside
 * the target and renames it over the target. The Fd guard closes descriptors on every return path
 * of the functions that use it.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/random.hpp"

namespace tarnel::files {

std::string os_error_text(int errnum) {
  char buf[256];
  // This is the GNU strerror_r form, which returns the message pointer; that pointer may point to
  // a static string rather than buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  // Only system and generic codes are errno values; codes from other categories use their own
  // message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

IoError io_error(int errnum) { return IoError{errnum, os_error_text(errnum)}; }

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<Bounded, IoError> read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  Fd f;
  // O_NONBLOCK keeps open from blocking on a FIFO, which the S_ISREG check then refuses. O_NOCTTY
  // keeps a terminal from becoming the controlling terminal.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return err(io_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return err(io_error(errno));
  if (S_ISDIR(st.st_mode)) return err(io_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(io_error(EINVAL));
  Bounded out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // One byte past max_bytes is read to learn whether the file holds more. Example: max 100 on a
  // 150-byte file reads 101 bytes, then cuts to 100 with truncated set.
  std::size_t want = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  std::size_t reserve = std::min<std::uint64_t>(want, out.size + 1);
  // The stat size is only a hint. The first buffer is capped at 64 MiB, and the loop grows it by
  // doubling plus 4096 when the file turns out longer.
  out.bytes.resize(std::min<std::size_t>(reserve, 64u << 20));
  std::size_t got = 0;
  while (got < want) {
    if (got == out.bytes.size()) out.bytes.resize(std::min(want, out.bytes.size() * 2 + 4096));
    ssize_t n = ::read(f.fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (max_bytes != SIZE_MAX && got > max_bytes) {
    out.truncated = true;
    got = max_bytes;
  }
  out.bytes.resize(got);
  return out;
}

Result<std::string, IoError> read_file(const fs::path& path) {
  auto r = read_file_bounded(path, SIZE_MAX);
  if (!r) return err(r.error());
  return std::move(r->bytes);
}

Result<void, IoError> write_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  unsigned char rnd[6];
  random::fill(rnd, sizeof rnd);
  std::string suffix;
  for (unsigned char b : rnd) suffix += fmt::format("{:02x}", b);
  fs::path tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), suffix);
  // The temporary file sits in the target's folder, so the rename stays within one file system.
  // O_EXCL fails rather than reuse a file already at that name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return err(io_error(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(io_error(e));
  };
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // Data is flushed before the rename, so the target name never refers to unflushed content.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(io_error(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(io_error(e));
  }
  // Syncing the folder makes the rename itself durable; failures at this step are not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void, IoError> append_once(const fs::path& path, std::string_view data) {
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (f.fd < 0) return err(io_error(errno));
  ssize_t n;
  do {
    n = ::write(f.fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(io_error(errno));
  // A short write is not retried; it is reported as EIO, though part of the block may already be
  // in the file.
  if (static_cast<std::size_t>(n) != data.size()) return err(io_error(EIO));
  return {};
}

Result<void, IoError> create_dirs(const fs::path& path, unsigned mode) {
  std::error_code ec;
  bool existed = fs::is_directory(path, ec);
  if (existed) return {};
  fs::path parent = path.parent_path();
  // Parents get default permissions; only the last component gets mode.
  if (!parent.empty() && parent != path) {
    fs::create_directories(parent, ec);
    if (ec) return err(io_error(ec.value()));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return err(io_error(errno));
  // EEXIST is accepted above, so this check rejects a non-folder already at the path.
  if (!fs::is_directory(path, ec)) return err(io_error(ec ? ec.value() : ENOTDIR));
  return {};
}

}  // namespace tarnel::files
