/*
 * Keeps the knowledge folder and its manifest of imported files in step with each other and
 * exposes them as commands. Every public operation starts with ensure_knowledge_root, then
 * load_knowledge_manifest, changes the manifest in memory and, where it changed it, writes it back
 * with save_knowledge_manifest and adds a line to INDEX.md with append_index_log. An import copies
 * each source into its category folder through copy_file_replacing before upsert_knowledge_entry
 * records it, because the entry's size is read from the copy. Reads and deletes never trust an
 * entry's path as stored: they first confine it with resolve_inside or resolve_entry_for_unlink.
 */
#include "store/knowledge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "app/commands.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tarnel::knowledge {

// Written to INDEX.md only when that file is missing; append_index_log later adds its lines after
// this text.
const std::string_view kIndexSeed =
    "# Tarnel knowledge base\n"
    "\n"
    "Upload skills, agent briefs, and reference files so models stay customized.\n"
    "\n"
    "| Folder | Purpose |\n"
    "|--------|---------|\n"
    "| `skills/` | Reusable skill instructions (`.md`, `.txt`) |\n"
    "| `agents/` | Agent personas and knowledge |\n"
    "| `preferences/` | Auto-updated user preferences |\n"
    "| `uploads/` | General reference files |\n"
    "\n";

// Written to the preferences file only when it is missing; preference notes are appended after it.
const std::string_view kPreferencesSeed =
    "# Tarnel user preferences\n"
    "\n"
    "Agents read and update this file to remember how you like to work.\n"
    "\n"
    "## Notes\n"
    "\n"
    "- Add preferences by using Settings \u2192 Knowledge, or let Tarnel learn from your chats.\n"
    "\n";

namespace {

// Error text returned whenever bytes read from disk fail the UTF-8 check.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Lossy, so a path with non-UTF-8 bytes still gives a string; entry paths, and the ids hashed from
// them, are built from this text.
std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// A NUL byte would cut the path short once it is passed to the C calls, so callers refuse any text
// containing one.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Strictly below `base`, compared component by component.
bool strictly_inside(const fs::path& base, const fs::path& p) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    // Empty components are skipped. Example: base "/a/b" holds "/a/b/c"; "/a/bc" fails because
    // "bc" differs from "b"; "/a/b" itself fails because nothing is left after the base.
    if (bi->empty()) continue;
    if (pi == p.end() || *pi != *bi) return false;
  }
  // True only when at least one non-empty component follows the base, so the base itself never
  // counts as inside.
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) return true;
  return false;
}

// Writes a seed file only when it does not exist yet; any other stat error is
// reported so an unreadable file is never replaced.
Status write_seed_if_missing(const fs::path& p, std::string_view seed) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return err(files::os_error_text(errno));
  // O_EXCL makes the open fail if anything, a dangling link included, has appeared at the path
  // since the stat, so an existing file is never truncated.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(files::os_error_text(errno));
  std::size_t off = 0;
  // A write may store fewer bytes than asked, so the loop resumes from the offset reached; EINTR
  // just retries.
  while (off < seed.size()) {
    ssize_t n = ::write(fd, seed.data() + off, seed.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(files::os_error_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // A failed close is reported because a write error can first show up there.
  if (::close(fd) != 0) return err(files::os_error_text(errno));
  return {};
}

// Strict: a missing or wrongly typed field in any entry fails the whole manifest rather than
// dropping that entry, and the error text carries the location that at() adds.
Result<KnowledgeManifest, std::string> parse_manifest(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return err(doc.error().text());
  const json::Document& d = *doc;
  json::RecordReader top(d.value, "struct KnowledgeManifest", &d);
  if (auto e = top.check_object()) return err(top.at(*e));
  KnowledgeManifest m;
  auto version = top.req_u32("version");
  if (!version) return err(version.error());
  m.version = *version;
  auto files = top.req_value("files");
  if (!files) return err(files.error());
  const json::Json& list = **files;
  if (!list.is_array()) return err(top.at(json::invalid_type(list, "a sequence"), &list));
  for (const auto& item : list) {
    json::RecordReader r(item, "struct KnowledgeFileEntry", &d);
    if (auto e = r.check_object()) return err(r.at(*e, &list));
    KnowledgeFileEntry e;
    // Yields the error text, or nullopt after moving the string into the field.
    auto take = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
      auto v = r.req_string(key);
      if (!v) return v.error();
      out = std::move(*v);
      return std::nullopt;
    };
    // Fields are checked in this order, so the first missing one is the error reported.
    if (auto x = take("id", e.id)) return err(*x);
    if (auto x = take("name", e.name)) return err(*x);
    if (auto x = take("category", e.category)) return err(*x);
    if (auto x = take("path", e.path)) return err(*x);
    auto size = r.req_u64("size_bytes");
    if (!size) return err(size.error());
    e.size_bytes = *size;
    if (auto x = take("updated_at", e.updated_at)) return err(*x);
    if (auto x = take("extension", e.extension)) return err(*x);
    m.files.push_back(std::move(e));
  }
  return m;
}

const KnowledgeFileEntry* find_entry(const KnowledgeManifest& m, std::string_view id) {
  for (const auto& e : m.files)
    if (e.id == id) return &e;
  return nullptr;
}

std::string unknown_id(std::string_view id) { return fmt::format("Unknown file id: {}", id); }

}  // namespace

// The keys match those parse_manifest requires, so a saved manifest loads back.
json::OJson KnowledgeFileEntry::to_json() const {
  json::OJson o = json::OJson::object();
  o["id"] = id;
  o["name"] = name;
  o["category"] = category;
  o["path"] = path;
  o["size_bytes"] = size_bytes;
  o["updated_at"] = updated_at;
  o["extension"] = extension;
  return o;
}

json::OJson entries_json(const std::vector<KnowledgeFileEntry>& entries) {
  json::OJson a = json::OJson::array();
  for (const auto& e : entries) a.push_back(e.to_json());
  return a;
}

// Exact, case-sensitive match against the four names.
bool is_category(std::string_view s) {
  for (auto c : kCategories)
    if (c == s) return true;
  return false;
}

// Works per code point, so a multi-byte character that is not kept becomes a single "_". Example:
// "my file(1).md" gives "my_file_1_.md".
std::string sanitize_knowledge_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t c = text::next_char(name, i);
    bool keep = c == U'-' || c == U'.' || c == U'_';
    if (!keep) {
      auto cp = static_cast<UChar32>(c);
      int8_t type = u_charType(cp);
      keep = u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
             type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    }
    if (keep)
      text::append_utf8(out, c);
    else
      out += '_';
  }
  return out;
}

// The input is read as little-endian 8-byte words with one round each; the final word holds the
// leftover bytes plus the length. Example: "ab" becomes the 3 bytes "ab\xff", there is no full
// word, and the final word is 3 in the top byte, with 'a', 'b' and 0xff in the low three bytes.
std::uint64_t hash_path_text(std::string_view s) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  std::string msg(s);
  msg += '\xff';
  const std::size_t len = msg.size();
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(msg[i + k]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // Shifting by 56 keeps only the low byte of the length, so only the length modulo 256 goes in.
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t k = 0; i + k < len; ++k) b |= static_cast<std::uint64_t>(static_cast<unsigned char>(msg[i + k])) << (8 * k);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Depends only on category and path, so re-importing to the same path keeps the same id.
std::string knowledge_id(std::string_view category, std::string_view path_text) {
  return fmt::format("{}-{:x}", category, hash_path_text(path_text));
}

// Splits on "/" only. Example: "x/./" gives "x", "/a/.." gives none, and "/" gives none because no
// named part is found.
std::optional<std::string> file_name_of(std::string_view path) {
  std::optional<std::string> last;
  bool any = false;
  std::size_t i = 0;
  // The loop runs while i <= size so that a final empty part after a trailing slash is visited; i
  // = j + 1 then passes the end.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      any = true;
      last = std::string(part);
    }
    i = j + 1;
  }
  if (!any || *last == "..") return std::nullopt;
  return last;
}

// Example: "A.TAR.GZ" gives "gz", ".profile" gives "" (dot at 0), and "file." gives "" because
// nothing follows the dot.
std::string extension_of(std::string_view name) {
  if (name == "..") return "";
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return text::to_lower(name.substr(dot + 1));
}

Result<fs::path, std::string> knowledge_root_path() {
  auto d = paths::data_dir();
  if (!d) return err(fmt::format("app data dir: {}", d.error()));
  return *d / "knowledge";
}

// Folders are created before the seed files that go into them; the preferences seed needs the
// "preferences" folder made by the category loop.
Result<fs::path, std::string> ensure_knowledge_root() {
  auto app = paths::app_data_dir();
  if (!app) return err(fmt::format("app data dir: {}", app.error()));
  auto root = knowledge_root_path();
  if (!root) return root;
  if (auto r = files::create_dirs(*app); !r) return err(r.error().text);
  if (auto r = files::create_dirs(root->parent_path()); !r) return err(r.error().text);
  if (auto r = files::create_dirs(*root); !r) return err(r.error().text);
  for (auto c : kCategories)
    if (auto r = files::create_dirs(*root / std::string(c)); !r) return err(r.error().text);
  if (auto r = write_seed_if_missing(*root / "preferences" / std::string(kPreferencesFile), kPreferencesSeed); !r)
    return err(r.error());
  if (auto r = write_seed_if_missing(*root / std::string(kIndexFile), kIndexSeed); !r) return err(r.error());
  return root;
}

Result<KnowledgeManifest, std::string> load_knowledge_manifest(const fs::path& root) {
  fs::path p = root / std::string(kManifestFile);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Only a manifest that does not exist is the empty one; anything else is
    // reported so the next save cannot drop the entries it holds.
    if (errno == ENOENT) return KnowledgeManifest{};
    return err(files::os_error_text(errno));
  }
  // A truncated read means the manifest is over the limit, and it is refused instead of parsing
  // part of the JSON.
  auto r = files::read_file_bounded(p, kManifestLimit);
  if (!r) return err(r.error().text);
  if (r->truncated) return err(fmt::format("manifest.json is larger than {} bytes", kManifestLimit));
  if (!text::is_valid_utf8(r->bytes)) return err(std::string(kInvalidUtf8));
  return parse_manifest(r->bytes);
}

// The version is written back as loaded, and the whole manifest is rewritten each time.
Status save_knowledge_manifest(const fs::path& root, const KnowledgeManifest& manifest) {
  json::OJson o = json::OJson::object();
  o["version"] = manifest.version;
  o["files"] = entries_json(manifest.files);
  if (auto r = files::write_atomic(root / std::string(kManifestFile), json::dump_pretty(o)); !r)
    return err(r.error().text);
  return {};
}

// The name falls back to "file" when empty or not UTF-8, and the extension is then empty. A failed
// stat records size 0, and updated_at is Unix seconds as a decimal string. Existing entries are
// matched by path, not id, and the new entry moves to the end.
KnowledgeFileEntry upsert_knowledge_entry(KnowledgeManifest& manifest, std::string_view category, const fs::path& copy) {
  KnowledgeFileEntry e;
  auto name = copy.filename().native();
  e.name = (!name.empty() && text::is_valid_utf8(name)) ? name : "file";
  e.extension = text::is_valid_utf8(name) ? extension_of(name) : "";
  e.path = path_text(copy);
  e.category = std::string(category);
  e.id = knowledge_id(category, e.path);
  struct stat st {};
  e.size_bytes = ::stat(copy.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  e.updated_at = std::to_string(clock::now_unix_secs());
  std::erase_if(manifest.files, [&](const KnowledgeFileEntry& x) { return x.path == e.path; });
  manifest.files.push_back(e);
  return e;
}

// Each line starts with a newline, so it is separated even if the file lacks a trailing newline.
Status append_index_log(const fs::path& root, std::string_view message) {
  std::string line = fmt::format("\n- **{}**: {}\n", clock::now_unix_secs(), message);
  if (auto r = files::append_once(root / std::string(kIndexFile), line); !r) return err(r.error().text);
  return {};
}

// Only absolute paths are accepted. The root is made canonical so that links in its own path do
// not break the comparison, and weakly_canonical follows links and removes ".." in the target.
// Example: "<root>/uploads/../../x" resolves above the root and gives nullopt.
std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view text) {
  if (text.empty() || has_nul(text)) return std::nullopt;
  fs::path p(text);
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec || !strictly_inside(base, resolved)) return std::nullopt;
  return resolved;
}

// The link or file that deleting an entry removes: its folder resolved, its
// own name kept, so a link is removed without touching what it points at.
static std::optional<fs::path> resolve_entry_for_unlink(const fs::path& root, std::string_view text) {
  if (text.empty() || has_nul(text)) return std::nullopt;
  fs::path p(text);
  if (!p.is_absolute()) return std::nullopt;
  fs::path name = p.filename();
  // Refusing "." and ".." stops the target from naming a directory instead of the entry itself;
  // only the parent is resolved, so a linked folder leading out of the root is still caught.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return std::nullopt;
  fs::path target = dir / name;
  if (!strictly_inside(base, target)) return std::nullopt;
  return target;
}

Status copy_file_replacing(const fs::path& source, const fs::path& dest) {
  // O_NONBLOCK keeps opening a FIFO from blocking before the type check below, and O_NOCTTY keeps
  // a terminal from being taken as controlling.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return err(files::os_error_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return err(files::os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    if (S_ISDIR(st.st_mode)) return err(files::os_error_text(EISDIR));
    return err(fmt::format("not a regular file: {}", path_text(source)));
  }
  // Six random bytes give a 12-hex-digit tag; the temporary file sits in dest's folder, so the
  // rename stays within one file system, and O_EXCL refuses a name already in use.
  unsigned char rnd[6];
  random::fill(rnd, sizeof rnd);
  std::string tag;
  for (unsigned char b : rnd) tag += fmt::format("{:02x}", b);
  // A short name of its own: the destination's name may already be as long as
  // a file name can be.
  fs::path tmp = dest.parent_path() / fmt::format(".tarnel-copy.{}.tmp", tag);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return err(files::os_error_text(e));
  }
  // Used for read and write errors: closes both descriptors and removes the partial temporary
  // file.
  auto fail = [&](int e) -> Status {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return err(files::os_error_text(e));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      off += w;
    }
  }
  ::close(in);
  // The close result is checked because delayed write errors surface there; the temporary file is
  // removed on failure.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(files::os_error_text(e));
  }
  // rename replaces whatever is at dest, a link included, in one step, so dest is never seen
  // half-written.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(files::os_error_text(e));
  }
  return {};
}

// A nullopt category lists every entry; otherwise the match is exact. Manifest order is kept.
Result<std::vector<KnowledgeFileEntry>, std::string> list_knowledge_files(const std::optional<std::string>& category) {
  auto root = ensure_knowledge_root();
  if (!root) return err(root.error());
  auto m = load_knowledge_manifest(*root);
  if (!m) return err(m.error());
  std::vector<KnowledgeFileEntry> out;
  for (auto& e : m->files)
    if (!category || e.category == *category) out.push_back(std::move(e));
  return out;
}

Result<std::string, std::string> read_knowledge_file(std::string_view id) {
  auto root = ensure_knowledge_root();
  if (!root) return err(root.error());
  auto m = load_knowledge_manifest(*root);
  if (!m) return err(m.error());
  const KnowledgeFileEntry* e = find_entry(*m, id);
  if (!e) return err(unknown_id(id));
  // Confined again at read time, so an edited manifest cannot make this read a file outside the
  // folder.
  auto p = resolve_inside(*root, e->path);
  if (!p) return err(fmt::format("File is outside the knowledge folder: {}", e->path));
  auto r = files::read_file_bounded(*p, kReadLimit);
  if (!r) return err(r.error().text);
  if (r->truncated)
    return err(fmt::format("File is too large to read: {} ({} bytes, at most {} bytes)", e->name, r->size, kReadLimit));
  if (!text::is_valid_utf8(r->bytes)) return err(std::string(kInvalidUtf8));
  return std::move(r->bytes);
}

// The entry is removed from the manifest even when its path resolves outside the root or the
// unlink fails; the file goes first, then the manifest is saved, then the log is written.
Status delete_knowledge_file(std::string_view id) {
  auto root = ensure_knowledge_root();
  if (!root) return err(root.error());
  auto m = load_knowledge_manifest(*root);
  if (!m) return err(m.error());
  auto it = std::find_if(m->files.begin(), m->files.end(), [&](const KnowledgeFileEntry& e) { return e.id == id; });
  if (it == m->files.end()) return err(unknown_id(id));
  KnowledgeFileEntry entry = std::move(*it);
  m->files.erase(it);
  // A path that leads outside the knowledge folder only loses its entry: the
  // file it names is not the knowledge base's to delete.
  if (auto target = resolve_entry_for_unlink(*root, entry.path)) ::unlink(target->c_str());
  if (auto r = save_knowledge_manifest(*root, *m); !r) return r;
  return append_index_log(*root, fmt::format("Removed `{}`", entry.name));
}

Result<std::vector<KnowledgeFileEntry>, std::string> import_knowledge_files(const std::vector<std::string>& sources,
                                                                            std::string_view category_arg) {
  // Any unknown category, the empty one included, falls back to "uploads".
  std::string category = is_category(category_arg) ? std::string(category_arg) : "uploads";
  auto root = ensure_knowledge_root();
  if (!root) return err(root.error());
  fs::path dir = *root / category;
  if (auto r = files::create_dirs(dir); !r) return err(r.error().text);
  auto m = load_knowledge_manifest(*root);
  if (!m) return err(m.error());
  std::vector<KnowledgeFileEntry> made;
  for (const auto& src : sources) {
    struct stat st {};
    // Sources that contain NUL or cannot be stat'ed are skipped without an error; the first failed
    // copy returns at once, before the manifest is saved.
    if (has_nul(src) || ::stat(src.c_str(), &st) != 0) continue;
    auto name = file_name_of(src);
    // Two sources with the same file name map to the same destination: the later copy replaces the
    // earlier one, and its entry replaces the earlier entry because the path is equal.
    std::string copy_name = (name && text::is_valid_utf8(*name)) ? sanitize_knowledge_name(*name) : "upload";
    fs::path dest = dir / copy_name;
    if (auto r = copy_file_replacing(src, dest); !r) return err(r.error());
    made.push_back(upsert_knowledge_entry(*m, category, dest));
  }
  if (auto r = save_knowledge_manifest(*root, *m); !r) return err(r.error());
  // The count covers only copied files, not skipped sources.
  if (auto r = append_index_log(*root, fmt::format("Imported {} file(s) to `{}/`", made.size(), category)); !r)
    return err(r.error());
  return made;
}

namespace {

// Shared by list and import: error text, or the entries as a JSON array.
Outcome entries_outcome(Result<std::vector<KnowledgeFileEntry>, std::string> r) {
  if (!r) return Outcome::error(r.error());
  return Outcome::json(entries_json(*r));
}

Outcome cmd_get_knowledge_root(CommandCall&) {
  auto r = ensure_knowledge_root();
  if (!r) return Outcome::error(r.error());
  return Outcome::string(path_text(*r));
}

Outcome cmd_list_knowledge_files(CommandCall& call) {
  return entries_outcome(list_knowledge_files(call.opt_text("category")));
}

Outcome cmd_read_knowledge_file(CommandCall& call) {
  auto r = read_knowledge_file(call.text("id"));
  if (!r) return Outcome::error(r.error());
  return Outcome::string(*r);
}

Outcome cmd_delete_knowledge_file(CommandCall& call) {
  auto r = delete_knowledge_file(call.text("id"));
  if (!r) return Outcome::error(r.error());
  return Outcome::null();
}

Outcome cmd_import_knowledge_files(CommandCall& call) {
  return entries_outcome(import_knowledge_files(call.texts("sourcePaths"), call.text("category")));
}

}  // namespace

// Registers the command names the dispatcher resolves to these handlers.
TARNEL_COMMAND("get_knowledge_root", cmd_get_knowledge_root);
TARNEL_COMMAND("list_knowledge_files", cmd_list_knowledge_files);
TARNEL_COMMAND("read_knowledge_file", cmd_read_knowledge_file);
TARNEL_COMMAND("delete_knowledge_file", cmd_delete_knowledge_file);
TARNEL_COMMAND("import_knowledge_files", cmd_import_knowledge_files);

}  // namespace tarnel::knowledge
