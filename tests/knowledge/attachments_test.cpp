/*
 * Tests chat attachments through the store fixture's command calls. Staging copies source files
 * into a staging folder under ids built from list position and size. Removal deletes staged files
 * but leaves links, subfolders and anything outside that folder. Prompt formatting gives each file
 * a header with its MIME type and size in KB, inlining text and announcing images and binaries.
 * AttachmentRules checks the plain helpers for names, MIME kinds and kilobyte text.
 */
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>

#include <fmt/format.h>

#include "fixture.hpp"
#include "store/attachments.hpp"

using namespace tarnel;
using namespace tarnel::testing;
namespace at = tarnel::attachments;

namespace {

// Markers around the prompt text. An empty path list gives no text, but a non-empty list gets both
// markers even when no file exists.
const std::string kOpen = "--- Attached files ---";
const std::string kClose = "\n--- End attachments ---";
const std::string kImage =
    "[Image attached \xE2\x80\x94 describe or analyze based on the user's message; vision may be limited on this model.]";
const std::string kBinary = "[Binary file attached \xE2\x80\x94 content not inlined.]";
const std::string kCut = "\n\xE2\x80\xA6(file truncated)";

class Attachments : public StoreFixture {
 protected:
  // Call the commands and require success. format also requires the result to be a JSON string.
  Json stage(const std::vector<std::string>& paths) { return ok("stage_chat_attachments", {{"sourcePaths", paths}}); }
  std::string format(const std::vector<std::string>& paths) {
    return ok("format_attachments_for_prompt", {{"paths", paths}}).get<std::string>();
  }
};

}  // namespace

// Characters outside the kept set, the space included, become underscores. Extensions match
// case-insensitively, and unknown or empty ones, svg among them, map to octet-stream of kind file.
// Sizes are shown as KB with one decimal: 1536 gives 1.5, 256 (0.25) gives 0.2 and 1280 (1.25)
// gives 1.2.
TEST(AttachmentRules, NamesTypesAndSizes) {
  EXPECT_EQ(at::sanitize_attachment_name("r\xC3\xA9sum\xC3\xA9 final_v2.pdf"), "r_sum__final_v2.pdf");
  struct Mime {
    const char* ext;
    const char* mime;
    const char* kind;
  } mimes[] = {{"PNG", "image/png", "image"},          {"jpeg", "image/jpeg", "image"},
               {"heic", "image/heic", "image"},        {"pdf", "application/pdf", "file"},
               {"Markdown", "text/plain", "text"},     {"csv", "text/csv", "text"},
               {"json", "application/json", "text"},   {"xml", "application/xml", "text"},
               {"htm", "text/html", "text"},           {"svg", "application/octet-stream", "file"},
               {"", "application/octet-stream", "file"}};
  for (auto& m : mimes) {
    EXPECT_EQ(at::mime_for_extension(m.ext).mime, m.mime) << m.ext;
    EXPECT_EQ(at::mime_for_extension(m.ext).kind, m.kind) << m.ext;
  }
  std::pair<std::uint64_t, const char*> kb[] = {{0, "0.0"},    {1536, "1.5"},   {1048576, "1024.0"},
                                                {256, "0.2"},  {1280, "1.2"},   {2048, "2.0"}};
  for (auto& [size, text] : kb) EXPECT_EQ(at::kilobytes(size), text) << size;
}

// The window's toolkit adopts the user's locale at start; a locale whose
// decimal mark is a comma must not change the sizes the model is told.
TEST(AttachmentRules, SizesIgnoreTheLocaleDecimalMark) {
  TempDir locales;
  // Builds a de_DE locale into a temporary folder that LOCPATH points at, then switches LC_NUMERIC
  // to it. C is restored before the check, so a failure does not leave the comma locale active for
  // other tests.
  std::string build = fmt::format("localedef -i de_DE -f UTF-8 '{}/de_DE.UTF-8' >/dev/null 2>&1", locales.path().string());
  ScopedEnv locpath("LOCPATH", locales.path().string());
  if (std::system(build.c_str()) != 0 || !std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma could be built here";
  std::string size = at::kilobytes(1536);
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(size, "1.5");
}

// Eleven paths fail before anything is copied, and an empty list returns an empty array. Neither
// creates the staging folder. The ten files have sizes 0..9 and get ids of the form position_size;
// index 3 with 3 bytes becomes 3_3 and is copied as 3_3_f3.txt. The folder gets mode 0700.
TEST_F(Attachments, StagingTenFilesAndRefusingEleven) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(src(fmt::format("f{}.txt", i), std::string(i, 'x')).string());
  std::vector<std::string> eleven = ten;
  eleven.push_back(ten[0]);
  EXPECT_EQ(stage({}), Json::array());
  EXPECT_EQ(fails("stage_chat_attachments", {{"sourcePaths", eleven}}), "Attach at most 10 files at once.");
  EXPECT_FALSE(fs::exists(staging()));  // nothing created either time

  Json got = stage(ten);
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    std::string id = fmt::format("{}_{}", i, i);
    EXPECT_EQ(got[i]["id"], id);
    EXPECT_EQ(got[i]["path"], (staging() / fmt::format("{}_f{}.txt", id, i)).string());
    EXPECT_EQ(read_text(got[i]["path"].get<std::string>()), std::string(i, 'x'));
  }
  struct stat st {};
  ASSERT_EQ(stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Attachments, StagedRecords) {
  fs::create_directories(sources.path() / "folder");
  fs::path notes = src("notes.txt", std::string(120, 'n'));
  fs::path resume = src("r\xC3\xA9sum\xC3\xA9 final.pdf", "%PDF");
  fs::path photo = src("photo.JPG", "jpg");
  fs::path tgz = src("archive.tar.gz", "gz");
  fs::create_symlink(notes, sources.path() / "link.md");
  fs::path fifo = sources.path() / "pipe.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The folder (position 0), the missing path (2) and the pipe (7) give no record, but they still
  // use up positions, so the others carry ids 1, 3, 4, 5 and 6. The symlink is followed for size
  // and content but keeps its own name, link.md, typed text/plain.
  Outcome o = h.call("stage_chat_attachments",
                     {{"sourcePaths",
                       {(sources.path() / "folder").string(), notes.string(), "/no/such/file", resume.string(),
                        photo.string(), tgz.string(), (sources.path() / "link.md").string(), fifo.string()}}});
  ASSERT_TRUE(o.ok) << o.text;
  auto rec = [&](const std::string& id, const std::string& name, const std::string& mime, const std::string& kind,
                 int size) {
    return fmt::format(R"({{"id":"{}","name":"{}","path":"{}","mime":"{}","kind":"{}","sizeBytes":{}}})", id, name,
                       (staging() / (id + "_" + name)).string(), mime, kind, size);
  };
  EXPECT_EQ(o.text, "[" + rec("1_120", "notes.txt", "text/plain", "text", 120) + "," +
                        rec("3_4", "r_sum__final.pdf", "application/pdf", "file", 4) + "," +
                        rec("4_3", "photo.JPG", "image/jpeg", "image", 3) + "," +
                        rec("5_2", "archive.tar.gz", "application/octet-stream", "file", 2) + "," +
                        rec("6_120", "link.md", "text/plain", "text", 120) + "]");
}

TEST_F(Attachments, RemovingStaysInsideTheStagingFolder) {
  fs::path a = src("a.txt", "aaa");
  Json first = stage({a.string()});
  Json again = stage({a.string()});
  // The id depends on position and size alone, so staging the same file again gives the same path
  // and overwrites the copy.
  EXPECT_EQ(first, again);  // same position and size: same file, replaced
  std::string staged = first[0]["path"];

  fs::path outside = src("keep.txt", "keep");
  fs::create_symlink(outside, staging() / "link.txt");
  fs::create_directories(staging() / "sub");
  fs::create_directories(home.data_dir() / "chat-staging2");
  write_text(home.data_dir() / "chat-staging2/x.txt", "x");
  std::vector<std::string> paths = {outside.string(),
                                    (staging() / ".." / ".." / ".." / fs::relative(outside, "/")).string(),
                                    (staging() / "link.txt").string(),
                                    (staging() / "sub").string(),
                                    (staging() / "../chat-staging2/x.txt").string(),
                                    "/no/such/file",
                                    staged,
                                    staged};
  // Removal returns null. It skips a file outside, a path climbing out through '..', a symlink, a
  // subfolder, a sibling folder reached by '..', a missing path, and the repeated staged path.
  // Only the staged copy is deleted.
  EXPECT_EQ(ok("remove_staged_attachments", {{"paths", paths}}), Json());
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(read_text(outside), "keep");
  EXPECT_TRUE(fs::is_directory(staging() / "sub"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "chat-staging2/x.txt"));
}

TEST_F(Attachments, PromptText) {
  EXPECT_EQ(format({}), "");
  EXPECT_EQ(format({"/no/such/a", "/no/such/b.txt"}), kOpen + "\n" + kClose);

  fs::path txt = src("0_5_hello.md", "hello");
  fs::path csv = src("t.csv", "a,b\n1,2");
  fs::path img = src("shot.png", std::string(2048, '\0'));
  fs::path pipe_img = sources.path() / "pipe.png";  // announced without being read
  ASSERT_EQ(mkfifo(pipe_img.c_str(), 0600), 0);
  fs::path svg = src("logo.svg", "<svg/>");
  fs::path log = src("app.LOG", "text");
  fs::path pdf = src("doc.pdf", std::string(1536, 'p'));
  fs::path bad = src("bad.txt", "ok \xFF end");
  // Text is fenced with invalid bytes replaced by U+FFFD. Images get kImage, even a pipe named
  // .png. svg, .LOG and pdf get kBinary. The 2048-byte image shows as 2.0 KB and the 1536-byte pdf
  // as 1.5 KB.
  EXPECT_EQ(format({txt.string(), csv.string(), img.string(), pipe_img.string(), svg.string(), log.string(),
                    pdf.string(), bad.string()}),
            kOpen + "\n" +                                                          //
                "\n### 0_5_hello.md (text/plain, 0.0 KB)\n```\nhello\n```\n" +      //
                "\n### t.csv (text/csv, 0.0 KB)\n```\na,b\n1,2\n```\n" +            //
                "\n### shot.png (image/png, 2.0 KB)\n" + kImage + "\n" +            //
                "\n### pipe.png (image/png, 0.0 KB)\n" + kImage + "\n" +            //
                "\n### logo.svg (application/octet-stream, 0.0 KB)\n" + kBinary + "\n" +
                "\n### app.LOG (application/octet-stream, 0.0 KB)\n" + kBinary + "\n" +
                "\n### doc.pdf (application/pdf, 1.5 KB)\n" + kBinary + "\n" +
                "\n### bad.txt (text/plain, 0.0 KB)\n```\nok \xEF\xBF\xBD end\n```\n" + kClose);
}

TEST_F(Attachments, TextIsCutAtItsLimit) {
  // kInlineLimit counts bytes. Exactly lim bytes are kept whole. lim+1 bytes are cut to lim and
  // followed by kCut. Nothing past the limit, such as "tail", may appear.
  const std::size_t lim = at::kInlineLimit;
  struct Case {
    std::string name, content, inlined;
    bool cut;
  } cases[] = {
      {"exact.txt", std::string(lim, 'a'), std::string(lim, 'a'), false},
      {"over.txt", std::string(lim + 1, 'b'), std::string(lim, 'b'), true},
      // A three-byte character split by the limit becomes one U+FFFD.
      {"split.json", std::string(lim - 1, 'c') + "\xE2\x82\xAC" + "tail", std::string(lim - 1, 'c') + "\xEF\xBF\xBD", true},
  };
  for (auto& c : cases) {
    fs::path p = src(c.name, c.content);
    std::string out = format({p.string()});
    std::string body = "```\n" + c.inlined + (c.cut ? kCut : "") + "\n```";
    EXPECT_TRUE(out.ends_with(body + "\n" + kClose)) << c.name;
    EXPECT_EQ(out.find("tail"), std::string::npos);
  }
  // A folder named like a text file makes the whole command fail with the OS error text instead of
  // being skipped.
  fs::create_directories(sources.path() / "dir.txt");
  EXPECT_EQ(fails("format_attachments_for_prompt", {{"paths", {(sources.path() / "dir.txt").string()}}}),
            "Is a directory (os error 21)");
}
