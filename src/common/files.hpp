#pragma once
// File helpers: OS error texts, bounded reads, atomic rewrites.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace tarnel::files {

namespace fs = std::filesystem;

// "{system message} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// A failed file operation: the errno and its text.
struct IoError {
  int code = 0;
  std::string text;  // os_error_text(code)
  bool not_found() const { return code == ENOENT; }
};
IoError io_error(int errnum);

// Reads a whole regular file (refusing other kinds).
Result<std::string, IoError> read_file(const fs::path& path);
// Reads at most max_bytes bytes of a file; `truncated` tells whether more were there.
struct Bounded {
  std::string bytes;
  bool truncated = false;
  std::uint64_t size = 0;  // size reported by the file system
};
Result<Bounded, IoError> read_file_bounded(const fs::path& path, std::size_t max_bytes);

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so readers see either the old or the new content.
// The new file gets `mode` (0600 by default).
Result<void, IoError> write_atomic(const fs::path& path, std::string_view data, unsigned mode = 0600);
// Appends one block with a single write(2) call, creating the file (mode 0600).
Result<void, IoError> append_once(const fs::path& path, std::string_view data);
// Creates the folder and its parents; the last component gets `mode`.
Result<void, IoError> create_dirs(const fs::path& path, unsigned mode = 0700);

}  // namespace tarnel::files
