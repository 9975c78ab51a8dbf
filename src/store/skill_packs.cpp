/*
 * Finds the bundled skill-pack folder, lists the packs in it, and copies a chosen pack's Markdown
 * files into the knowledge base's "skills" folder; both actions are also exposed as dispatcher
 * commands. search_dirs supplies candidate folders, or the test override when one is set, and
 * skill_packs_dir picks the first of them that exists. Listing and installing both start from that
 * folder. Each pack's pack.json goes through read_skill_pack_manifest: listing skips a pack whose
 * manifest fails, while installing stops with that error. Installing then loads the knowledge
 * manifest, upserts one entry per copied file, saves the manifest and appends an index log line,
 * in that order.
 */
#include "store/skill_packs.hpp"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include "app/commands.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace tarnel::skill_packs {

namespace {

// pack.json is read up to 1 MiB (1,048,576 bytes); a longer file is refused rather than parsed
// from its beginning.
constexpr std::size_t kPackJsonLimit = 1u << 20;

// Held only while the override is read or replaced; search_dirs returns a copy, so the lock is not
// held during the file-system calls that follow.
std::mutex g_dirs_mu;
// When set, this replaces the default list entirely; even an empty list is used as given, and
// skill_packs_dir then finds nothing.
std::optional<std::vector<fs::path>> g_dirs_override;

// The text after the last dot of a file name, as written; none for ".md".
std::optional<std::string_view> raw_extension(std::string_view name) {
  // Examples: "a.MD" gives "MD", "a.tar.md" gives "md", and ".md", "notes" and ".." give none.
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The extension must be exactly two characters that lower-case to "md", so "A.MD" counts here;
// installing compares the raw text with "md" and so copies only lower-case ones.
bool counts_as_skill(std::string_view name) {
  auto ext = raw_extension(name);
  return ext && ext->size() == 2 && text::ascii_lower(*ext) == "md";
}

// Resolves the running program through the Linux /proc/self/exe link; on any failure no folder is
// offered, and search_dirs falls back to the project folder alone.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

json::OJson SkillPackSummary::to_json() const {
  json::OJson o = json::OJson::object();
  o["id"] = id;
  o["name"] = name;
  o["description"] = description;
  o["skillCount"] = skill_count;
  return o;
}

std::vector<fs::path> search_dirs() {
  {
    std::lock_guard lk(g_dirs_mu);
    // A test override is returned as it stands, with no default folder added.
    if (g_dirs_override) return *g_dirs_override;
  }
  std::vector<fs::path> dirs;
  if (auto exe = executable_dir()) dirs.push_back(*exe / "skill-packs");
  dirs.push_back(fs::path(TARNEL_PROJECT_DIR) / "resources" / "skill-packs");
  return dirs;
}

void set_search_dirs_for_tests(std::optional<std::vector<fs::path>> dirs) {
  std::lock_guard lk(g_dirs_mu);
  g_dirs_override = std::move(dirs);
}

// is_directory follows links, and an error such as a permission failure counts as "not a folder",
// so the search simply moves on to the next candidate.
std::optional<fs::path> skill_packs_dir() {
  for (const auto& d : search_dirs()) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) return d;
  }
  return std::nullopt;
}

Result<SkillPackManifest, std::string> read_skill_pack_manifest(const fs::path& pack_dir) {
  // Checks run in order: bounded read, truncation, UTF-8 validity, strict JSON parse, object
  // shape, then the required strings. Each failure text is prefixed so the caller can see that it
  // came from pack.json.
  auto r = files::read_file_bounded(pack_dir / "pack.json", kPackJsonLimit);
  if (!r) return err(fmt::format("pack.json: {}", r.error().text));
  if (r->truncated) return err(fmt::format("pack.json: file is larger than {} bytes", kPackJsonLimit));
  if (!text::is_valid_utf8(r->bytes)) return err(std::string("pack.json: stream did not contain valid UTF-8"));
  auto doc = json::parse_strict(r->bytes);
  if (!doc) return err(fmt::format("Invalid pack.json: {}", doc.error().text()));
  json::RecordReader rr(doc->value, "struct SkillPackManifest", &*doc);
  if (auto e = rr.check_object()) return err(fmt::format("Invalid pack.json: {}", rr.at(*e)));
  SkillPackManifest m;
  // Keys are checked in the order id, name, description; the first one that is missing or not a
  // string is the error reported.
  for (auto [key, out] : {std::pair{"id", &m.id}, {"name", &m.name}, {"description", &m.description}}) {
    auto v = rr.req_string(key);
    if (!v) return err(fmt::format("Invalid pack.json: {}", v.error()));
    *out = std::move(*v);
  }
  return m;
}

Result<std::vector<SkillPackSummary>, std::string> list_skill_packs() {
  auto dir = skill_packs_dir();
  if (!dir) return err(std::string("Skill packs not bundled."));
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return err(files::os_error_text(ec));
  std::vector<SkillPackSummary> out;
  // Any error while walking the packs folder abandons the whole listing, not just the current
  // entry.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(files::os_error_text(ec));
    // A link to a folder is not a pack here: the entry itself must be a folder.
    auto st = it->symlink_status(ec);
    if (ec) return err(files::os_error_text(ec));
    if (st.type() != fs::file_type::directory) continue;
    auto m = read_skill_pack_manifest(it->path());
    // A folder whose pack.json is missing or invalid is skipped without error.
    if (!m) continue;
    SkillPackSummary s{m->id, m->name, m->description, 0};
    std::error_code ec2;
    // A read error here only stops the count early and does not fail the listing; every entry with
    // an md extension counts, whatever its file type.
    for (fs::directory_iterator pi(it->path(), ec2); !ec2 && pi != fs::directory_iterator(); pi.increment(ec2))
      if (counts_as_skill(pi->path().filename().native())) ++s.skill_count;
    out.push_back(std::move(s));
  }
  if (ec) return err(files::os_error_text(ec));
  // Because the sort is stable, packs with equal names keep the order in which the folder yielded
  // them.
  std::stable_sort(out.begin(), out.end(), [](const SkillPackSummary& a, const SkillPackSummary& b) {
    return a.name < b.name;  // byte order
  });
  return out;
}

// An id that contains ".." anywhere (so "a..b" as well), a slash, a backslash or a NUL is refused
// before it is joined to the packs folder. This keeps the resulting path exactly one level inside
// that folder.
Result<std::vector<knowledge::KnowledgeFileEntry>, std::string> install_skill_pack(std::string_view pack_id) {
  // A NUL would cut the path short, so it is refused with the other escapes.
  if (pack_id.empty() || pack_id.find("..") != std::string_view::npos ||
      pack_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return err(std::string("Invalid skill pack id."));
  auto dir = skill_packs_dir();
  if (!dir) return err(std::string("Skill packs not bundled."));
  fs::path pack = *dir / std::string(pack_id);
  std::error_code ec;
  // Unlike the listing, is_directory follows links here, and any error is reported as "not found".
  if (!fs::is_directory(pack, ec)) return err(fmt::format("Skill pack not found: {}", pack_id));
  auto manifest = read_skill_pack_manifest(pack);
  if (!manifest) return err(manifest.error());
  auto root = knowledge::ensure_knowledge_root();
  if (!root) return err(root.error());
  fs::path skills = *root / "skills";
  if (auto r = files::create_dirs(skills); !r) return err(r.error().text);
  // The knowledge manifest is changed in memory for each file and saved only after the loop. If a
  // copy fails partway, the files already copied stay on disk, but the manifest is not saved.
  auto km = knowledge::load_knowledge_manifest(*root);
  if (!km) return err(km.error());
  std::vector<knowledge::KnowledgeFileEntry> made;
  fs::directory_iterator it(pack, ec);
  if (ec) return err(files::os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(files::os_error_text(ec));
    const std::string fname = it->path().filename().native();
    auto ext = raw_extension(fname);
    // Only an exact lower-case "md" is accepted. is_regular_file follows links, so a link to a
    // file is copied as a file.
    if (!ext || *ext != "md") continue;
    std::error_code ec2;
    if (!fs::is_regular_file(it->path(), ec2)) continue;
    // A name that is not valid UTF-8 becomes "skill.md", so several such names would all be copied
    // to that one destination.
    std::string copy_name = text::is_valid_utf8(fname) ? knowledge::sanitize_knowledge_name(fname) : "skill.md";
    fs::path dest = skills / copy_name;
    if (auto r = knowledge::copy_file_replacing(it->path(), dest); !r) return err(r.error());
    made.push_back(knowledge::upsert_knowledge_entry(*km, "skills", dest));
  }
  if (ec) return err(files::os_error_text(ec));
  if (auto r = knowledge::save_knowledge_manifest(*root, *km); !r) return err(r.error());
  // The count is the number of files copied, for example "Installed skill pack `Web` (3 skills)".
  if (auto r = knowledge::append_index_log(
          *root, fmt::format("Installed skill pack `{}` ({} skills)", manifest->name, made.size()));
      !r)
    return err(r.error());
  return made;
}

namespace {

// Replies with a JSON array of {id, name, description, skillCount} objects, in the listing's
// sorted order.
Outcome cmd_list_skill_packs(CommandCall&) {
  auto r = list_skill_packs();
  if (!r) return Outcome::error(r.error());
  json::OJson a = json::OJson::array();
  for (const auto& s : *r) a.push_back(s.to_json());
  return Outcome::json(a);
}

Outcome cmd_install_skill_pack(CommandCall& call) {
  // The packId text goes to install_skill_pack unchecked; the escape checks on its content happen
  // there.
  auto r = install_skill_pack(call.text("packId"));
  if (!r) return Outcome::error(r.error());
  return Outcome::json(knowledge::entries_json(*r));
}

}  // namespace

TARNEL_COMMAND("list_skill_packs", cmd_list_skill_packs);
TARNEL_COMMAND("install_skill_pack", cmd_install_skill_pack);

}  // namespace tarnel::skill_packs
