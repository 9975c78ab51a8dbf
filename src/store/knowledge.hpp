#pragma once
// The knowledge base: a folder of skills, agent briefs, preferences and
// reference files inside the data folder, the manifest of the files imported
// through the application ("manifest.json"), the read-me that doubles as an
// activity log ("INDEX.md") and the file-name rule of its copies.
//
// Nothing is kept in memory: every operation re-creates missing folders and
// seed files, reads what it needs and rewrites whole files. Commands act only
// on paths that resolve inside the knowledge folder, whatever the manifest says.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::knowledge {

namespace fs = std::filesystem;

// The categories, in the order the context bundle lists them.
inline constexpr std::array<std::string_view, 4> kCategories = {"skills", "agents", "preferences", "uploads"};
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kIndexFile = "INDEX.md";
inline constexpr std::string_view kPreferencesFile = "user-preferences.md";

extern const std::string_view kIndexSeed;
extern const std::string_view kPreferencesSeed;

// At most this many bytes of a knowledge file are read for the knowledge panel.
inline constexpr std::size_t kReadLimit = 16u << 20;
// A manifest larger than this is refused rather than read.
inline constexpr std::size_t kManifestLimit = 64u << 20;

struct KnowledgeFileEntry {
  std::string id;
  std::string name;
  std::string category;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string updated_at;
  std::string extension;

  json::OJson to_json() const;
};

struct KnowledgeManifest {
  std::uint32_t version = 1;
  std::vector<KnowledgeFileEntry> files;
};

bool is_category(std::string_view s);

// Alphanumeric characters (any script), "-", "." and "_" stay; every other
// character becomes one "_".
std::string sanitize_knowledge_name(std::string_view name);
// SipHash-1-3 with zero keys over the bytes followed by 0xFF.
std::uint64_t hash_path_text(std::string_view s);
// "{category}-{hash in lower-case hex, no leading zeros}".
std::string knowledge_id(std::string_view category, std::string_view path_text);
// Text after the last dot of a file name (none for ".profile"), lower-cased.
std::string extension_of(std::string_view file_name);
// The last named component of a path ("a/b/" gives "b"; "..", "/" and "" give none).
std::optional<std::string> file_name_of(std::string_view path);

// The knowledge folder inside the data folder (not created).
Result<fs::path, std::string> knowledge_root_path();
// Creates the folders and seed files that are missing; yields the root.
Result<fs::path, std::string> ensure_knowledge_root();
Result<KnowledgeManifest, std::string> load_knowledge_manifest(const fs::path& root);
Status save_knowledge_manifest(const fs::path& root, const KnowledgeManifest& manifest);
// Makes the entry for a file already copied into the knowledge folder, puts it
// at the end of the manifest (replacing an entry with the same path) and
// returns it.
KnowledgeFileEntry upsert_knowledge_entry(KnowledgeManifest& manifest, std::string_view category, const fs::path& copy);
// Appends "\n- **{now}**: {message}\n" to INDEX.md.
Status append_index_log(const fs::path& root, std::string_view message);

// The file an entry's path names, when it resolves (links followed) to a
// place strictly inside the root; nullopt otherwise.
std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view path_text);

// Copies a regular file to `dest` through a temporary file renamed over it,
// so a link at `dest` is replaced rather than written through and copying a
// file onto itself keeps its content. Error: the I/O error text.
Status copy_file_replacing(const fs::path& source, const fs::path& dest);

// Command bodies (plain message texts on failure).
Result<std::vector<KnowledgeFileEntry>, std::string> list_knowledge_files(const std::optional<std::string>& category);
Result<std::string, std::string> read_knowledge_file(std::string_view id);
Status delete_knowledge_file(std::string_view id);
Result<std::vector<KnowledgeFileEntry>, std::string> import_knowledge_files(const std::vector<std::string>& sources,
                                                                            std::string_view category);

json::OJson entries_json(const std::vector<KnowledgeFileEntry>& entries);

}  // namespace tarnel::knowledge
