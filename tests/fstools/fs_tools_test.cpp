// The four file commands on a temporary workspace: listing, reading, writing
// behind the path gate, and searching.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "agent/fs_tools.hpp"
#include "fixture.hpp"

using namespace tarnel;
using namespace tarnel::fstools_test;
using namespace std::chrono_literals;

namespace {

// Collects the entry names in the order the command returned them, so a comparison also checks the
// sort.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> v;
  for (const auto& e : list["entries"]) v.push_back(e["name"].get<std::string>());
  return v;
}

// ---------------------------------------------------------------- fs_list

TEST_F(Workspace, ListSortsByNameBytesAndGivesEachEntrysFields) {
  // Upper-case "B" and the dot file sort before the lower-case names because the order is by byte
  // value, not by letter.
  write_text(ws / "b", "bb");
  write_text(ws / "B", "B");
  write_text(ws / "a", "12345");
  write_text(ws / ".hidden", "");
  fs::create_directory(ws / "node_modules");
  fs::create_directory(ws / "sub");
  fs::create_directory_symlink(ws / "sub", ws / "link");

  // An empty argument object falls back to the workspace root, which is reported as its canonical
  // path.
  Json r = ok("agent_fs_list", Json::object());  // no path: the workspace root
  EXPECT_EQ(r["path"], ws.string());
  // Neither the dot file nor node_modules is hidden from a listing, unlike in search.
  EXPECT_EQ(names(r), (std::vector<std::string>{".hidden", "B", "a", "b", "link", "node_modules", "sub"}));
  // Keys in declared order, a link to a folder is not a folder, files carry their size.
  Outcome o = h->call("agent_fs_list", {{"path", "."}});
  // Compares the raw text, so the keys must come out as name, isDir, size in that order, and a
  // 5-byte file reports size 5.
  EXPECT_NE(o.text.find(R"({"name":"a","isDir":false,"size":5})"), std::string::npos) << o.text;
  // The whole reply must begin with the path key.
  EXPECT_EQ(o.text.rfind(R"({"path":)", 0), 0u);
  for (const auto& e : r["entries"]) {
    const std::string n = e["name"];
    // Only the two real folders count as folders; "link" points at sub but is reported with isDir
    // false.
    EXPECT_EQ(e["isDir"], n == "sub" || n == "node_modules") << n;
  }
  // An empty folder gives an empty entries array, not a missing key.
  EXPECT_EQ(ok("agent_fs_list", {{"path", "sub"}})["entries"], Json::array());
}

// A path that does not exist gets the same "Not a directory" message as a file, with the joined
// absolute path in the message.
TEST_F(Workspace, ListOfAFileOrAMissingPathIsNotADirectory) {
  write_text(ws / "f.txt", "x");
  EXPECT_EQ(fails("agent_fs_list", {{"path", "f.txt"}}), fs_error("Not a directory: " + (ws / "f.txt").string()));
  EXPECT_EQ(fails("agent_fs_list", {{"path", "missing/x"}}), fs_error("Not a directory: " + (ws / "missing/x").string()));
}

// ---------------------------------------------------------------- fs_read

TEST_F(Workspace, ReadLimitsBinaryTestAndDecoding) {
  // One row per file content; each row is written to the same file "f" and read back.
  struct Case {
    const char* name;
    std::string bytes;
    std::string content;  // expected; "=" means the bytes themselves
    bool truncated, binary;
  };
  // Exactly kReadLimit bytes is read whole and not truncated; one byte more is cut back to the
  // limit and flagged.
  const std::string big(agent::kReadLimit, 'x');
  // The zero byte sits just past the binary window, so the binary test never sees it and the file
  // is shown as text.
  std::string late_zero(agent::kBinaryWindow, 'y');
  late_zero += '\0';
  // A zero inside the window marks the file binary, and the content becomes a note with the file
  // size instead of the bytes.
  std::string bin(5000, 'z');
  bin[10] = '\0';
  const std::vector<Case> cases = {
      {"empty", "", "", false, false},
      {"limit", big, "=", false, false},
      {"limit+1", big + "y", big, true, false},
      {"zero in the 8193rd byte", late_zero, "=", false, false},
      {"binary", bin, "(binary file, 5000 bytes \u2014 not shown)", false, true},
      {"utf16", std::string("h\0i\0", 4), "(binary file, 4 bytes \u2014 not shown)", false, true},
      {"invalid utf8 and bom", "\xEF\xBB\xBFok\xC3(\xFF", "\xEF\xBB\xBFok\xEF\xBF\xBD(\xEF\xBF\xBD", false, false},
      {"character cut at the limit", std::string(agent::kReadLimit - 1, 'x') + "\xC3\xA9",
       std::string(agent::kReadLimit - 1, 'x') + "\xEF\xBF\xBD", true, false},
  };
  // The expected content "=" stands for the input bytes, so large rows need not repeat them.
  for (const auto& c : cases) {
    write_text(ws / "f", c.bytes);
    Json r = ok("agent_fs_read", {{"path", "f"}});
    EXPECT_EQ(r["path"], (ws / "f").string()) << c.name;
    EXPECT_EQ(r["content"].get<std::string>(), c.content == "=" ? c.bytes : c.content) << c.name;
    EXPECT_EQ(r["truncated"], c.truncated) << c.name;
    EXPECT_EQ(r["binary"], c.binary) << c.name;
  }
  fs::create_directory(ws / "d");
  // A folder is refused with a hint toward listing, and a missing file carries the system error
  // text as detail.
  EXPECT_EQ(fails("agent_fs_read", {{"path", "d"}}), fs_error("Path is a directory; use fs_list."));
  EXPECT_EQ(fails("agent_fs_read", {{"path", "nope"}}),
            fs_error("Failed to read file.", "No such file or directory (os error 2)"));
}

// Checks that reading stops at the limit instead of walking the whole file.
TEST_F(Workspace, ReadOfAHugeSparseFileTakesOnlyTheLimit) {
  const fs::path f = ws / "huge.log";
  write_text(f, std::string(300000, 'a') + "\n");
  // The resize extends the file with zero bytes that take no disk space; a read that scanned it
  // all would exceed the 30-second wait.
  fs::resize_file(f, 64ull << 30);  // 64 GiB, almost all of it a hole of zero bytes
  Outcome o = within(
      30s, [&] { return h->call("agent_fs_read", {{"path", "huge.log"}}); }, [] {});
  ASSERT_TRUE(o.ok) << o.text;
  Json r = Json::parse(o.text);
  EXPECT_TRUE(r["truncated"]);
  EXPECT_FALSE(r["binary"]);
  // The zeros begin after byte 300000, past the limit and the binary window, so the result is
  // plain text of 'a'.
  EXPECT_EQ(r["content"].get<std::string>(), std::string(agent::kReadLimit, 'a'));
  // The search skips it by its size without reading it.
  EXPECT_EQ(ok("agent_fs_search", {{"query", "a"}})["matches"], Json::array());
}

// Opening a FIFO for reading blocks until a writer appears, so each call runs under within() with
// release_fifo as the way out.
TEST_F(Workspace, FifoIsRefusedAtOnceByEveryTool) {
  const fs::path fifo = ws / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_text(ws / "note.txt", "find me\n");
  auto unblock = [&] { release_fifo(fifo); };

  // A refused read must not have opened the pipe, or it would hang until the unblock runs and the
  // test fails.
  Outcome read = within(10s, [&] { return h->call("agent_fs_read", {{"path", "pipe"}}); }, unblock);
  EXPECT_EQ(read.text, fs_error("Failed to read file.", "Not a regular file."));
  Outcome write =
      within(10s, [&] { return h->call("agent_fs_write", {{"path", "pipe"}, {"content", "x"}}); }, unblock);
  EXPECT_FALSE(write.ok);
  // The write error is the bare text, not the JSON error object that read returns.
  EXPECT_EQ(write.text, "Not a regular file.");
  Outcome search = within(10s, [&] { return h->call("agent_fs_search", {{"query", "find"}}); }, unblock);
  // Search skips the FIFO and still finds the one line in note.txt.
  ASSERT_TRUE(search.ok) << search.text;
  EXPECT_EQ(Json::parse(search.text)["matches"].size(), 1u);
  // A link to the FIFO is followed and refused the same way.
  fs::create_symlink(fifo, ws / "pipe-link");
  Outcome via_link = within(10s, [&] { return h->call("agent_fs_read", {{"path", "pipe-link"}}); }, unblock);
  EXPECT_EQ(via_link.text, fs_error("Failed to read file.", "Not a regular file."));
}

// ---------------------------------------------------------------- fs_write

TEST_F(Workspace, WriteCreatesFoldersReplacesContentAndCountsBytes) {
  // "\xC3\xA9" is two bytes, so bytesWritten is 2; the missing folders new and deep are created.
  Json r = ok("agent_fs_write", {{"path", "new/deep/f.txt"}, {"content", "\xC3\xA9"}});
  // Compares serialized text, so this checks the two keys and their values.
  EXPECT_EQ(r.dump(), Json({{"bytesWritten", 2}, {"path", (ws / "new/deep/f.txt").string()}}).dump());
  // The raw reply puts path before bytesWritten; "é" in the source is the same two bytes as the
  // escaped form.
  EXPECT_EQ(h->call("agent_fs_write", {{"path", "new/deep/f.txt"}, {"content", "é"}}).text,
            R"({"path":)" + json::quote((ws / "new/deep/f.txt").string()) + R"(,"bytesWritten":2})");
  write_text(ws / "old.txt", "a much longer previous content");
  // Writing empty content replaces the longer file rather than overwriting its start.
  EXPECT_EQ(ok("agent_fs_write", {{"path", "old.txt"}, {"content", ""}})["bytesWritten"], 0);
  EXPECT_EQ(read_text(ws / "old.txt"), "");
  // A folder cannot be written; the failure is the system's text alone.
  EXPECT_EQ(fails("agent_fs_write", {{"path", "new"}, {"content", "x"}}), "Is a directory (os error 21)");
  write_text(ws / "plain", "x");
  EXPECT_EQ(fails("agent_fs_write", {{"path", "plain/child.txt"}, {"content", "x"}}), "Not a directory (os error 20)");
}

// Covers the gate's refusals in order: no approval, an unsigned flag, a token of the wrong scope,
// then a valid token used twice.
TEST_F(Workspace, WriteOutsideTheWorkspaceNeedsAWriteTokenAndIsAudited) {
  const fs::path target = out / "report.txt";
  // Without approval the refusal names the absolute target in detail.
  const std::string refused = fails("agent_fs_write", {{"path", target.string()}, {"content", "secret"}});
  EXPECT_EQ(Json::parse(refused)["message"], "Path is outside workspace.");
  EXPECT_EQ(Json::parse(refused)["detail"], target.string());
  // A bare boolean approval is rejected with the path_policy code and a hint to use a signed
  // token.
  EXPECT_EQ(fails("agent_fs_write", {{"path", target.string()}, {"content", "x"}, {"pathApproved", true}}),
            R"({"code":"path_policy","message":"Unsigned path approval is not accepted.","detail":)" +
                json::quote(target.string()) +
                R"(,"hint":"Approve via Path Gate in the app UI to obtain a signed approval token.","retryable":false})");
  // A read token does not serve a write.
  const std::string read_token = issue(target, "fs_read");
  // A token issued for fs_read on the same path is refused for a write.
  EXPECT_EQ(Json::parse(fails("agent_fs_write", {{"path", target.string()}, {"content", "x"},
                                                 {"pathApprovalToken", read_token}}))["message"],
            "Path approval token scope mismatch.");
  // None of the refused attempts created the file or wrote an audit entry.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(audit().empty());

  const std::string token = issue(target, "fs_write");
  Json r = ok("agent_fs_write", {{"path", target.string()}, {"content", "secret"}, {"pathApprovalToken", token}});
  EXPECT_EQ(r["path"], target.string());
  EXPECT_EQ(read_text(target), "secret");
  auto log = audit();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["kind"], "fs_write");
  // The audit detail gives the path and the byte count: "secret" is 6 bytes.
  EXPECT_EQ(log[0]["detail"], target.string() + " (6 bytes)");
  // An entry holds exactly three keys, kind and detail among them.
  EXPECT_EQ(log[0].size(), 3u);
  // Single use.
  EXPECT_EQ(Json::parse(fails("agent_fs_write", {{"path", target.string()}, {"content", "again"},
                                                 {"pathApprovalToken", token}}))["message"],
            "Path approval token was already used.");
  // The second, refused write leaves the first content in place.
  EXPECT_EQ(read_text(target), "secret");
}

// Resolution follows the link before the gate runs, so the refusal names the real target
// out/new.txt.
TEST_F(Workspace, WriteThroughALinkLeadingOutsideNeedsAToken) {
  fs::create_directory_symlink(out, ws / "escape");
  const std::string refused = fails("agent_fs_write", {{"path", "escape/new.txt"}, {"content", "x"}});
  EXPECT_EQ(Json::parse(refused)["detail"], (out / "new.txt").string());
  EXPECT_FALSE(fs::exists(out / "new.txt"));
}

// ---------------------------------------------------------------- fs_search

std::vector<std::string> match_lines(const Json& r) {
  std::vector<std::string> v;
  for (const auto& m : r["matches"])
    v.push_back(fs::path(m["path"].get<std::string>()).filename().string() + ":" +
                std::to_string(m["line"].get<int>()) + ":" + m["text"].get<std::string>());
  // Sorted so the check does not depend on walk order.
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(Workspace, SearchMatchesLinesCaseInsensitivelyAndSkipsWhatItShould) {
  write_text(ws / "a.txt", "first\r\nxabcx\r\nlast ABC\rtail");
  // The literal is split after "\xFF" so the escape does not swallow the letters that follow; the
  // invalid byte is replaced in the match text.
  write_text(ws / "u.txt", "Grüße ÄBC\nnone\n\xFF" "abc");
  // A 300-character line; the expected match text keeps the first 200 characters.
  write_text(ws / "long.txt", std::string(150, 'x') + "abc" + std::string(147, 'y') + "\n");
  // Each of these names is skipped by the walk, so their "abc" must not appear.
  for (const char* skipped : {".env", ".git/config", "target/t.txt", "node_modules/m.txt", "sub/.hidden/h.txt"}) {
    fs::create_directories((ws / skipped).parent_path());
    write_text(ws / skipped, "abc");
  }
  // Skipping compares names exactly, so "Target" is searched while "target" is not.
  fs::create_directories(ws / "Target");
  write_text(ws / "Target" / "kept.txt", "abc");
  // kReadLimit bytes in total is still searched; over.txt is one byte longer and is skipped by its
  // size.
  write_text(ws / "limit.txt", std::string(agent::kReadLimit - 4, ' ') + "abc\n");
  write_text(ws / "over.txt", std::string(agent::kReadLimit - 3, ' ') + "abc\n");
  // Its zero byte is past the read window, yet the file is absent from the expected matches.
  write_text(ws / "late-zero.txt", "abc" + std::string(20000, ' ') + std::string(1, '\0'));
  // A broken link does not make the search fail.
  fs::create_symlink(ws / "missing", ws / "broken");

  // The query is trimmed of spaces and tabs before use, and the reply echoes the trimmed form.
  Json r = ok("agent_fs_search", {{"query", "  ABC\t"}});
  EXPECT_EQ(r["query"], "ABC");
  EXPECT_EQ(match_lines(r), (std::vector<std::string>{
                                "a.txt:2:xabcx",
                                "a.txt:3:last ABC\rtail",
                                "kept.txt:1:abc",
                                "limit.txt:1:" + std::string(agent::kMatchTextChars, ' '),
                                "long.txt:1:" + std::string(150, 'x') + "abc" + std::string(47, 'y'),
                                "u.txt:3:\xEF\xBF\xBD" "abc",
                            }));
  // Match paths are the resolved start folder joined with the names below it.
  for (const auto& m : r["matches"]) EXPECT_EQ(m["path"].get<std::string>().rfind(ws.string() + "/", 0), 0u);
  // A query of other letters than ASCII is lower-cased too; a query across a line break never matches.
  EXPECT_EQ(match_lines(ok("agent_fs_search", {{"query", "äbc"}})), std::vector<std::string>{"u.txt:1:Grüße ÄBC"});
  // Lines are matched one at a time, so a query holding a line break finds nothing.
  EXPECT_EQ(ok("agent_fs_search", {{"query", "first\r\nxabcx"}})["matches"], Json::array());
  // A path narrows the walk to that folder, leaving one match.
  EXPECT_EQ(ok("agent_fs_search", {{"query", "abc"}, {"path", "Target"}})["matches"].size(), 1u);
}

TEST_F(Workspace, SearchErrors) {
  // A query of only whitespace is empty after trimming.
  EXPECT_EQ(fails("agent_fs_search", {{"query", " \t "}}), fs_error("Search query cannot be empty."));
  // The gate runs first.
  EXPECT_EQ(Json::parse(fails("agent_fs_search", {{"query", " "}, {"path", out.string()}}))["code"], "path_policy");
  write_text(ws / "f.txt", "abc");
  // Unlike read and list, search failures on the start folder are bare system text.
  EXPECT_EQ(fails("agent_fs_search", {{"query", "abc"}, {"path", "f.txt"}}), "Not a directory (os error 20)");
  EXPECT_EQ(fails("agent_fs_search", {{"query", "abc"}, {"path", "missing"}}),
            "No such file or directory (os error 2)");
}

// With 100 matching lines in one file, the results are the first kMatchLimit lines in file order.
TEST_F(Workspace, SearchStopsAtTheMatchLimitInWalkOrder) {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "hit " + std::to_string(i) + "\n";
  write_text(ws / "many.txt", text);
  Json r = ok("agent_fs_search", {{"query", "HIT"}});
  ASSERT_EQ(r["matches"].size(), agent::kMatchLimit);
  for (std::size_t i = 0; i < agent::kMatchLimit; ++i) {
    EXPECT_EQ(r["matches"][i]["line"], i + 1);
    EXPECT_EQ(r["matches"][i]["text"], "hit " + std::to_string(i + 1));
  }
  // Spread over many files, still exactly the limit.
  for (int i = 0; i < 60; ++i) write_text(ws / ("f" + std::to_string(i)), "hit\nhit\n");
  // 120 more hits across 60 files plus the 100 in many.txt still yield exactly the limit.
  EXPECT_EQ(ok("agent_fs_search", {{"query", "hit"}})["matches"].size(), agent::kMatchLimit);
}

// The links form a cycle, a second way into e and a way out of the workspace; each folder is
// entered once, so x.txt matches once.
TEST_F(Workspace, SearchFollowsFolderLinksButEntersEachFolderOnce) {
  fs::create_directories(ws / "d" / "e");
  write_text(ws / "d" / "e" / "x.txt", "needle\n");
  fs::create_directory_symlink(ws, ws / "d" / "up");        // back to the root
  fs::create_directory_symlink(ws / "d", ws / "d" / "e" / "self");  // a cycle below
  fs::create_directory_symlink(ws / "d" / "e", ws / "again");     // a second way in
  fs::create_directories(out / "o");
  write_text(out / "o" / "y.txt", "needle\n");
  fs::create_directory_symlink(out / "o", ws / "d" / "outside");  // followed, like the system follows it

  // A walk that looped on the cycle would exceed the 30-second wait.
  Outcome o = within(30s, [&] { return h->call("agent_fs_search", {{"query", "needle"}}); }, [] {});
  ASSERT_TRUE(o.ok) << o.text;
  // y.txt lies outside the workspace but is reached through the link and matched.
  EXPECT_EQ(match_lines(Json::parse(o.text)), (std::vector<std::string>{"x.txt:1:needle", "y.txt:1:needle"}));
}

TEST_F(Workspace, SearchReachesTheBottomOfADeepTree) {
  fs::path deep = ws;
  // Builds a chain of 300 folders named d, writing a file every 50 levels: at 0, 50, ..., 250, six
  // files.
  for (int i = 0; i < 300; ++i) {
    deep /= "d";
    if (i % 50 == 0) {
      fs::create_directories(deep);
      write_text(deep / "f.txt", "needle " + std::to_string(i) + "\n");
    }
  }
  fs::create_directories(deep);
  write_text(deep / "bottom.txt", "a needle at the bottom\n");
  Json r = ok("agent_fs_search", {{"query", "needle"}});
  // Six files on the way down plus bottom.txt make 7 matches.
  ASSERT_EQ(r["matches"].size(), 7u);
  std::vector<std::string> paths;
  for (const auto& m : r["matches"]) paths.push_back(m["path"]);
  EXPECT_NE(std::find(paths.begin(), paths.end(), (deep / "bottom.txt").string()), paths.end());
}

// Checks that a folder that cannot be listed fails the whole search with the system error.
TEST_F(Workspace, SearchFailsWhenAFolderBelowCannotBeListed) {
  // Run as an unprivileged user in a child, since root may read any folder.
  fs::create_directories(ws / "ok");
  write_text(ws / "ok" / "a.txt", "abc\n");
  fs::create_directories(ws / "locked");
  ::chmod(ws.c_str(), 0755);
  ::chmod(ws.parent_path().c_str(), 0755);
  ::chmod((ws / "ok").c_str(), 0755);
  ::chmod((ws / "ok" / "a.txt").c_str(), 0644);
  ::chmod((ws / "locked").c_str(), 0);
  // The child drops privileges so the zero mode on locked takes effect; the parent only reads the
  // exit status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 3 marks a failed privilege drop and fails the test like a wrong result.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    std::vector<agent::FsSearchMatch> matches;
    // Calls search_dir directly, bypassing the app and gate; success or any other error gives exit
    // code 1.
    auto s = agent::search_dir(ws, "abc", matches);
    ::_exit(!s && s.error() == "Permission denied (os error 13)" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or signal in the child fails here rather than as a wrong exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
