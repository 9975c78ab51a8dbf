#include "agent/fs_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "agent/audit_log.hpp"
#include "app/app_error.hpp"
#include "app/commands.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace tarnel::agent {

namespace {

// The text given for a FIFO, device or socket: the tools refuse them before
// reading or writing, so nothing waits on a pipe or reads a device forever.
constexpr const char* kNotRegular = "Not a regular file.";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's errno (0 on success).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads up to `want` bytes from fd into buf (resized to at least `want`).
// Returns the count, or -1 with errno set.
ssize_t read_up_to(int fd, std::string& buf, std::size_t want) {
  if (buf.size() < want) buf.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::string os_text(int e) { return files::os_error_text(e); }

}  // namespace

// ------------------------------------------------------------------ records

json::OJson FsListResult::to_json() const {
  json::OJson list = json::OJson::array();
  for (const auto& e : entries) {
    json::OJson j;
    j["name"] = e.name;
    j["isDir"] = e.is_dir;
    j["size"] = e.size;
    list.push_back(std::move(j));
  }
  json::OJson j;
  j["path"] = path;
  j["entries"] = std::move(list);
  return j;
}

json::OJson FsReadResult::to_json() const {
  json::OJson j;
  j["path"] = path;
  j["content"] = content;
  j["truncated"] = truncated;
  j["binary"] = binary;
  return j;
}

json::OJson FsWriteResult::to_json() const {
  json::OJson j;
  j["path"] = path;
  j["bytesWritten"] = bytes_written;
  return j;
}

json::OJson FsSearchResult::to_json() const {
  json::OJson list = json::OJson::array();
  for (const auto& m : matches) {
    json::OJson j;
    j["path"] = m.path;
    j["line"] = m.line;
    j["text"] = m.text;
    list.push_back(std::move(j));
  }
  json::OJson j;
  j["query"] = query;
  j["matches"] = std::move(list);
  return j;
}

// ------------------------------------------------------------------ gate

Result<fs::path, std::string> resolve_agent_path(PathTokenState& tokens, AgentSettingsState& settings,
                                                 std::string_view path, bool write, const PathApproval& approval) {
  const AgentSettings s = agent_settings_snapshot(settings);
  return verify_path_token(path, s.workspace_root, s.trust_mode == TrustMode::Yolo, tokens, write, approval.token,
                           approval.approved);
}

// ------------------------------------------------------------------ fs_list

Result<FsListResult, std::string> agent_list_dir(PathTokenState& tokens, AgentSettingsState& settings,
                                                 const std::optional<std::string>& path, const PathApproval& approval) {
  auto resolved = resolve_agent_path(tokens, settings, path ? std::string_view(*path) : ".", false, approval);
  if (!resolved) return err(std::move(resolved).error());
  const fs::path& dir = *resolved;
  FsListResult out;
  out.path = path_text(dir);

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(AppError::fs(fmt::format("Not a directory: {}", out.path)).to_json());
  DIR* d = ::opendir(dir.c_str());
  if (!d) return err(AppError::fs("Failed to read directory.", os_text(errno)).to_json());
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};

  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return err(os_text(errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The listing carries no size here: one lstat per entry, links not followed.
    struct stat est {};
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while being listed
      return err(os_text(errno));
    }
    FsListEntry entry;
    entry.name = text::from_utf8_lossy(e->d_name);
    entry.is_dir = S_ISDIR(est.st_mode);
    // A folder's size is its own bookkeeping, not content: listed as 0.
    entry.size = entry.is_dir ? 0 : static_cast<std::uint64_t>(est.st_size);
    out.entries.push_back(std::move(entry));
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const FsListEntry& a, const FsListEntry& b) { return a.name < b.name; });
  return out;
}

// ------------------------------------------------------------------ fs_read

Result<FsReadResult, std::string> agent_fs_read(PathTokenState& tokens, AgentSettingsState& settings,
                                                std::string_view path, const PathApproval& approval) {
  auto resolved = resolve_agent_path(tokens, settings, path, false, approval);
  if (!resolved) return err(std::move(resolved).error());
  const fs::path& file = *resolved;
  auto failed = [](std::string detail) { return err(AppError::fs("Failed to read file.", std::move(detail)).to_json()); };

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return failed(os_text(errno));
  if (S_ISDIR(st.st_mode)) return err(AppError::fs("Path is a directory; use fs_list.").to_json());
  if (!S_ISREG(st.st_mode)) return failed(kNotRegular);

  // Non-blocking, and checked again on the open file: a FIFO put in place
  // after the stat above is still refused without waiting for a writer.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return failed(os_text(errno));
  if (::fstat(fd.get(), &st) != 0) return failed(os_text(errno));
  if (S_ISDIR(st.st_mode)) return err(AppError::fs("Path is a directory; use fs_list.").to_json());
  if (!S_ISREG(st.st_mode)) return failed(kNotRegular);

  std::string buf;
  ssize_t n = read_up_to(fd.get(), buf, kReadLimit + 1);
  if (n < 0) return failed(os_text(errno));
  const std::size_t got = static_cast<std::size_t>(n);

  FsReadResult out;
  out.path = path_text(file);
  const std::string_view head(buf.data(), std::min(got, kBinaryWindow));
  if (head.find('\0') != std::string_view::npos) {
    // The size as the file system reports it (a file that grew since still
    // counts what was there when it was opened).
    const std::uint64_t size = std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), got);
    out.content = fmt::format("(binary file, {} bytes \u2014 not shown)", size);
    out.binary = true;
    return out;
  }
  out.truncated = got > kReadLimit;
  out.content = text::from_utf8_lossy(std::string_view(buf.data(), std::min(got, kReadLimit)));
  return out;
}

// ------------------------------------------------------------------ fs_write

Result<FsWriteResult, std::string> agent_write_file(PathTokenState& tokens, AgentSettingsState& settings,
                                                    std::string_view path, std::string_view content,
                                                    const PathApproval& approval) {
  auto resolved = resolve_agent_path(tokens, settings, path, true, approval);
  if (!resolved) return err(std::move(resolved).error());
  const fs::path& file = *resolved;

  const fs::path parent = file.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(files::os_error_text(ec));
  }

  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err(std::string(kNotRegular));
  // O_NONBLOCK: opening a FIFO for writing must not wait for a reader.
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return err(os_text(errno));
  if (::fstat(fd.get(), &st) != 0) return err(os_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegular));

  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_text(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  if (int e = fd.close(); e != 0) return err(os_text(e));

  audit::audit_fs_write(file, content.size());
  FsWriteResult out;
  out.path = path_text(file);
  out.bytes_written = content.size();
  return out;
}

// ------------------------------------------------------------------ fs_search

namespace {

// Names are compared on their bytes: the names tested are ASCII, so the
// lossy text of a name gives the same answer.
bool is_skipped_name(std::string_view name) {
  return (!name.empty() && name[0] == '.') || name == "target" || name == "node_modules";
}

bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t acc = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Finds an ASCII-lower-cased pattern in text, ignoring ASCII letter case
// (Boyer-Moore-Horspool over folded bytes). For ASCII text this is exactly
// a search of the Unicode lower-cased text, whose mapping agrees on ASCII.
class FoldedSearch {
 public:
  explicit FoldedSearch(std::string_view lowered) : pat_(lowered) {
    const std::size_t m = pat_.size();
    for (auto& s : skip_) s = m;
    for (std::size_t j = 0; j + 1 < m; ++j) {
      unsigned char c = static_cast<unsigned char>(pat_[j]);
      skip_[c] = m - 1 - j;
      if (c >= 'a' && c <= 'z') skip_[c - 32] = m - 1 - j;
    }
  }
  std::size_t find(std::string_view text, std::size_t pos) const {
    const std::size_t m = pat_.size(), n = text.size();
    if (m == 0) return pos <= n ? pos : std::string_view::npos;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const auto* p = reinterpret_cast<const unsigned char*>(pat_.data());
    const unsigned char last = p[m - 1];
    for (std::size_t i = pos; i + m <= n;) {
      const unsigned char c = t[i + m - 1];
      if (fold(c) == last) {
        std::size_t j = m - 1;
        while (j > 0 && fold(t[i + j - 1]) == p[j - 1]) --j;
        if (j == 0) return i;
      }
      i += skip_[c];
    }
    return std::string_view::npos;
  }

 private:
  std::string pat_;
  std::size_t skip_[256];
};

// Directories deeper than this in the walk are read by path rather than
// through a descriptor kept open, so a very deep tree cannot run out of them.
constexpr std::size_t kMaxOpenFolders = 128;

// One folder's listing, read whole at once; a failure to read further is kept
// and reported when the walk reaches it. `fd` stays open while the folder's
// entries are searched (it is -1 for deep folders).
struct Frame {
  fs::path dir;
  int fd = -1;
  std::vector<std::pair<std::string, unsigned char>> entries;  // raw name, d_type
  std::size_t next = 0;
  std::optional<std::string> read_error;
};

class Walker {
 public:
  Walker(std::string_view query, std::vector<FsSearchMatch>& matches)
      : lowered_query_(text::to_lower(query)),
        query_ascii_(is_ascii(lowered_query_)),
        folded_(lowered_query_),
        matches_(matches) {}
  ~Walker() {
    for (auto& f : stack_)
      if (f.fd >= 0) ::close(f.fd);
  }

  Status run(const fs::path& start) {
    if (full()) return {};
    bool skipped = false;
    auto first = open_folder(AT_FDCWD, start, start, skipped);
    if (!first) return err(std::move(first).error());
    stack_.push_back(std::move(*first));
    while (!stack_.empty()) {
      if (full()) return {};
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        if (f.read_error) return err(std::move(*f.read_error));
        if (f.fd >= 0) ::close(f.fd);
        stack_.pop_back();
        continue;
      }
      const auto& [raw, type] = f.entries[f.next++];
      if (is_skipped_name(raw)) continue;
      // Relative to the folder's descriptor when it is open, else by path.
      const int at = f.fd >= 0 ? f.fd : AT_FDCWD;
      std::string by_path;
      const char* name = raw.c_str();
      if (f.fd < 0) {
        by_path = (f.dir / raw).native();
        name = by_path.c_str();
      }
      bool is_dir = type == DT_DIR, is_file = type == DT_REG;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(at, name, &st, 0) != 0) continue;  // a broken link is neither
        is_dir = S_ISDIR(st.st_mode);
        is_file = S_ISREG(st.st_mode);
      }
      if (is_dir) {
        fs::path sub_path = f.dir / raw;
        auto sub = open_folder(at, name, std::move(sub_path), skipped);
        if (!sub) return err(std::move(sub).error());
        if (!skipped) stack_.push_back(std::move(*sub));  // invalidates f
      } else if (is_file) {
        search_file(at, name, f.dir, raw);
      }
    }
    return {};
  }

 private:
  bool full() const { return matches_.size() >= kMatchLimit; }

  // Opens and reads a folder's listing. `skipped` is set (and an empty frame
  // returned) for a folder the walk has already entered.
  Result<Frame, std::string> open_folder(int at, const fs::path& name, fs::path dir, bool& skipped) {
    skipped = false;
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(os_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return err(os_text(e));
    }
    Frame f;
    f.dir = std::move(dir);
    if (!visited_.insert({st.st_dev, st.st_ino}).second) {
      ::close(fd);
      skipped = true;
      return f;
    }
    // The listing gets its own descriptor, so `fd` stays usable for openat.
    int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!d) {
      int e = errno;
      if (list_fd >= 0) ::close(list_fd);
      ::close(fd);
      return err(os_text(e));
    }
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) f.read_error = os_text(errno);
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      f.entries.emplace_back(e->d_name, e->d_type);
    }
    ::closedir(d);
    if (stack_.size() + 1 < kMaxOpenFolders)
      f.fd = fd;
    else
      ::close(fd);
    return f;
  }

  // Reads a regular file of at most kReadLimit bytes and scans it; files that
  // cannot be read, are larger, or hold a zero byte are skipped.
  void search_file(int at, const char* name, const fs::path& dir, const std::string& raw) {
    Fd fd(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kReadLimit) return;
    // A file that reports its size is read to that size (one more byte is
    // asked for, to see growth); files that report 0, like those of /proc,
    // are read to their end.
    const std::size_t want = size > 0 ? static_cast<std::size_t>(size) + 1 : kReadLimit + 1;
    if (buf_.size() < kReadLimit + 1) buf_.resize(kReadLimit + 1);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd.get(), buf_.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      if (size > 0 && got == size) break;
    }
    if (got > kReadLimit) return;
    const std::string_view data(buf_.data(), got);
    if (std::memchr(data.data(), 0, data.size()) != nullptr) return;
    path_ = nullptr;
    dir_ = &dir;
    raw_ = &raw;
    if (is_ascii(data))
      scan_ascii(data);
    else
      scan_text(text::from_utf8_lossy(data));
  }

  void add_match(std::uint64_t line, std::string_view text) {
    if (!path_) {
      path_text_ = path_text(*dir_ / *raw_);
      path_ = &path_text_;
    }
    matches_.push_back(FsSearchMatch{*path_, line, text::take_chars(text, kMatchTextChars)});
  }

  // An ASCII file is searched whole; only hits are placed in their lines.
  void scan_ascii(std::string_view data) {
    if (!query_ascii_) return;  // an ASCII file cannot hold a non-ASCII query
    std::size_t pos = 0, counted_to = 0;
    std::uint64_t line_no = 1;
    while (!full()) {
      const std::size_t hit = folded_.find(data, pos);
      if (hit == std::string_view::npos) return;
      const std::size_t prev_lf = hit == 0 ? std::string_view::npos : data.rfind('\n', hit - 1);
      const std::size_t line_start = prev_lf == std::string_view::npos ? 0 : prev_lf + 1;
      const std::size_t lf = data.find('\n', hit);
      std::size_t content_end = lf == std::string_view::npos ? data.size() : lf;
      if (lf != std::string_view::npos && content_end > line_start && data[content_end - 1] == '\r') --content_end;
      line_no += static_cast<std::uint64_t>(std::count(data.begin() + counted_to, data.begin() + line_start, '\n'));
      counted_to = line_start;
      // A hit that runs past the line's end (a query holding a line break or
      // a carriage return) is no match; neither is any later hit on the line.
      if (hit + lowered_query_.size() <= content_end) add_match(line_no, data.substr(line_start, content_end - line_start));
      if (lf == std::string_view::npos) return;
      pos = lf + 1;
    }
  }

  void scan_text(const std::string& text) {
    const std::string_view all(text);
    std::size_t start = 0;
    std::uint64_t line_no = 0;
    while (start < all.size() && !full()) {
      const std::size_t lf = all.find('\n', start);
      const std::size_t end = lf == std::string_view::npos ? all.size() : lf;
      std::string_view line = all.substr(start, end - start);
      if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      bool hit;
      if (is_ascii(line))
        hit = query_ascii_ && folded_.find(line, 0) != std::string_view::npos;
      else
        hit = text::to_lower(line).find(lowered_query_) != std::string::npos;
      if (hit) add_match(line_no, line);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }

  std::string lowered_query_;
  bool query_ascii_;
  FoldedSearch folded_;
  std::vector<FsSearchMatch>& matches_;
  std::vector<Frame> stack_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::string buf_;
  // The file being scanned: its folder and name, and its path text once made.
  const fs::path* dir_ = nullptr;
  const std::string* raw_ = nullptr;
  const std::string* path_ = nullptr;
  std::string path_text_;
};

}  // namespace

Status search_dir(const fs::path& folder, std::string_view query, std::vector<FsSearchMatch>& matches) {
  return Walker(query, matches).run(folder);
}

Result<FsSearchResult, std::string> agent_search_files(PathTokenState& tokens, AgentSettingsState& settings,
                                                       std::string_view query, const std::optional<std::string>& path,
                                                       const PathApproval& approval) {
  auto resolved = resolve_agent_path(tokens, settings, path ? std::string_view(*path) : ".", false, approval);
  if (!resolved) return err(std::move(resolved).error());
  FsSearchResult out;
  out.query = text::trim(query);
  if (out.query.empty()) return err(AppError::fs("Search query cannot be empty.").to_json());
  if (auto s = search_dir(*resolved, out.query, out.matches); !s) return err(std::string(s.error()));
  return out;
}

// ------------------------------------------------------------------ commands

namespace {

PathApproval approval_of(CommandCall& call) {
  return PathApproval{call.opt_text("pathApprovalToken"), call.opt_flag("pathApproved").value_or(false)};
}

template <class R>
Outcome answer(Result<R, std::string> r) {
  if (!r) return Outcome::error(std::move(r).error());
  return Outcome::json(r->to_json());
}

Outcome agent_fs_list_command(CommandCall& call) {
  return answer(agent_list_dir(call.state<PathTokenState>(), call.state<AgentSettingsState>(), call.opt_text("path"),
                               approval_of(call)));
}

Outcome agent_fs_read_command(CommandCall& call) {
  return answer(agent_fs_read(call.state<PathTokenState>(), call.state<AgentSettingsState>(), call.text("path"),
                              approval_of(call)));
}

Outcome agent_fs_write_command(CommandCall& call) {
  return answer(agent_write_file(call.state<PathTokenState>(), call.state<AgentSettingsState>(), call.text("path"),
                                 call.text("content"), approval_of(call)));
}

Outcome agent_fs_search_command(CommandCall& call) {
  return answer(agent_search_files(call.state<PathTokenState>(), call.state<AgentSettingsState>(), call.text("query"),
                                   call.opt_text("path"), approval_of(call)));
}

}  // namespace

TARNEL_COMMAND("agent_fs_list", agent_fs_list_command);
TARNEL_COMMAND("agent_fs_read", agent_fs_read_command);
TARNEL_COMMAND("agent_fs_write", agent_fs_write_command);
TARNEL_COMMAND("agent_fs_search", agent_fs_search_command);

}  // namespace tarnel::agent
