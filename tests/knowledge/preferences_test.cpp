/*
 * Tests get_agent_context_bundle and append_user_preference on a StoreFixture store. A bundle is a
 * header, then INDEX.md, a separator, the preferences file under its own heading, another
 * separator, and then one section per category that has files. Preference notes are appended to
 * the preferences file and logged in INDEX.md, so the expected text is rebuilt from the seeds plus
 * the same additions. The mixed test edits files and the manifest behind the commands' back to
 * show which entries are inlined, which are listed by size, and which are left out.
 */
#include <fmt/format.h>

#include "fixture.hpp"
#include "store/knowledge.hpp"
#include "store/preferences.hpp"

using namespace tarnel;
using namespace tarnel::testing;
namespace kb = tarnel::knowledge;

namespace {

// Separator placed after the index and after the preferences in every bundle.
const std::string kSep = "\n\n---\n\n";
std::string log_line(const std::string& msg) { return fmt::format("\n- **{}**: {}\n", kNow, msg); }

class Bundle : public StoreFixture {
 protected:
  std::string bundle() { return ok("get_agent_context_bundle").get<std::string>(); }
  Json import(std::vector<std::string> paths, const std::string& category) {
    return ok("import_knowledge_files", {{"sourcePaths", paths}, {"category", category}});
  }
};

}  // namespace

// With nothing imported there are no category sections, only the two seeded files.
TEST_F(Bundle, FreshRoot) {
  EXPECT_EQ(bundle(), "# Tarnel agent context bundle\n\n" + std::string(kb::kIndexSeed) + kSep + "## User preferences\n\n" +
                          std::string(kb::kPreferencesSeed) + kSep);
  // A read-me removed by hand is seeded again before the bundle is built.
  fs::remove(root() / "INDEX.md");
  EXPECT_NE(bundle().find(std::string(kb::kIndexSeed)), std::string::npos);
}

// Each note becomes "\n### <time> (<source>)\n\n<note>\n", and the note text is not trimmed.
// Source defaults to "user" when absent or null, while an empty string is kept as "()". Each
// append also logs one INDEX.md line.
TEST_F(Bundle, PreferenceNotes) {
  struct Case {
    Json args;
    std::string section, log;
  } cases[] = {
      {{{"note", "Prefers short answers."}}, "\n### 1700000000 (user)\n\nPrefers short answers.\n", "Preference note added (user)"},
      {{{"note", "two\nlines "}, {"source", nullptr}}, "\n### 1700000000 (user)\n\ntwo\nlines \n", "Preference note added (user)"},
      {{{"note", "model: x"}, {"source", "settings"}}, "\n### 1700000000 (settings)\n\nmodel: x\n", "Preference note added (settings)"},
      {{{"note", ""}, {"source", ""}}, "\n### 1700000000 ()\n\n\n", "Preference note added ()"},
  };
  std::string prefs(kb::kPreferencesSeed), index(kb::kIndexSeed);
  for (auto& c : cases) {
    EXPECT_EQ(ok("append_user_preference", c.args), Json());
    prefs += c.section;
    index += log_line(c.log);
    EXPECT_EQ(read_text(root() / "preferences/user-preferences.md"), prefs);
    EXPECT_EQ(read_text(root() / "INDEX.md"), index);
  }
  EXPECT_EQ(bundle(), "# Tarnel agent context bundle\n\n" + index + kSep + "## User preferences\n\n" + prefs + kSep);
}

// Importing user-preferences.md into preferences replaces the preferences file itself. The later
// note is therefore appended to "my own prefs", and the file shows up both as the preferences part
// and in its category.
TEST_F(Bundle, MixedFixture) {
  import({src("a.md", "alpha").string(), src("NOTES.TXT", "notes").string()}, "skills");
  import({src("data.json", "{\"k\":1}").string()}, "agents");
  import({src("user-preferences.md", "my own prefs").string()}, "preferences");
  import({src("gone.md", "gone").string(), src("bad.md", "bad \xFF").string(), src("pic.png", "PNG").string()},
         "uploads");
  // Changed or removed behind the manifest's back.
  write_text(root() / "agents/data.json", "much longer than seven bytes");
  fs::remove(root() / "uploads/gone.md");
  // A hand-added entry in no known category.
  auto m = kb::load_knowledge_manifest(root());
  ASSERT_TRUE(m);
  fs::path misc = src("misc.md", "misc");
  // Bypasses the commands to add an entry in a category the bundle does not know; the expected
  // output shows it left out.
  m->files.push_back({"misc-1", "misc.md", "misc", misc.string(), 4, "1", "md"});
  ASSERT_TRUE(kb::save_knowledge_manifest(root(), *m));
  ok("append_user_preference", {{"note", "dark theme"}});

  std::string index = std::string(kb::kIndexSeed) + log_line("Imported 2 file(s) to `skills/`") +
                      log_line("Imported 1 file(s) to `agents/`") + log_line("Imported 1 file(s) to `preferences/`") +
                      log_line("Imported 3 file(s) to `uploads/`") + log_line("Preference note added (user)");
  std::string prefs = "my own prefs\n### 1700000000 (user)\n\ndark theme\n";
  // Categories appear in fixed order. .md and .txt files are inlined under "### name", and other
  // files are listed with the size stored in the manifest, not the size on disk. Entries whose
  // file is missing or not valid UTF-8 are dropped.
  EXPECT_EQ(bundle(), "# Tarnel agent context bundle\n\n" + index + kSep +  //
                          "## User preferences\n\n" + prefs + kSep +         //
                          "## Category: skills\n\n"
                          "### a.md\n\nalpha\n\n"
                          "### NOTES.TXT\n\nnotes\n\n"
                          "## Category: agents\n\n"
                          "- data.json (7 bytes)\n"
                          "## Category: preferences\n\n"
                          "### user-preferences.md\n\n" +
                          prefs +
                          "\n\n"
                          "## Category: uploads\n\n"
                          "- pic.png (3 bytes)\n");
}

// Each file is read up to kBundleFileLimit bytes and cut back to a whole UTF-8 character. With
// lim-1 'x' bytes followed by a two-byte character, only the lim-1 bytes remain. A file of exactly
// lim bytes is kept whole.
TEST_F(Bundle, EachFileIsReadUpToItsLimit) {
  const std::size_t lim = preferences::kBundleFileLimit;
  // A two-byte character straddles the limit: the text stops before it.
  std::string big = std::string(lim - 1, 'x') + "\xC3\xA9" + "tail";
  std::string exact(lim, 'y');
  import({src("big.md", big).string(), src("exact.txt", exact).string()}, "uploads");
  std::string b = bundle();
  EXPECT_NE(b.find("### big.md\n\n" + std::string(lim - 1, 'x') + "\n\n### exact.txt\n\n" + exact + "\n\n"),
            std::string::npos);
  EXPECT_EQ(b.find("tail"), std::string::npos);

  // A read-me that cannot be read as text fails the bundle.
  write_text(root() / "INDEX.md", "\xFF");
  EXPECT_EQ(fails("get_agent_context_bundle"), "stream did not contain valid UTF-8");
}
