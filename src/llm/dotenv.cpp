/*
 * Reads ".env" files into the process environment at start-up. load_dotenv tries the project
 * folder's file (fixed at build time, or replaced for tests through the mutex-guarded root slot),
 * then the first ".env" found walking up from the working folder. load_dotenv_file checks
 * ownership and permissions, reads at most 1 MiB, parses the text with parse_dotenv and sets only
 * variables that are not already set. Because the project file is loaded first and nothing is
 * overwritten, the real environment beats both files and the project file beats the upward one.
 */
#include "llm/dotenv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/files.hpp"
#include "common/text.hpp"

namespace tarnel::llm {

namespace {

// overridden tells an override set to nullopt apart from no override at all.
struct RootSlot {
  std::mutex mu;
  bool overridden = false;
  std::optional<fs::path> root;
};
RootSlot& root_slot() {
  static RootSlot s;
  return s;
}

std::optional<fs::path> project_root() {
  auto& s = root_slot();
  std::lock_guard lk(s.mu);
  // An override, even nullopt, hides the build-time folder; an empty build-time string means no
  // folder.
  if (s.overridden) return s.root;
#ifdef TARNEL_PROJECT_DIR
  std::string dir = TARNEL_PROJECT_DIR;
  if (!dir.empty()) return fs::path(dir);
#endif
  return std::nullopt;
}

// A regular file (after following links) that stat can examine.
enum class Probe { File, NotFile, Missing, Error };
// stat follows symbolic links, so a link to a regular file counts as File; any failure other than
// a missing path is Error.
Probe probe(const fs::path& p, struct stat* st) {
  if (::stat(p.c_str(), st) != 0) return errno == ENOENT ? Probe::Missing : Probe::Error;
  return S_ISREG(st->st_mode) ? Probe::File : Probe::NotFile;
}

// The owner must be the effective user or root, and neither group nor others may write; e.g. mode
// 0644 passes, 0664 fails.
bool trusted(const struct stat& st) {
  uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Keys start with a letter or underscore and may then hold digits and dots too, e.g. "app.KEY_1".
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool blank_char(char c) { return c == ' ' || c == '\t'; }

// Parses the value part of one line; nullopt when malformed.
std::optional<std::string> parse_value(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && blank_char(v[i])) ++i;
  v.remove_prefix(i);
  std::string out;
  std::size_t end = 0;
  // Single quotes take the text literally up to the next single quote, with no escapes.
  if (!v.empty() && v[0] == '\'') {
    auto close = v.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.assign(v.substr(1, close - 1));
    end = close + 1;
  } else if (!v.empty() && v[0] == '"') {
    std::size_t j = 1;
    bool closed = false;
    while (j < v.size()) {
      char c = v[j];
      if (c == '"') {
        closed = true;
        ++j;
        break;
      }
      // Only the seven listed escapes are accepted; any other, or a backslash at the very end,
      // makes the line malformed.
      if (c == '\\') {
        if (j + 1 >= v.size()) return std::nullopt;
        char e = v[j + 1];
        switch (e) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case '\\': out += '\\'; break;
          case '"': out += '"'; break;
          case '\'': out += '\''; break;
          case '$': out += '$'; break;
          default: return std::nullopt;
        }
        j += 2;
        continue;
      }
      out += c;
      ++j;
    }
    if (!closed) return std::nullopt;
    end = j;
  } else {
    // Unquoted: up to a " #" comment, trailing blanks dropped.
    std::size_t stop = v.size();
    // A "#" starts a comment only at the start or after a blank: "x=a#b" gives "a#b", while "x=a
    // #b" gives "a".
    for (std::size_t j = 0; j < v.size(); ++j) {
      if (v[j] == '#' && (j == 0 || blank_char(v[j - 1]))) {
        stop = j;
        break;
      }
    }
    std::string_view val = v.substr(0, stop);
    while (!val.empty() && blank_char(val.back())) val.remove_suffix(1);
    // A quote anywhere in an unquoted value makes the line malformed rather than being kept.
    if (val.find_first_of("'\"") != std::string_view::npos) return std::nullopt;
    return std::string(val);
  }
  // After a quoted value only blanks and a comment may follow.
  std::string_view rest = v.substr(end);
  std::size_t k = 0;
  while (k < rest.size() && blank_char(rest[k])) ++k;
  // Anything but blanks or a comment after the closing quote, as in "x='a'b", makes the line
  // malformed.
  if (k < rest.size() && rest[k] != '#') return std::nullopt;
  return out;
}

}  // namespace

std::optional<fs::path> project_env_file() {
  auto root = project_root();
  if (!root) return std::nullopt;
  return *root / ".env";
}

void set_project_root_for_tests(std::optional<fs::path> root) {
  auto& s = root_slot();
  std::lock_guard lk(s.mu);
  s.overridden = true;
  s.root = std::move(root);
}

DotenvParse parse_dotenv(std::string_view text) {
  DotenvParse out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto bad = [&] { out.bad_line = line_no; };
    // Invalid UTF-8 or a NUL byte stops parsing at this line.
    if (!text::is_valid_utf8(line) || line.find('\0') != std::string_view::npos) {
      bad();
      return out;
    }
    std::size_t i = 0;
    while (i < line.size() && blank_char(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;
    std::string_view rest = line.substr(i);
    // A shell-style "export " prefix is dropped; "export" followed by anything but a blank is read
    // as part of the key, e.g. "exportX=1" sets exportX.
    if (rest.substr(0, 7) == "export " || rest.substr(0, 7) == "export\t") {
      rest.remove_prefix(7);
      while (!rest.empty() && blank_char(rest.front())) rest.remove_prefix(1);
    }
    if (rest.empty() || !key_start(rest[0])) {
      bad();
      return out;
    }
    std::size_t k = 0;
    while (k < rest.size() && key_char(rest[k])) ++k;
    std::string key(rest.substr(0, k));
    rest.remove_prefix(k);
    while (!rest.empty() && blank_char(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') {
      bad();
      return out;
    }
    rest.remove_prefix(1);
    auto value = parse_value(rest);
    if (!value || value->find('\0') != std::string::npos) {
      bad();
      return out;
    }
    out.pairs.emplace_back(std::move(key), std::move(*value));
  }
  return out;
}

bool load_dotenv_file(const fs::path& path) {
  struct stat st {};
  // Missing, non-regular, untrusted, unreadable or over-1-MiB files are all skipped silently; the
  // caller only learns false.
  if (probe(path, &st) != Probe::File || !trusted(st)) return false;
  auto data = files::read_file_bounded(path, 1 << 20);
  if (!data || data->truncated) return false;
  // A malformed line stops parsing, but the pairs read before it are still applied and true is
  // returned.
  auto parsed = parse_dotenv(data->bytes);
  for (auto& [k, v] : parsed.pairs)
    if (!std::getenv(k.c_str())) ::setenv(k.c_str(), v.c_str(), 0);
  return true;
}

std::optional<fs::path> find_dotenv_upwards(const fs::path& start) {
  fs::path dir = start;
  while (true) {
    fs::path candidate = dir / ".env";
    struct stat st {};
    switch (probe(candidate, &st)) {
      case Probe::File: return candidate;
      case Probe::Error: return std::nullopt;
      case Probe::NotFile:
      case Probe::Missing: break;
    }
    // Stops once the root has been checked; a candidate that stat cannot examine ends the search
    // instead of moving on upwards.
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

void load_dotenv() {
  // The project file's result is ignored; the upward search runs whether or not it loaded.
  if (auto f = project_env_file()) load_dotenv_file(*f);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return;
  if (auto f = find_dotenv_upwards(cwd)) load_dotenv_file(*f);
}

}  // namespace tarnel::llm
