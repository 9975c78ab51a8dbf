/*
 * Copies files the user picks into a "chat-staging" folder under the data folder, deletes staged
 * copies on request, and turns a list of file paths into one block of prompt text.
 * stage_chat_attachments gives each copy an id, a cleaned name and a MIME type and kind from
 * mime_for_extension, and returns them as StagedAttachment records, which the command serialises
 * with to_json. remove_staged_attachments deletes only regular files that resolve inside the same
 * staging folder. format_attachments_for_prompt uses the same MIME lookup to choose between
 * inlining text, an image placeholder and a binary placeholder. Three registered commands wrap
 * these functions and read their path lists from the call.
 */
#include "store/attachments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "store/knowledge.hpp"

namespace tarnel::attachments {

namespace {

// A path with an embedded NUL would be cut short by c_str(), so stat would examine a different
// file; callers skip such paths.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string heading(std::string_view name, std::string_view mime, std::uint64_t size) {
  return fmt::format("\n### {} ({}, {} KB)\n", name, mime, kilobytes(size));
}

}  // namespace

// The record returned for each staged file; the size goes under the key "sizeBytes".
json::OJson StagedAttachment::to_json() const {
  json::OJson o = json::OJson::object();
  o["id"] = id;
  o["name"] = name;
  o["path"] = path;
  o["mime"] = mime;
  o["kind"] = kind;
  o["sizeBytes"] = size_bytes;
  return o;
}

MimeKind mime_for_extension(std::string_view extension) {
  std::string e = text::to_lower(extension);
  if (e == "png") return {"image/png", "image"};
  if (e == "jpg" || e == "jpeg") return {"image/jpeg", "image"};
  if (e == "gif") return {"image/gif", "image"};
  if (e == "webp") return {"image/webp", "image"};
  if (e == "heic") return {"image/heic", "image"};
  if (e == "pdf") return {"application/pdf", "file"};
  if (e == "txt" || e == "md" || e == "markdown") return {"text/plain", "text"};
  if (e == "csv") return {"text/csv", "text"};
  if (e == "json") return {"application/json", "text"};
  if (e == "xml") return {"application/xml", "text"};
  if (e == "htm" || e == "html") return {"text/html", "text"};
  return {"application/octet-stream", "file"};
}

// Works per decoded character, not per byte, so "résumé 1.pdf" becomes "r_sum__1.pdf". Slashes
// also become "_", so the result cannot name a subfolder when it is joined to the staging folder.
std::string sanitize_attachment_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t c = text::next_char(name, i);
    bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
                c == U'.';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// Always with a full stop: the toolkit adopts the user's locale at start, and
// printf-style formatting would then write "1,5".
std::string kilobytes(std::uint64_t size) { return fmt::format("{:.1f}", static_cast<double>(size) / 1024.0); }

// Resolves the path only, e.g. "<data dir>/chat-staging"; nothing is created here.
Result<fs::path, std::string> staging_dir() {
  auto d = paths::data_dir();
  if (!d) return err(fmt::format("app data dir: {}", d.error()));
  return *d / "chat-staging";
}

// An empty list returns an empty result without touching the disk. A list over kMaxFiles fails as
// a whole before anything is copied.
Result<std::vector<StagedAttachment>, std::string> stage_chat_attachments(const std::vector<std::string>& sources) {
  std::vector<StagedAttachment> out;
  if (sources.empty()) return out;
  if (sources.size() > kMaxFiles) return err(fmt::format("Attach at most {} files at once.", kMaxFiles));
  auto dir = staging_dir();
  if (!dir) return err(dir.error());
  // The folder's two ancestors and then the folder itself are created, outermost first.
  if (auto r = files::create_dirs(dir->parent_path().parent_path()); !r) return err(r.error().text);
  if (auto r = files::create_dirs(dir->parent_path()); !r) return err(r.error().text);
  if (auto r = files::create_dirs(*dir); !r) return err(r.error().text);
  for (std::size_t pos = 0; pos < sources.size(); ++pos) {
    const std::string& src = sources[pos];
    struct stat st {};
    // Missing sources, folders and other non-regular files are skipped silently. pos still counts
    // them, so ids and fallback names keep each file's index in the input list.
    if (has_nul(src) || ::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto fname = knowledge::file_name_of(src);
    // A name that cannot be taken or is not valid UTF-8 falls back to its position, e.g. "file_3".
    std::string name = (fname && text::is_valid_utf8(*fname)) ? sanitize_attachment_name(*fname)
                                                                : fmt::format("file_{}", pos);
    MimeKind mk = mime_for_extension(knowledge::extension_of(name));
    StagedAttachment a;
    // For the third source (pos 2) of 1536 bytes the id is "2_1536" and the copy is
    // "2_1536_report.pdf". The same position and size in a later call give the same destination,
    // which copy_file_replacing overwrites.
    a.id = fmt::format("{}_{}", pos, static_cast<std::uint64_t>(st.st_size));
    a.name = name;
    a.mime = std::string(mk.mime);
    a.kind = std::string(mk.kind);
    a.size_bytes = static_cast<std::uint64_t>(st.st_size);
    fs::path dest = *dir / fmt::format("{}_{}", a.id, name);
    // One failed copy fails the whole call; files copied before it stay in the staging folder.
    if (auto r = knowledge::copy_file_replacing(src, dest); !r)
      return err(fmt::format("Failed to copy {}: {}", name, r.error()));
    a.path = text::from_utf8_lossy(dest.native());
    out.push_back(std::move(a));
  }
  return out;
}

// Gives no result: paths that do not resolve inside the staging folder, and targets that are not
// regular files, are skipped, and a failed unlink is not reported.
void remove_staged_attachments(const std::vector<std::string>& paths) {
  auto dir = staging_dir();
  if (!dir) return;
  for (const auto& p : paths) {
    // Resolved with links followed, so neither ".." nor a link leads outside.
    auto target = knowledge::resolve_inside(*dir, p);
    if (!target) continue;
    std::error_code ec;
    if (!fs::is_regular_file(*target, ec)) continue;
    ::unlink(target->c_str());
  }
}

// An empty list gives an empty string, without the start and end markers. Paths that cannot be
// stat'd are left out.
Result<std::string, std::string> format_attachments_for_prompt(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::string();
  std::vector<std::string> pieces{"--- Attached files ---"};
  for (const auto& p : paths) {
    struct stat st {};
    if (has_nul(p) || ::stat(p.c_str(), &st) != 0) continue;
    auto fname = knowledge::file_name_of(p);
    std::string name = (fname && text::is_valid_utf8(*fname)) ? *fname : "attachment";
    auto size = static_cast<std::uint64_t>(st.st_size);
    // The extension comes from a lossy copy of the name, so a name that is not valid UTF-8, shown
    // as "attachment", still gets its real type.
    MimeKind mk = mime_for_extension(fname ? knowledge::extension_of(text::from_utf8_lossy(*fname)) : "");
    if (mk.kind == "image") {
      pieces.push_back(heading(name, mk.mime, size) +
                       "[Image attached \u2014 describe or analyze based on the user's message; vision may be "
                       "limited on this model.]");
    } else if (mk.mime.starts_with("text/") || mk.mime.find("json") != std::string_view::npos ||
               mk.mime.find("xml") != std::string_view::npos || mk.kind == "text") {
      // Only what is inlined is read: the limit plus one byte to tell a cut.
      auto r = files::read_file_bounded(p, kInlineLimit);
      // A read failure on any text file fails the whole prompt.
      if (!r) return err(r.error().text);
      std::string block = heading(name, mk.mime, size);
      block += "```\n";
      block += text::from_utf8_lossy(r->bytes);
      if (r->truncated) block += "\n\u2026(file truncated)";
      block += "\n```";
      pieces.push_back(std::move(block));
    } else {
      pieces.push_back(heading(name, mk.mime, size) + "[Binary file attached \u2014 content not inlined.]");
    }
  }
  pieces.push_back("\n--- End attachments ---");
  std::string out;
  // Pieces are joined by single line feeds: "--- Attached files ---", then each block, then the
  // end marker.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

namespace {

// Returns the staged files as a JSON array of to_json records, or the staging error text.
Outcome cmd_stage_chat_attachments(CommandCall& call) {
  auto r = stage_chat_attachments(call.texts("sourcePaths"));
  if (!r) return Outcome::error(r.error());
  json::OJson a = json::OJson::array();
  for (const auto& s : *r) a.push_back(s.to_json());
  return Outcome::json(a);
}

// Always answers null, whether or not anything was removed.
Outcome cmd_remove_staged_attachments(CommandCall& call) {
  remove_staged_attachments(call.texts("paths"));
  return Outcome::null();
}

Outcome cmd_format_attachments_for_prompt(CommandCall& call) {
  auto r = format_attachments_for_prompt(call.texts("paths"));
  if (!r) return Outcome::error(r.error());
  return Outcome::string(*r);
}

}  // namespace

// Exposes the three functions as commands under these names; their arguments are the text lists
// "sourcePaths" and "paths".
TARNEL_COMMAND("stage_chat_attachments", cmd_stage_chat_attachments);
TARNEL_COMMAND("remove_staged_attachments", cmd_remove_staged_attachments);
TARNEL_COMMAND("format_attachments_for_prompt", cmd_format_attachments_for_prompt);

}  // namespace tarnel::attachments
