/*
 * Tests the dotenv loader in two ways. A table of texts checks the key/value pairs that
 * parse_dotenv returns and the first line it rejects. The load tests build a temporary project
 * root and a working folder two levels down, place .env files in them, call load_dotenv and read
 * the resulting environment. A Tree fixture owns the folders, moves the working directory into the
 * nested folder, points the project root at its own folder and clears four TT_ variables. Each
 * case builds a fresh Tree, so no file or variable from one case reaches the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "llm/dotenv.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::testing;
namespace fs = std::filesystem;

TEST(Dotenv, ParseTable) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::optional<std::size_t> bad_line;
  } cases[] = {
      {"plain, comments, blanks, CRLF", "# c\n\nA=1\r\n  B = two words  \nexport C=3\n", {{"A", "1"}, {"B", "two words"}, {"C", "3"}}, {}},
      {"byte-order mark skipped", "\xEF\xBB\xBFKEY=v\n", {{"KEY", "v"}}, {}},
      {"quotes and escapes", "S='a # b \\n'\nD=\"x\\ny \\\"q\\\"\" # note\nE=\nF=v#not-comment # comment\n",
       {{"S", "a # b \\n"}, {"D", "x\ny \"q\""}, {"E", ""}, {"F", "v#not-comment"}}, {}},
      {"key with dots and digits", "a.b_2=x\n", {{"a.b_2", "x"}}, {}},
      {"malformed line stops, earlier kept", "A=1\nnot a pair\nB=2\n", {{"A", "1"}}, 2},
      {"unterminated quote", "A=\"open\nB=2\n", {}, 1},
      {"text after closing quote", "A='x' y\n", {}, 1},
      {"key must start with a letter or _", "1A=x\n", {}, 1},
      {"invalid UTF-8 line", "A=1\nB=\xff\n", {{"A", "1"}}, 2},
      {"no final line feed", "A=1", {{"A", "1"}}, {}},
  };
  for (const auto& c : cases) {
    auto r = llm::parse_dotenv(c.text);
    // The case name is streamed into each failure message so a failing row can be told apart.
    EXPECT_EQ(r.pairs, c.pairs) << c.name;
    EXPECT_EQ(r.bad_line, c.bad_line) << c.name;
  }
}

namespace {

// A project root, a nested working folder and a few variables, all restored
// at the end of the scope.
struct Tree {
  // root_dir serves as the project root. top holds the working folder two levels down, so top/a is
  // a parent that the upward search can reach.
  TempDir root_dir, top;
  // This initializer can use top because members are initialized in declaration order and top is
  // declared first.
  fs::path work = top.path() / "a" / "b";
  // Captured before the constructor body changes directory, so the destructor can return to it.
  fs::path old_cwd = fs::current_path();
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  Tree() {
    fs::create_directories(work);
    fs::current_path(work);
    // Overriding the root makes the loader read root_dir instead of whatever project the tests run
    // in.
    llm::set_project_root_for_tests(root_dir.path());
    // Passing nullopt makes each variable start out unset, so values seen afterwards come only
    // from the loaded files.
    for (const char* n : {"TT_A", "TT_B", "TT_C", "TT_D"}) vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  }
  ~Tree() { fs::current_path(old_cwd); }
  static std::string env(const char* n) {
    const char* v = std::getenv(n);
    // Unset variables map to a marker text, so the expectations can tell unset apart from empty.
    return v ? v : "<unset>";
  }
  // The default mode 0600 lets only the owner write the file; cases pass looser modes to check
  // that such files are refused.
  void file(const fs::path& p, const std::string& text, unsigned mode = 0600) {
    write_text(p, text);
    ::chmod(p.c_str(), mode);
  }
};

}  // namespace

TEST(Dotenv, LoadOrderAndPrecedence) {
  Tree t;
  // Pushed after the constructor's nullopt entry, so TT_A holds a real value before loading, and
  // the file values must not replace it.
  t.vars.push_back(std::make_unique<ScopedEnv>("TT_A", "real"));
  t.file(t.root_dir / ".env", "TT_A=project\nTT_B=project\n");
  t.file(t.top / "a" / ".env", "TT_A=found\nTT_B=found\nTT_C=found\n");
  // Only files named exactly .env are read, so an .env.example in the working folder leaves TT_D
  // unset.
  t.file(t.work / ".env.example", "TT_D=never\n");
  llm::load_dotenv();
  EXPECT_EQ(Tree::env("TT_A"), "real");     // the real environment wins
  EXPECT_EQ(Tree::env("TT_B"), "project");  // the project file wins over the search
  EXPECT_EQ(Tree::env("TT_C"), "found");    // found in a parent of the working folder
  EXPECT_EQ(Tree::env("TT_D"), "<unset>");
}

TEST(Dotenv, SearchCases) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> setup;
    const char* a;
    const char* b;
  } cases[] = {
      {"no files anywhere", [](Tree&) {}, "<unset>", "<unset>"},
      {"project root missing entirely",
       [](Tree& t) {
         // With no project root at all, the search from the working folder is the only source.
         llm::set_project_root_for_tests(std::nullopt);
         t.file(t.work / ".env", "TT_A=here\n");
       },
       "here", "<unset>"},
      {"a folder named .env is skipped, the parent's file loaded",
       [](Tree& t) {
         // Directories named .env, at the nearest level and at the root, are passed over, and the
         // search goes on to the regular file in top/a.
         fs::create_directory(t.work / ".env");
         t.file(t.top / "a" / ".env", "TT_A=parent\n");
         fs::create_directory(t.root_dir / ".env");
       },
       "parent", "<unset>"},
      {"the nearest file only",
       [](Tree& t) {
         t.file(t.work / ".env", "TT_A=near\n");
         // The search stops at the first file it finds, so TT_B in the farther file stays unset.
         t.file(t.top / "a" / ".env", "TT_B=far\n");
       },
       "near", "<unset>"},
      {"a malformed line keeps what came before",
       [](Tree& t) { t.file(t.work / ".env", "TT_A=1\nTT_B\nTT_C=3\n"); }, "1", "<unset>"},
      {"a candidate that cannot be examined ends the search",
       [](Tree& t) {
         // A link to itself makes examining the candidate fail. The search then stops instead of
         // moving on, so the parent's file is never read.
         fs::create_symlink(".env", t.work / ".env");  // a loop: ELOOP
         t.file(t.top / "a" / ".env", "TT_A=parent\n");
       },
       "<unset>", "<unset>"},
      {"a file others may write is not loaded",
       [](Tree& t) {
         // 0666 and 0620 both let group or others write, so neither file is loaded, not even the
         // one in the project root.
         t.file(t.work / ".env", "TT_A=planted\n", 0666);
         t.file(t.root_dir / ".env", "TT_B=planted\n", 0620);
       },
       "<unset>", "<unset>"},
      {"a file through a link is loaded",
       [](Tree& t) {
         t.file(t.top / "real.env", "TT_A=linked\n");
         // A symlink pointing at a regular 0600 file is followed and that file's contents are
         // loaded.
         fs::create_symlink(t.top / "real.env", t.work / ".env");
       },
       "linked", "<unset>"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Tree, so its folders, root override and variables start clean.
    Tree t;
    c.setup(t);
    llm::load_dotenv();
    EXPECT_EQ(Tree::env("TT_A"), c.a) << c.name;
    EXPECT_EQ(Tree::env("TT_B"), c.b) << c.name;
  }
}
