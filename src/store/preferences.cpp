/*
 * Adds user notes to the preferences file and builds the single text given to agents as context.
 * Both start with ensure_knowledge_root, so the folders and seed files exist before anything is
 * read or appended. The bundle puts INDEX.md first, then the preferences, then the manifest's
 * entries grouped by category, with text files inlined up to kBundleFileLimit bytes each.
 */
#include "store/preferences.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "store/knowledge.hpp"

namespace tarnel::preferences {

namespace fs = std::filesystem;

namespace {

// Placed after the index and preferences sections to separate them from what follows.
constexpr std::string_view kSeparator = "\n\n---\n\n";

// Length of `s` without a character cut short at its end.
std::size_t whole_chars_prefix(std::string_view s) {
  std::size_t i = s.size();
  int back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++back;
  if (i == 0) return s.size();
  auto lead = static_cast<unsigned char>(s[i - 1]);
  // The lead byte sets the expected length: 1110xxxx needs 3 bytes. Example: a 3-byte lead
  // followed by one continuation byte at the end gives 2 < 3, so the cut falls before the lead. An
  // invalid lead counts as 1 and is left for the UTF-8 check.
  std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
  return s.size() - (i - 1) < need ? i - 1 : s.size();
}

// The beginning of a file as text: at most kBundleFileLimit bytes, cut on a
// character boundary. Errors: the I/O error text, or the invalid UTF-8 text.
Result<std::string, std::string> read_text_bounded(const fs::path& p) {
  auto r = files::read_file_bounded(p, kBundleFileLimit);
  if (!r) return err(r.error().text);
  std::string bytes = std::move(r->bytes);
  // Only a truncated read is trimmed; a file that ends mid-character without truncation still
  // fails the UTF-8 check.
  if (r->truncated) bytes.resize(whole_chars_prefix(bytes));
  if (!text::is_valid_utf8(bytes)) return err(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// Any stat failure counts as absent, and that bundle section is then skipped.
bool stat_ok(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Status append_user_preference(std::string_view note, const std::optional<std::string>& source) {
  auto root = knowledge::ensure_knowledge_root();
  if (!root) return err(root.error());
  std::string src = source.value_or("user");
  // The source defaults to "user"; each note becomes a heading with Unix seconds and the source,
  // followed by the note.
  std::string section = fmt::format("\n### {} ({})\n\n{}\n", clock::now_unix_secs(), src, note);
  fs::path p = *root / "preferences" / std::string(knowledge::kPreferencesFile);
  if (auto r = files::append_once(p, section); !r) return err(r.error().text);
  // The note is appended before the log line, so a failed log still leaves the note in place.
  return knowledge::append_index_log(*root, fmt::format("Preference note added ({})", src));
}

Result<std::string, std::string> get_agent_context_bundle() {
  auto root = knowledge::ensure_knowledge_root();
  if (!root) return err(root.error());
  std::string out = "# Tarnel agent context bundle\n\n";
  fs::path index = *root / std::string(knowledge::kIndexFile);
  if (stat_ok(index)) {
    auto t = read_text_bounded(index);
    if (!t) return err(t.error());
    out += *t;
    out += kSeparator;
  }
  fs::path prefs = *root / "preferences" / std::string(knowledge::kPreferencesFile);
  if (stat_ok(prefs)) {
    auto t = read_text_bounded(prefs);
    if (!t) return err(t.error());
    out += "## User preferences\n\n";
    out += *t;
    out += kSeparator;
  }
  auto m = knowledge::load_knowledge_manifest(*root);
  if (!m) return err(m.error());
  // Categories follow kCategories order, and entries keep manifest order within each. A heading
  // appears only for categories with entries, even if every entry in it is then skipped.
  for (auto category : knowledge::kCategories) {
    bool any = false;
    for (const auto& e : m->files) {
      if (e.category != category) continue;
      if (!any) {
        out += fmt::format("## Category: {}\n\n", category);
        any = true;
      }
      // The extension is stored lower-case, so "NOTES.MD" is inlined too.
      if (e.extension == "md" || e.extension == "txt") {
        // Only files inside the knowledge folder reach the model.
        auto p = knowledge::resolve_inside(*root, e.path);
        if (!p) continue;
        auto t = read_text_bounded(*p);
        // A file that fails to read or is not UTF-8 is left out rather than failing the bundle.
        if (!t) continue;
        out += fmt::format("### {}\n\n{}\n\n", e.name, *t);
      } else {
        out += fmt::format("- {} ({} bytes)\n", e.name, e.size_bytes);
      }
    }
  }
  return out;
}

namespace {

Outcome cmd_append_user_preference(CommandCall& call) {
  auto r = append_user_preference(call.text("note"), call.opt_text("source"));
  if (!r) return Outcome::error(r.error());
  return Outcome::null();
}

Outcome cmd_get_agent_context_bundle(CommandCall&) {
  auto r = get_agent_context_bundle();
  if (!r) return Outcome::error(r.error());
  return Outcome::string(*r);
}

}  // namespace

// Registers both command names with their handlers.
TARNEL_COMMAND("append_user_preference", cmd_append_user_preference);
TARNEL_COMMAND("get_agent_context_bundle", cmd_get_agent_context_bundle);

}  // namespace tarnel::preferences
