/*
 * Tests the knowledge store through the real command dispatcher: seeding a fresh folder,
 * importing, listing, reading and deleting files, plus the name, extension and id rules. Each test
 * runs in the StoreFixture's temporary home with the clock pinned to kNow, so every INDEX.md log
 * line and every updated_at stamp can be predicted exactly. Commands are called by name through ok
 * and fails, which also assert success or failure. The Knowledge subclass adds an import helper
 * and id_for, which rebuilds the id a copy should get. Several tests change the manifest or the
 * folder directly, behind the commands' back, to check how the store handles tampered, broken or
 * unreadable state.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "store/knowledge.hpp"

using namespace tarnel;
using namespace tarnel::testing;
namespace kb = tarnel::knowledge;

namespace {

// Expected bytes of INDEX.md in a fresh root. Every command that logs appends a log_line after
// this text, so expected index contents are built as kIndex followed by log_line calls.
const char* kIndex =
    "# Tarnel knowledge base\n\n"
    "Upload skills, agent briefs, and reference files so models stay customized.\n\n"
    "| Folder | Purpose |\n"
    "|--------|---------|\n"
    "| `skills/` | Reusable skill instructions (`.md`, `.txt`) |\n"
    "| `agents/` | Agent personas and knowledge |\n"
    "| `preferences/` | Auto-updated user preferences |\n"
    "| `uploads/` | General reference files |\n\n";
// Expected bytes of the seeded preferences file, non-ASCII characters included; it must match the
// seed exactly, not just in meaning.
const char* kPrefs =
    "# Tarnel user preferences\n\n"
    "Agents read and update this file to remember how you like to work.\n\n"
    "## Notes\n\n"
    "- Add preferences by using Settings \xE2\x86\x92 Knowledge, or let Tarnel learn from your chats.\n\n";

// Uses lstat, so a symlink reports its own mode rather than its target's. Masking with 07777 keeps
// the permission, setuid, setgid and sticky bits, so 0600 and 0700 compare directly. The
// zero-initialised stat makes a failed call give 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// One INDEX.md log entry as the store writes it, e.g. "\n- **1700000000**: Removed `Guide.md`\n"
// with the pinned clock.
std::string log_line(const std::string& msg) { return fmt::format("\n- **{}**: {}\n", kNow, msg); }

class Knowledge : public StoreFixture {
 protected:
  // Returns the array of manifest entries that the import reports, in source order.
  Json import(std::vector<std::string> paths, const std::string& category) {
    return ok("import_knowledge_files", {{"sourcePaths", paths}, {"category", category}});
  }
  // The id is derived from the category and the full path of the copy, so a test can predict it
  // without reading the manifest.
  std::string id_for(const std::string& category, const fs::path& copy) { return kb::knowledge_id(category, copy.string()); }
};

}  // namespace

// Pins the path hash against fixed outputs, the empty input included. Ids print the hash in hex
// with no zero padding, so a hash with a leading zero nibble gives a 15-digit id. The 8-byte
// versus 7-byte pair checks that input filling a whole block hashes differently from input one
// byte short of it.
TEST(KnowledgeRules, IdHashMatchesReferenceVectors) {
  EXPECT_EQ(fmt::format("{:x}", kb::hash_path_text("")), "30406ea523c53def");
  EXPECT_EQ(fmt::format("{:x}", kb::hash_path_text("a")), "719b50b9a4f0e9f3");
  // No leading zeros: 15 digits.
  EXPECT_EQ(kb::knowledge_id("uploads", "R\xC3\xA9sum\xC3\xA9_2024.md"), "uploads-8feae3b5d335d9f");
  // Eight bytes and more (whole message blocks).
  EXPECT_NE(kb::hash_path_text("12345678"), kb::hash_path_text("1234567"));
}

// Spaces, parentheses, '+' and tab each become '_'. Letters, digits, '.', '-' and '_' are kept,
// non-ASCII letters and number-like characters included. A multi-byte emoji counts as one
// character and gives one '_'. The extension is the lower-cased text after the last dot. It is
// empty for a name whose only dot leads, such as ".profile". Lower-casing follows full Unicode, so
// one character can become two code points.
TEST(KnowledgeRules, NameSanitiserAndExtension) {
  struct Case {
    const char* in;
    const char* name;
    const char* ext;
  } cases[] = {
      {"My notes (old).md", "My_notes__old_.md", "md"},
      {"REPORT.TXT", "REPORT.TXT", "txt"},
      {".profile", ".profile", ""},
      {"R\xC3\xA9sum\xC3\xA9 2024.md", "R\xC3\xA9sum\xC3\xA9_2024.md", "md"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE2\x85\xA0\xC2\xBD.TXT", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE2\x85\xA0\xC2\xBD.TXT", "txt"},  // CJK, Roman numeral, ½
      {"a\xF0\x9F\x98\x80 b+c.tar.GZ", "a__b_c.tar.GZ", "gz"},  // emoji is one character, one "_"
      {"tab\there-_.x", "tab_here-_.x", "x"},
      {"ARCHIVE.\xC4\xB0", "ARCHIVE.\xC4\xB0", "i\xCC\x87"},  // full Unicode lower-casing
  };
  // extension_of is applied to the sanitised name, so each row checks the two functions as the
  // import chains them.
  for (const auto& c : cases) {
    EXPECT_EQ(kb::sanitize_knowledge_name(c.in), c.name) << c.in;
    EXPECT_EQ(kb::extension_of(c.name), c.ext) << c.in;
  }
}

// get_knowledge_root alone creates the root. It seeds the two files with mode 0600, makes the four
// category folders with 0700, and sets the data folder to 0700. No manifest is written until an
// import happens. The fixed sizes 342 and 194 catch any edit to the seeds that the byte
// comparisons below would also reject.
TEST_F(Knowledge, FreshFolderByteForByte) {
  EXPECT_EQ(std::string(kb::kIndexSeed).size(), 342u);
  EXPECT_EQ(std::string(kb::kPreferencesSeed).size(), 194u);
  Json r = ok("get_knowledge_root");
  EXPECT_EQ(r, root().string());
  EXPECT_EQ(read_text(root() / "INDEX.md"), kIndex);
  EXPECT_EQ(read_text(root() / "preferences/user-preferences.md"), kPrefs);
  std::vector<std::string> found;
  // The recursive listing includes both folders and files, each with its mode. Sorting follows
  // because iteration order is unspecified.
  for (auto& e : fs::recursive_directory_iterator(root()))
    found.push_back(fmt::format("{} {:o}", fs::relative(e.path(), root()).string(), mode_of(e.path())));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"INDEX.md 600", "agents 700", "preferences 700",
                                             "preferences/user-preferences.md 600", "skills 700", "uploads 700"}));
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(ok("list_knowledge_files"), Json::array());
  EXPECT_FALSE(fs::exists(root() / "manifest.json"));
}

// Seeding only creates files that are missing: the edited preferences file survives, and the
// removed INDEX.md is restored. An import of zero sources still logs a line.
TEST_F(Knowledge, ExistingSeedsAreKeptAndMissingOnesComeBack) {
  ok("get_knowledge_root");
  write_text(root() / "preferences/user-preferences.md", "mine\n");
  fs::remove(root() / "INDEX.md");
  import({}, "uploads");
  EXPECT_EQ(read_text(root() / "preferences/user-preferences.md"), "mine\n");
  EXPECT_EQ(read_text(root() / "INDEX.md"), std::string(kIndex) + log_line("Imported 0 file(s) to `uploads/`"));
}

// Import accepts a category only when it is exactly one of the four lower-case folder names.
// "Skills" and "" both fall back to uploads. size_bytes is 11 for "content of " plus the source
// name's length, e.g. "brief.md" gives 19.
TEST_F(Knowledge, ImportTable) {
  struct Case {
    std::string source;    // file name of the source
    std::string category;  // as sent
    std::string stored;    // file name of the copy
    std::string folder;    // category used
    std::string ext;
  } cases[] = {
      {"My notes (old).md", "skills", "My_notes__old_.md", "skills", "md"},
      {"REPORT.TXT", "agents", "REPORT.TXT", "agents", "txt"},
      {".profile", "preferences", ".profile", "preferences", ""},
      {"brief.md", "Skills", "brief.md", "uploads", "md"},
      {"data.json", "", "data.json", "uploads", "json"},
  };
  std::string expected_log = kIndex;
  for (const auto& c : cases) {
    fs::path s = src(c.source, "content of " + c.source);
    Json got = import({s.string()}, c.category);
    ASSERT_EQ(got.size(), 1u) << c.source;
    fs::path copy = root() / c.folder / c.stored;
    // updated_at is the pinned clock as a decimal string, not a number.
    Json want = {{"id", id_for(c.folder, copy)}, {"name", c.stored},        {"category", c.folder},
                 {"path", copy.string()},        {"size_bytes", 11 + c.source.size()},
                 {"updated_at", std::to_string(kNow)}, {"extension", c.ext}};
    EXPECT_EQ(got[0], want) << c.source;
    EXPECT_EQ(read_text(copy), "content of " + c.source);
    EXPECT_EQ(mode_of(copy), 0600u);
    expected_log += log_line(fmt::format("Imported 1 file(s) to `{}/`", c.folder));
  }
  EXPECT_EQ(read_text(root() / "INDEX.md"), expected_log);

  // The manifest on disk: pretty-printed, keys in declared order, no final line feed.
  std::string manifest = read_text(root() / "manifest.json");
  // The manifest starts with version 1, uses two-space indentation, and begins with the first
  // import, the skills entry.
  EXPECT_TRUE(manifest.starts_with("{\n  \"version\": 1,\n  \"files\": [\n    {\n      \"id\": \"skills-"));
  EXPECT_TRUE(manifest.ends_with("\n    }\n  ]\n}"));
  EXPECT_EQ(mode_of(root() / "manifest.json"), 0600u);

  // Listing by category: manifest order, exact byte match.
  auto names = [&](const Json& args) {
    std::vector<std::string> out;
    for (auto& e : ok("list_knowledge_files", args)) out.push_back(e["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(Json::object()), (V{"My_notes__old_.md", "REPORT.TXT", ".profile", "brief.md", "data.json"}));
  // A null category means no filter. Listing filters by exact match, so "Skills" and "" find
  // nothing, even though import mapped those values to uploads.
  EXPECT_EQ(names({{"category", nullptr}}), names(Json::object()));
  EXPECT_EQ(names({{"category", "uploads"}}), (V{"brief.md", "data.json"}));
  EXPECT_EQ(names({{"category", "Skills"}}), V{});
  EXPECT_EQ(names({{"category", ""}}), V{});
}

// Copies go through a temporary file beside the copy: a source whose name is
// as long as a file name can be is still imported (and staged).
TEST_F(Knowledge, LongestFileNamesAreCopied) {
  // 252 characters plus ".md" make 255 bytes, the longest single name common file systems allow.
  std::string name = std::string(252, 'n') + ".md";
  fs::path s = src(name, "long");
  Json got = import({s.string()}, "agents");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["name"], name);
  EXPECT_EQ(read_text(root() / "agents" / name), "long");
  std::string staged_name = std::string(245, 's') + ".txt";  // "0_4_" before it fills the 255 bytes
  // stage_chat_attachments copies into the staging folder under a prefixed name and reports the
  // copy's path.
  Json staged = ok("stage_chat_attachments", {{"sourcePaths", {src(staged_name, "long").string()}}});
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(read_text(staged[0]["path"].get<std::string>()), "long");
}

// The id depends only on category and copy path, so re-importing the same name keeps the id. The
// old entry is removed and the new one appended, which moves it to the end with the later stamp.
TEST_F(Knowledge, ReimportReplacesEntryAndKeepsOneCopy) {
  fs::path a = src("a/notes.md", "first");
  fs::path b = src("b/notes.md", "second");
  fs::path other = src("other.md", "other");
  Json one = import({a.string(), other.string()}, "skills");
  write_text(a, "first, edited");
  clock::set_for_tests([] { return kNow + 5; });
  Json two = import({a.string()}, "skills");
  EXPECT_EQ(two[0]["id"], one[0]["id"]);
  EXPECT_EQ(two[0]["updated_at"], std::to_string(kNow + 5));
  Json listed = ok("list_knowledge_files");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "other.md");  // the replaced entry moved to the end
  EXPECT_EQ(listed[1], two[0]);

  // Two sources with one name in one call: both returned, one entry kept.
  Json both = import({a.string(), b.string()}, "skills");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["id"], both[1]["id"]);
  EXPECT_EQ(ok("list_knowledge_files").size(), 2u);
  EXPECT_EQ(read_text(root() / "skills/notes.md"), "second");
}

TEST_F(Knowledge, MissingSourcesAreSkippedAndFolderSourceFails) {
  // A missing source and a path with an embedded NUL are skipped without an error. The manifest is
  // still written, and the log records zero files.
  EXPECT_EQ(import({(sources.path() / "nope.md").string(), std::string("bad\0path", 8)}, "agents"), Json::array());
  EXPECT_TRUE(fs::exists(root() / "manifest.json"));
  EXPECT_EQ(read_text(root() / "INDEX.md"), std::string(kIndex) + log_line("Imported 0 file(s) to `agents/`"));

  fs::path good = src("good.md", "good");
  fs::create_directories(sources.path() / "folder.md");
  // A folder source stops the whole call with the OS error text. Copies already made stay on disk,
  // but the manifest is not saved, so nothing is listed.
  std::string e = fails("import_knowledge_files",
                        {{"sourcePaths", {good.string(), (sources.path() / "folder.md").string()}}, {"category", "agents"}});
  EXPECT_EQ(e, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(root() / "agents/good.md"));  // the earlier copy stays...
  EXPECT_EQ(ok("list_knowledge_files").size(), 0u);    // ...but is not listed

  // A named pipe is refused instead of blocking the copy.
  fs::path fifo = sources.path() / "pipe.md";
  // A FIFO is rejected by file type before any read, which would otherwise wait for a writer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  e = fails("import_knowledge_files", {{"sourcePaths", {fifo.string()}}, {"category", "agents"}});
  EXPECT_EQ(e, "not a regular file: " + fifo.string());
}

// When the source already is the destination, the copy must not truncate it. Size and readback
// both show the original eight bytes.
TEST_F(Knowledge, ImportingAFileOntoItselfKeepsIt) {
  ok("get_knowledge_root");
  fs::path inside = root() / "uploads/keep.md";
  write_text(inside, "precious");
  Json got = import({inside.string()}, "uploads");
  EXPECT_EQ(read_text(inside), "precious");
  EXPECT_EQ(got[0]["size_bytes"], 8);
  EXPECT_EQ(ok("read_knowledge_file", {{"id", got[0]["id"]}}), "precious");
}

// Unknown ids fail with the id in the message. Reads must be valid UTF-8. A successful delete
// returns null, removes the file, logs the removal, and makes the id unknown afterwards.
TEST_F(Knowledge, ReadAndDelete) {
  fs::path s = src("Guide.md", "# Guide\nline");
  Json e = import({s.string()}, "skills")[0];
  EXPECT_EQ(ok("read_knowledge_file", {{"id", e["id"]}}), "# Guide\nline");
  EXPECT_EQ(fails("read_knowledge_file", {{"id", "skills-0"}}), "Unknown file id: skills-0");

  write_text(root() / "skills/Guide.md", std::string("bad \xFF byte"));
  EXPECT_EQ(fails("read_knowledge_file", {{"id", e["id"]}}), "stream did not contain valid UTF-8");

  EXPECT_EQ(ok("delete_knowledge_file", {{"id", e["id"]}}), Json());
  EXPECT_FALSE(fs::exists(root() / "skills/Guide.md"));
  EXPECT_EQ(ok("list_knowledge_files"), Json::array());
  EXPECT_TRUE(read_text(root() / "INDEX.md").ends_with(log_line("Removed `Guide.md`")));
  EXPECT_EQ(fails("delete_knowledge_file", {{"id", e["id"]}}), "Unknown file id: " + e["id"].get<std::string>());

  // An entry whose file is already gone is removed all the same.
  Json g = import({s.string()}, "skills")[0];
  // Deleting an entry whose file is gone still succeeds and drops the entry.
  fs::remove(root() / "skills/Guide.md");
  EXPECT_EQ(ok("delete_knowledge_file", {{"id", g["id"]}}), Json());
  EXPECT_EQ(fails("read_knowledge_file", {{"id", g["id"]}}), "Unknown file id: " + g["id"].get<std::string>());
}

// Each hand-written entry points outside the folder in a different way: an absolute path, '..'
// segments, a symlink inside the folder, a relative path, and the root itself. Reads refuse all of
// them and echo the path as written, and the bundle leaves out the secret text.
TEST_F(Knowledge, TamperedManifestCannotReachOutside) {
  ok("get_knowledge_root");
  fs::path secret = src("secret.md", "TOP SECRET");
  fs::create_symlink(secret, root() / "uploads/link.md");
  auto entry = [&](const std::string& id, const std::string& path) {
    return Json{{"id", id}, {"name", "n.md"}, {"category", "uploads"}, {"path", path},
                {"size_bytes", 1}, {"updated_at", "1"}, {"extension", "md"}};
  };
  struct Case {
    std::string id, path;
  } cases[] = {
      {"abs", secret.string()},
      {"climb", (root() / "uploads/../../../../" / fs::relative(secret, "/")).string()},
      {"link", (root() / "uploads/link.md").string()},
      {"relative", "secret.md"},
      {"root", root().string()},
  };
  Json files = Json::array();
  for (auto& c : cases) files.push_back(entry(c.id, c.path));
  write_text(root() / "manifest.json", Json{{"version", 1}, {"files", files}}.dump());

  for (auto& c : cases)
    EXPECT_EQ(fails("read_knowledge_file", {{"id", c.id}}), "File is outside the knowledge folder: " + c.path) << c.id;
  Json bundle = ok("get_agent_context_bundle");
  EXPECT_EQ(bundle.get<std::string>().find("TOP SECRET"), std::string::npos);

  // Deleting drops the entries; only the link inside the folder goes, the file it points at stays.
  for (auto& c : cases) EXPECT_EQ(ok("delete_knowledge_file", {{"id", c.id}}), Json()) << c.id;
  EXPECT_EQ(read_text(secret), "TOP SECRET");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "uploads/link.md")));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(ok("list_knowledge_files"), Json::array());
}

// A manifest missing `version` gives a parse error with its position, column 13 being the end of
// the 13-character text. Every command reports it, and none rewrites the file.
TEST_F(Knowledge, BrokenManifestStopsEveryCommand) {
  ok("get_knowledge_root");
  write_text(root() / "manifest.json", R"({"files": []})");
  fs::path s = src("x.md", "x");
  std::string want = "missing field `version` at line 1 column 13";
  EXPECT_EQ(fails("list_knowledge_files"), want);
  EXPECT_EQ(fails("read_knowledge_file", {{"id", "x"}}), want);
  EXPECT_EQ(fails("delete_knowledge_file", {{"id", "x"}}), want);
  EXPECT_EQ(fails("import_knowledge_files", {{"sourcePaths", {s.string()}}, {"category", "skills"}}), want);
  EXPECT_EQ(read_text(root() / "manifest.json"), R"({"files": []})");

  write_text(root() / "manifest.json", R"({"version": 1, "files": [{"id": "a"}]})");
  EXPECT_TRUE(fails("list_knowledge_files").starts_with("missing field `name`"));

  // A manifest that exists but cannot be read is reported, never replaced by an empty one.
  fs::remove(root() / "manifest.json");
  // A symlink pointing at itself makes the read fail with ELOOP. Import reports that error instead
  // of treating the manifest as absent, and the link is left in place.
  fs::create_symlink("manifest.json", root() / "manifest.json");  // a loop
  EXPECT_EQ(fails("import_knowledge_files", {{"sourcePaths", {s.string()}}, {"category", "skills"}}),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(root() / "manifest.json"));
}

TEST_F(Knowledge, DataFolderThatCannotBeMade) {
  // The data folder's parent is a file: the root cannot be created.
  fs::create_directories(home.home() / ".local/share");
  // A file sits where the data folder should be, so creating the root fails with ENOTDIR for every
  // command that needs it.
  write_text(home.home() / ".local/share/com.tarnelstudio.tarnel", "file in the way");
  EXPECT_EQ(fails("get_knowledge_root"), "Not a directory (os error 20)");
  EXPECT_EQ(fails("list_knowledge_files"), "Not a directory (os error 20)");
}
