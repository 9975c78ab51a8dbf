#pragma once
// Skill packs: ready-made sets of skill instructions shipped as content in a
// "skill-packs" folder (one sub-folder per pack, with a "pack.json" and its
// Markdown skill files), installed into the knowledge base's "skills" folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/knowledge.hpp"

namespace tarnel::skill_packs {

namespace fs = std::filesystem;

struct SkillPackManifest {
  std::string id;
  std::string name;
  std::string description;
};

struct SkillPackSummary {
  std::string id;
  std::string name;
  std::string description;
  std::uint64_t skill_count = 0;
  json::OJson to_json() const;
};

// The folders looked at, in order: "skill-packs" beside the executable, then
// the project's "resources/skill-packs" fixed at build time.
std::vector<fs::path> search_dirs();
// Replaces the folders looked at (tests); nullopt restores the defaults.
void set_search_dirs_for_tests(std::optional<std::vector<fs::path>> dirs);
// The first of search_dirs() that is an existing folder.
std::optional<fs::path> skill_packs_dir();

Result<SkillPackManifest, std::string> read_skill_pack_manifest(const fs::path& pack_dir);
Result<std::vector<SkillPackSummary>, std::string> list_skill_packs();
Result<std::vector<knowledge::KnowledgeFileEntry>, std::string> install_skill_pack(std::string_view pack_id);

}  // namespace tarnel::skill_packs
