// The agent tool executor: every tool through agent_execute_tool with good and
// ill-formed arguments, its result record and its audit lines (a real bash in
// a pty for the shell tools).
#include "agent/tool_executor.hpp"
#include "fixture.hpp"

using namespace tarnel;
using namespace tarnel::fstools_test;

namespace {

// Fixture that wraps the inherited tool() call and audit() log so each test can assert success or
// failure in one line and compare whole audit sequences as strings.
struct Executor : Workspace {
  // Error text is not always JSON (for example "fs_read requires path"), so parsing happens only
  // on success; on failure the expectation is recorded and an empty Json is returned, letting the
  // test continue instead of throwing from the parse.
  Json ok_tool(const std::string& name, const std::string& arguments, Json extra = Json::object()) {
    Outcome o = tool(name, arguments, std::move(extra));
    EXPECT_TRUE(o.ok) << name << " " << arguments << ": " << o.text;
    return o.ok ? Json::parse(o.text) : Json();
  }
  // Returns the raw text, because refusals come either as plain messages or as AppError JSON, and
  // each test parses only what it expects.
  std::string failing_tool(const std::string& name, const std::string& arguments) {
    Outcome o = tool(name, arguments);
    EXPECT_FALSE(o.ok) << name << " " << arguments << ": " << o.text;
    return o.text;
  }
  // Flattens each entry to "kind|detail", e.g. "tool|fs_write {\"path\":\"full.txt\"}", so an
  // exact order of audit lines can be compared with a string vector.
  std::vector<std::string> audit_details() {
    std::vector<std::string> v;
    for (const auto& e : audit()) v.push_back(e["kind"].get<std::string>() + "|" + e["detail"].get<std::string>());
    return v;
  }
};

TEST_F(Executor, FileToolsWithGoodArguments) {
  write_text(ws / "a.txt", "hello\n");
  fs::create_directory(ws / "sub");

  // The padded name " fs_list\t" still resolves to fs_list, and empty arguments list the workspace
  // root itself.
  Outcome list = tool(" fs_list\t", "");
  ASSERT_TRUE(list.ok) << list.text;
  // Exact text pins the record's key order tool, success, data, error, the sorted data keys, a
  // directory size of 0 and the file size 6 for "hello\n".
  EXPECT_EQ(list.text, R"({"tool":"fs_list","success":true,"data":{"entries":[{"isDir":false,"name":"a.txt","size":6},)"
                       R"({"isDir":true,"name":"sub","size":0}],"path":)" +
                           json::quote(ws.string()) + R"(},"error":null})");
  // A relative path is resolved against the workspace root before listing.
  EXPECT_EQ(ok_tool("fs_list", R"({"path":"sub"})")["data"]["path"], (ws / "sub").string());

  // The executor's data goes out with sorted keys; the command keeps declared order.
  Outcome read = tool("fs_read", R"({"path":"a.txt"})");
  EXPECT_EQ(read.text, R"({"tool":"fs_read","success":true,"data":{"binary":false,"content":"hello\n","path":)" +
                           json::quote((ws / "a.txt").string()) + R"(,"truncated":false},"error":null})");
  // rfind with position 0 is a starts-with check: the command's own answer opens with "path".
  EXPECT_EQ(h->call("agent_fs_read", {{"path", "a.txt"}}).text.rfind(R"({"path":)", 0), 0u);

  Json w = ok_tool("fs_write", R"({"path":"sub/new.txt","content":"abc"})");
  // "abc" is 3 bytes, and the reported path is absolute.
  EXPECT_EQ(w["data"], Json({{"bytesWritten", 3}, {"path", (ws / "sub/new.txt").string()}}));
  EXPECT_EQ(read_text(ws / "sub/new.txt"), "abc");

  // The query "HELLO" finds "hello", so the search ignores case, and the match text drops the
  // line's newline.
  Json s = ok_tool("fs_search", R"({"query":"HELLO","path":"."})");
  EXPECT_EQ(s["data"].dump(), Json({{"matches", {{{"line", 1}, {"path", (ws / "a.txt").string()}, {"text", "hello"}}}},
                                    {"query", "HELLO"}})
                                  .dump());
}

TEST_F(Executor, IllFormedArgumentsCountAsMissing) {
  write_text(ws / "a.txt", "x");
  struct Case {
    const char* name;
    const char* arguments;
    const char* error;  // nullptr: succeeds
  };
  // Arguments of the wrong type, or that are not an object, count as absent: fs_list falls back to
  // the root while the other tools report what they need; the "shell" alias reports under the name
  // shell_run.
  const std::vector<Case> cases = {
      {"fs_list", R"({"path":5})", nullptr},  // lists the root
      {"fs_list", "[1,2]", nullptr},
      {"fs_list", "  ", nullptr},
      {"fs_read", R"({"path":5})", "fs_read requires path"},
      {"fs_read", R"({"path":null})", "fs_read requires path"},
      {"fs_read", R"(["a.txt"])", "fs_read requires path"},
      {"fs_read", "\"a.txt\"", "fs_read requires path"},
      {"fs_write", R"({"content":"x"})", "fs_write requires path"},
      {"fs_search", R"({"query":{"q":1}})", "fs_search requires query"},
      {"fs_search", "", "fs_search requires query"},
      {"shell_run", "", "shell_run requires command"},
      {"shell", R"({"command":["ls"]})", "shell_run requires command"},
  };
  for (const auto& c : cases) {
    Outcome o = tool(c.name, c.arguments);
    if (c.error) {
      EXPECT_FALSE(o.ok) << c.name << " " << c.arguments;
      EXPECT_EQ(o.text, c.error) << c.name << " " << c.arguments;
    } else {
      ASSERT_TRUE(o.ok) << c.name << " " << c.arguments << ": " << o.text;
      // Every succeeding row lists the workspace root, whatever the bad argument was.
      EXPECT_EQ(Json::parse(o.text)["data"]["path"], ws.string()) << c.arguments;
    }
  }
  // Every call whose arguments parsed was audited, before it ran.
  EXPECT_EQ(audit().size(), cases.size());

  // A write without content empties the file: the tool line comes before the write's own.
  write_text(ws / "full.txt", "content");
  ok_tool("fs_write", R"({"path":"full.txt"})");
  EXPECT_EQ(read_text(ws / "full.txt"), "");
  auto details = audit_details();
  ASSERT_GE(details.size(), 2u);
  // The audit detail is the tool name, a space and the raw argument text.
  EXPECT_EQ(details[details.size() - 2], R"(tool|fs_write {"path":"full.txt"})");
  // The write's own line gives the absolute path and "(0 bytes)".
  EXPECT_EQ(details.back(), "fs_write|" + (ws / "full.txt").string() + " (0 bytes)");
}

TEST_F(Executor, InvalidJsonAndUnknownNames) {
  // The parser's position is part of the message: `{"path":` is 8 characters, so it fails at
  // column 8.
  EXPECT_EQ(failing_tool("fs_list", "{\"path\":"), "Invalid tool arguments JSON: EOF while parsing a value at line 1 column 8");
  // Arguments are parsed before the name is looked up, so even the unknown name "nope" gets the
  // JSON error rather than the unknown-tool one.
  for (const char* name : {"shell_run", "shell", "fs_list", "fs_read", "fs_write", "fs_search", "workspace_info", "nope"}) {
    EXPECT_EQ(failing_tool(name, "{} x"), "Invalid tool arguments JSON: trailing characters at line 1 column 4") << name;
    // Single quotes are not JSON; only the message prefix is checked because the parser's wording
    // is not pinned here.
    EXPECT_EQ(failing_tool(name, "{'path':1}").rfind("Invalid tool arguments JSON: ", 0), 0u) << name;
  }
  EXPECT_TRUE(audit().empty());  // nothing audited for arguments that did not parse

  // Name lookup is case-sensitive, and an unknown name is an AppError with code internal and
  // retryable true.
  EXPECT_EQ(failing_tool("FS_LIST", "{}"),
            R"({"code":"internal","message":"Unknown agent tool: FS_LIST","retryable":true})");
  // A blank name is trimmed to empty, so the message ends right after the colon.
  EXPECT_EQ(failing_tool("  ", R"({"a":1})"), R"({"code":"internal","message":"Unknown agent tool: ","retryable":true})");
  // Unknown names are still audited: the trimmed name plus a space plus the arguments, giving
  // "tool| {\"a\":1}" for the blank one.
  EXPECT_EQ(audit_details(), (std::vector<std::string>{"tool|FS_LIST {}", R"(tool| {"a":1})"}));
}

TEST_F(Executor, FileToolOutsideTheWorkspaceNeedsAPathToken) {
  const fs::path secret = out / "secret.txt";
  write_text(secret, "s3cret");
  const std::string args = R"({"path":)" + json::quote(secret.string()) + "}";
  // Without a token the read is refused with code path_policy and the absolute path as detail.
  Json refusal = Json::parse(failing_tool("fs_read", args));
  EXPECT_EQ(refusal["code"], "path_policy");
  EXPECT_EQ(refusal["detail"], secret.string());

  // The token is passed as an extra field beside the arguments, and issued for this exact path
  // with the read scope.
  Json r = ok_tool("fs_read", args, {{"pathApprovalToken", issue(secret, "read")}});
  EXPECT_EQ(r["data"]["content"], "s3cret");

  const fs::path target = out / "w.txt";
  const std::string wargs = R"({"path":)" + json::quote(target.string()) + R"(,"content":"hi"})";
  EXPECT_EQ(Json::parse(failing_tool("fs_write", wargs))["code"], "path_policy");
  // The write needs its own token issued with the write scope.
  ok_tool("fs_write", wargs, {{"pathApprovalToken", issue(target, "write")}});
  EXPECT_EQ(read_text(target), "hi");
  auto details = audit_details();
  // Five lines: four tool lines (two refused, two allowed) and one line from the successful write;
  // the successful read adds no line of its own.
  ASSERT_EQ(details.size(), 5u);
  EXPECT_EQ(details.back(), "fs_write|" + target.string() + " (2 bytes)");
}

TEST_F(Executor, ShellToolsAndWorkspaceInfo) {
  // Before any shell command has run, shellActive is false and shellCwd empty.
  Json info = ok_tool("workspace_info", "");
  EXPECT_EQ(info["data"].dump(), Json({{"shellActive", false},
                                       {"shellCwd", ""},
                                       {"trustMode", "standard"},
                                       {"workspaceRoot", ws.string()}})
                                     .dump());

  // The extra cwd field sets where the command runs.
  Json run = ok_tool("shell_run", R"({"command":"echo hi"})", {{"cwd", ws.string()}});
  EXPECT_EQ(run["tool"], "shell_run");
  EXPECT_TRUE(run["success"]);
  EXPECT_TRUE(run["error"].is_null());
  // The trailing newline of echo's output is not in stdout.
  EXPECT_EQ(run["data"]["stdout"], "hi");
  std::vector<std::string> keys;
  // Iterating the parsed object yields the data keys in sorted order.
  for (auto it = run["data"].begin(); it != run["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "duration_ms", "message", "saw_output", "state", "status_code",
                                            "stderr", "stdout", "success"}));

  // A command that fails is a result, not an error.
  Outcome failed = tool("shell", R"({"command":"false"})", {{"cwd", ws.string()}});
  ASSERT_TRUE(failed.ok) << failed.text;
  Json f = Json::parse(failed.text);
  EXPECT_EQ(f["tool"], "shell");
  EXPECT_FALSE(f["success"]);
  EXPECT_EQ(f["data"]["state"], "failed");
  // false exits with 1, reported as state failed with success false.
  EXPECT_EQ(f["data"]["status_code"], 1);
  // The text order of the result record itself.
  EXPECT_EQ(failed.text.rfind(R"({"tool":"shell","success":false,"data":{"cwd":)", 0), 0u);
  EXPECT_NE(failed.text.find(R"(},"error":null})"), std::string::npos);

  // After a run, the shell counts as active and reports the cwd it was given.
  info = ok_tool("workspace_info", "{}");
  EXPECT_TRUE(info["data"]["shellActive"]);
  EXPECT_EQ(info["data"]["shellCwd"], ws.string());

  // The shell runner's own refusals come through unchanged.
  Json blocked = Json::parse(failing_tool("shell_run", R"({"command":"sudo rm -rf /tmp/nothing-here"})"));
  // The call carries no cwd, and the refusal is still safety_blocked.
  EXPECT_EQ(blocked["code"], "safety_blocked");

  // Each shell command adds "shell_run|<command>" after its tool line, workspace_info adds none,
  // and the blocked sudo command has only its tool line; empty arguments leave a trailing space
  // after the name.
  EXPECT_EQ(audit_details(), (std::vector<std::string>{
                                 "tool|workspace_info ",
                                 R"(tool|shell_run {"command":"echo hi"})",
                                 "shell_run|echo hi",
                                 R"(tool|shell {"command":"false"})",
                                 "shell_run|false",
                                 "tool|workspace_info {}",
                                 R"(tool|shell_run {"command":"sudo rm -rf /tmp/nothing-here"})",
                             }));
}

TEST(SortedKeys, NestedObjectsInByteOrder) {
  json::OJson v = json::OJson::parse(R"({"b":1,"a":[{"z":1,"Z":2}],"B":{"y":1,"x":2}})");
  // Keys are sorted by byte value at every depth, including objects inside arrays: "B" sorts
  // before "a" and "Z" before "z", while array order is kept.
  EXPECT_EQ(json::dump_compact(agent::with_sorted_keys(v)), R"({"B":{"x":2,"y":1},"a":[{"Z":2,"z":1}],"b":1})");
}

}  // namespace
