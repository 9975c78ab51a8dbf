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

bool is_skipped_name(std::string_view name) {
  return (!name.empty() && name[0] == '.') || name == "target" || name == "node_modules";
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

void ascii_lower_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// One folder's listing, read whole and closed at once, so a deep tree holds
// no open descriptors; a failure to read further is kept and reported when
// the walk reaches it.
struct Frame {
  fs::path dir;
  std::vector<std::pair<std::string, unsigned char>> entries;  // raw name, d_type
  std::size_t next = 0;
  std::optional<std::string> read_error;
};

class Walker {
 public:
  Walker(std::string_view query, std::vector<FsSearchMatch>& matches)
      : lowered_query_(text::to_lower(query)), query_ascii_(is_ascii(lowered_query_)), matches_(matches) {}

  Status run(const fs::path& start) {
    if (full()) return {};
    bool skipped = false;
    auto first = open_folder(start, skipped);
    if (!first) return err(std::move(first).error());
    stack_.push_back(std::move(*first));
    while (!stack_.empty()) {
      if (full()) return {};
      Frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        if (f.read_error) return err(std::move(*f.read_error));
        stack_.pop_back();
        continue;
      }
      auto [raw, type] = f.entries[f.next++];
      if (is_skipped_name(text::from_utf8_lossy(raw))) continue;
      fs::path p = f.dir / raw;
      bool is_dir = type == DT_DIR, is_file = type == DT_REG;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;  // a broken link is neither
        is_dir = S_ISDIR(st.st_mode);
        is_file = S_ISREG(st.st_mode);
      }
      if (is_dir) {
        auto sub = open_folder(p, skipped);
        if (!sub) return err(std::move(sub).error());
        if (!skipped) stack_.push_back(std::move(*sub));
      } else if (is_file) {
        search_file(p);
      }
    }
    return {};
  }

 private:
  bool full() const { return matches_.size() >= kMatchLimit; }

  // Opens and reads a folder's listing. `skipped` is set (and an empty frame
  // returned) for a folder the walk has already entered.
  Result<Frame, std::string> open_folder(const fs::path& dir, bool& skipped) {
    skipped = false;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(os_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return err(os_text(e));
    }
    Frame f;
    f.dir = dir;
    if (!visited_.insert({st.st_dev, st.st_ino}).second) {
      ::close(fd);
      skipped = true;
      return f;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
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
    return f;
  }

  // Reads a regular file of at most kReadLimit bytes and scans it; files that
  // cannot be read, are larger, or hold a zero byte are skipped.
  void search_file(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<std::uint64_t>(st.st_size) > kReadLimit) return;
    ssize_t n = read_up_to(fd.get(), buf_, kReadLimit + 1);
    if (n < 0 || static_cast<std::size_t>(n) > kReadLimit) return;
    const std::string_view data(buf_.data(), static_cast<std::size_t>(n));
    if (data.find('\0') != std::string_view::npos) return;
    if (is_ascii(data))
      scan_ascii(p, data);
    else
      scan_text(p, text::from_utf8_lossy(data));
  }

  void add_match(const fs::path& p, std::uint64_t line, std::string_view text) {
    if (path_text_for_ != &p) {
      path_text_ = path_text(p);
      path_text_for_ = &p;
    }
    matches_.push_back(FsSearchMatch{path_text_, line, text::take_chars(text, kMatchTextChars)});
  }

  // ASCII text lower-cases byte by byte (the Unicode mapping agrees there),
  // so the whole file is searched at once and only hits are split into lines.
  void scan_ascii(const fs::path& p, std::string_view data) {
    if (!query_ascii_) return;  // an ASCII file cannot hold a non-ASCII query
    path_text_for_ = nullptr;
    ascii_lower_into(data, lowered_);
    const std::string_view low(lowered_);
    std::size_t pos = 0, counted_to = 0;
    std::uint64_t line_no = 1;
    while (!full()) {
      const std::size_t hit = low.find(lowered_query_, pos);
      if (hit == std::string_view::npos) return;
      const std::size_t prev_lf = hit == 0 ? std::string_view::npos : low.rfind('\n', hit - 1);
      const std::size_t line_start = prev_lf == std::string_view::npos ? 0 : prev_lf + 1;
      const std::size_t lf = low.find('\n', hit);
      std::size_t content_end = lf == std::string_view::npos ? low.size() : lf;
      if (lf != std::string_view::npos && content_end > line_start && data[content_end - 1] == '\r') --content_end;
      line_no += static_cast<std::uint64_t>(std::count(low.begin() + counted_to, low.begin() + line_start, '\n'));
      counted_to = line_start;
      // A hit that runs past the line's end (a query holding a line break or
      // a carriage return) is no match; neither is any later hit on the line.
      if (hit + lowered_query_.size() <= content_end)
        add_match(p, line_no, data.substr(line_start, content_end - line_start));
      if (lf == std::string_view::npos) return;
      pos = lf + 1;
    }
  }

  void scan_text(const fs::path& p, const std::string& text) {
    path_text_for_ = nullptr;
    const std::string_view all(text);
    std::size_t start = 0;
    std::uint64_t line_no = 0;
    while (start < all.size() && !full()) {
      const std::size_t lf = all.find('\n', start);
      std::size_t end = lf == std::string_view::npos ? all.size() : lf;
      std::string_view line = all.substr(start, end - start);
      if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      bool hit;
      if (is_ascii(line)) {
        ascii_lower_into(line, lowered_);
        hit = query_ascii_ && lowered_.find(lowered_query_) != std::string::npos;
      } else {
        hit = text::to_lower(line).find(lowered_query_) != std::string::npos;
      }
      if (hit) add_match(p, line_no, line);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }

  std::string lowered_query_;
  bool query_ascii_;
  std::vector<FsSearchMatch>& matches_;
  std::vector<Frame> stack_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::string buf_, lowered_, path_text_;
  const fs::path* path_text_for_ = nullptr;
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
