/*
 * Tests list_skill_packs and install_skill_pack against pack folders built in a temporary
 * directory. The fixture points the search list at a missing folder and then at the packs folder,
 * and resets it in its destructor, so pack lookup must pass over folders that do not exist. The
 * pack helper writes a pack.json, unless given an empty one, plus a one-line Markdown file per
 * name. Installs go through the knowledge store, so they are checked against the manifest entries
 * and INDEX.md log lines that import uses.
 */
#include <fmt/format.h>

#include "fixture.hpp"
#include "store/knowledge.hpp"
#include "store/skill_packs.hpp"

using namespace tarnel;
using namespace tarnel::testing;
namespace kb = tarnel::knowledge;
namespace sp = tarnel::skill_packs;

namespace {

class SkillPacks : public StoreFixture {
 protected:
  SkillPacks() { sp::set_search_dirs_for_tests(std::vector<fs::path>{packs.path() / "missing", packs.path() / "packs"}); }
  ~SkillPacks() override { sp::set_search_dirs_for_tests(std::nullopt); }

  // An empty pack_json writes no pack.json, which produces a folder that is not a pack.
  void pack(const std::string& folder, const std::string& pack_json, std::vector<std::string> files = {}) {
    fs::path d = packs.path() / "packs" / folder;
    fs::create_directories(d);
    if (!pack_json.empty()) write_text(d / "pack.json", pack_json);
    for (auto& f : files) write_text(d / f, "# " + f + "\n");
  }
  // The extra field checks that unknown pack.json keys are ignored and never echoed back.
  static std::string manifest(const std::string& id, const std::string& name) {
    return Json{{"id", id}, {"name", name}, {"description", "About " + name}, {"extra", 1}}.dump();
  }

  TempDir packs;
};

}  // namespace

// Only folders with a valid pack.json that has a description are listed; loose files, bad JSON and
// the symlinked copy of alpha are not. skillCount counts entries ending in lower-case ".md",
// folders and the bare ".md" included, so alpha has 3 and B.MD is not counted.
TEST_F(SkillPacks, ListingRules) {
  pack("alpha", manifest("alpha", "Alpha"), {"a.md", "B.MD", "notes.txt", ".md"});
  fs::create_directories(packs.path() / "packs/alpha/c.md");  // a folder counts too
  pack("beta", manifest("beta", "beta"));
  pack("zed", manifest("zed", "Zed"));
  pack("twin1", manifest("twin1", "Twin"));
  pack("twin2", manifest("twin2", "Twin"));
  pack("nojson", "", {"x.md"});
  pack("nodesc", R"({"id":"nodesc","name":"No description"})");
  pack("broken", "{not json");
  fs::create_directory_symlink(packs.path() / "packs/alpha", packs.path() / "packs/linked");
  write_text(packs.path() / "packs/loose.md", "not a pack");

  Json got = ok("list_skill_packs");
  // Byte order of names (upper case first), equal names in folder-listing order.
  std::vector<std::string> twins;
  // Packs with equal names keep directory-listing order, so the test reads that order instead of
  // assuming one.
  for (auto& e : fs::directory_iterator(packs.path() / "packs"))
    if (e.path().filename().string().starts_with("twin")) twins.push_back(e.path().filename().string());
  // Sorting compares name bytes: "Alpha" < "Twin" < "Zed" < "beta".
  std::vector<std::string> want_ids = {"alpha", twins[0], twins[1], "zed", "beta"};
  std::vector<std::string> ids;
  for (auto& s : got) ids.push_back(s["id"]);
  EXPECT_EQ(ids, want_ids);
  std::string text = h.call("list_skill_packs").text;
  // The raw reply shows key order, the camelCase skillCount, and that the extra field was dropped.
  EXPECT_TRUE(text.starts_with(R"([{"id":"alpha","name":"Alpha","description":"About Alpha","skillCount":3},)")) << text;
  EXPECT_EQ(got[4]["skillCount"], 0);
}

// Ids that are empty or contain "..", either slash or a NUL are refused before lookup. When no
// search folder exists, both commands report that packs are not bundled.
TEST_F(SkillPacks, RefusedIdsAndMissingFolders) {
  sp::set_search_dirs_for_tests(std::vector<fs::path>{packs.path() / "nowhere"});
  // Bad ids are refused before any folder is consulted.
  for (std::string id : {std::string(""), std::string(".."), std::string("x..y"), std::string("a/b"),
                         std::string("a\\b"), std::string("/"), std::string("\\"), std::string("ok\0id", 5)})
    EXPECT_EQ(fails("install_skill_pack", {{"packId", id}}), "Invalid skill pack id.") << id;
  EXPECT_EQ(fails("install_skill_pack", {{"packId", "alpha"}}), "Skill packs not bundled.");
  EXPECT_EQ(fails("list_skill_packs"), "Skill packs not bundled.");

  sp::set_search_dirs_for_tests(std::vector<fs::path>{packs.path() / "packs"});
  pack("nojson", "", {"x.md"});
  pack("nodesc", R"({"id":"nodesc","name":"No description"})");
  EXPECT_EQ(fails("install_skill_pack", {{"packId", "ghost"}}), "Skill pack not found: ghost");
  // Errors from reading pack.json carry the file name and the OS text, or the parse position when
  // the JSON is incomplete. None of them writes a manifest.
  EXPECT_EQ(fails("install_skill_pack", {{"packId", "nojson"}}), "pack.json: No such file or directory (os error 2)");
  EXPECT_EQ(fails("install_skill_pack", {{"packId", "nodesc"}}),
            "Invalid pack.json: missing field `description` at line 1 column 39");
  EXPECT_FALSE(fs::exists(root() / "manifest.json"));
}

// Installs copy regular files ending in lower-case ".md" into skills under sanitised names. B.MD,
// pack.md.txt and the c.md folder are skipped. A second install replaces the entries with new
// stamps and logs again, giving one line per install.
TEST_F(SkillPacks, InstallCopiesLowerCaseMarkdownFiles) {
  pack("alpha", manifest("alpha", "Alpha"), {"a.md", "B.MD", "Daily Standup.md", "pack.md.txt"});
  fs::create_directories(packs.path() / "packs/alpha/c.md");
  Json first = ok("install_skill_pack", {{"packId", "alpha"}});
  std::set<std::string> names;
  for (auto& e : first) {
    names.insert(e["name"]);
    fs::path copy = root() / "skills" / e["name"].get<std::string>();
    EXPECT_EQ(e["category"], "skills");
    EXPECT_EQ(e["path"], copy.string());
    EXPECT_EQ(e["id"], kb::knowledge_id("skills", copy.string()));
    EXPECT_EQ(e["extension"], "md");
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.md", "Daily_Standup.md"}));
  EXPECT_EQ(read_text(root() / "skills/Daily_Standup.md"), "# Daily Standup.md\n");

  clock::set_for_tests([] { return kNow + 1; });
  Json second = ok("install_skill_pack", {{"packId", "alpha"}});
  Json listed = ok("list_knowledge_files", {{"category", "skills"}});
  EXPECT_EQ(listed, second);  // one entry per file, replaced with a new stamp
  EXPECT_EQ(listed[0]["updated_at"], std::to_string(kNow + 1));
  std::string index = read_text(root() / "INDEX.md");
  EXPECT_TRUE(index.ends_with(fmt::format("\n- **{}**: Installed skill pack `Alpha` (2 skills)\n"
                                          "\n- **{}**: Installed skill pack `Alpha` (2 skills)\n",
                                          kNow, kNow + 1)));
}

// Runs against the packs shipped with the tool: each one must have a description and at least one
// skill, and installing it must return as many entries as the listing counted.
TEST(BundledSkillPacks, ListedAndInstallableThroughTheTool) {
  TempHome home;
  auto r = invoke_tool("list_skill_packs");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Json packs = Json::parse(r.out);
  ASSERT_GE(packs.size(), 2u);
  for (auto& p : packs) {
    EXPECT_FALSE(p["description"].get<std::string>().empty());
    EXPECT_GT(p["skillCount"].get<int>(), 0);
    auto inst = invoke_tool("install_skill_pack", Json{{"packId", p["id"]}}.dump());
    ASSERT_EQ(inst.exit_code, 0) << p["id"] << inst.out;
    EXPECT_EQ(Json::parse(inst.out).size(), p["skillCount"].get<std::size_t>()) << p["id"];
  }
}
