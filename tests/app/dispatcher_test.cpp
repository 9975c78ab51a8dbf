/*
 * Exercises the command dispatcher through a HeadlessApp. It covers the shape of the command
 * table, exact name matching, how arguments are read and how errors in them are reported, refusal
 * of bytes payloads, unmanaged state, asynchronous replies and the tarnel-invoke tool. Reader lets
 * a test run only the argument-reading step, so command bodies never execute. Error texts are
 * compared whole, so any change to their wording must be mirrored here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/headless.hpp"
#include "support/support.hpp"

using namespace tarnel;

namespace {

// Reads a command's arguments through the dispatcher without running a body.
struct Reader {
  HeadlessApp h;
  Reader() {
    // Stand-ins for states whose modules may not be part of this build.
    for (int k = 0; k < static_cast<int>(StateKind::Count); ++k)
      if (!h.states.has(static_cast<StateKind>(k))) h.states.manage_raw(static_cast<StateKind>(k), std::make_shared<int>(0));
  }
  // Returns "no match" for an unknown name, the argument error's text, or "ok". Passing out lets
  // the test inspect the values read into that call afterwards.
  std::string read(std::string_view name, const Json& args, CommandCall* out = nullptr) {
    const CommandDecl* d = Dispatcher::match(name);
    if (!d) return "no match";
    CommandCall local(h.app, d->name);
    CommandCall& call = out ? *out : local;
    auto e = h.dispatcher.read_params(*d, CallArgs(args), call);
    return e ? e->text : "ok";
  }
};

}  // namespace

TEST(Dispatcher, TableShape) {
  auto t = command_table();
  // These counts pin the table: adding or removing a command, or changing a command's mode, means
  // updating the 68 and the 5 here.
  ASSERT_EQ(t.size(), 68u);
  int async = 0;
  for (const auto& d : t) {
    // Names run from 13 to 33 bytes; the matching test probes 12 and 34, just outside that range.
    EXPECT_GE(d.name.size(), 13u);
    EXPECT_LE(d.name.size(), 33u);
    // match returns the table's own entry, so each name maps back to itself and no two entries
    // share a name.
    EXPECT_EQ(Dispatcher::match(d.name), &d);
    async += d.mode == Mode::Async;
  }
  EXPECT_EQ(async, 5);
}

TEST(Dispatcher, NamesMatchExactlyAndCaseSensitively) {
  EXPECT_NE(Dispatcher::match("get_chat_store"), nullptr);
  // Matching is exact: a case change, a trailing space, a prefix, the empty name and the
  // out-of-range lengths all miss.
  for (const char* bad : {"Get_chat_store", "get_chat_store ", "get_chat", "", "abcdefghijkl", std::string(34, 'a').c_str()})
    EXPECT_EQ(Dispatcher::match(bad), nullptr) << bad;
  HeadlessApp h;
  auto o = h.call("get_chat_store ");
  EXPECT_FALSE(o.ok);
  // The unknown name is echoed exactly as given, so its trailing space shows up as two spaces
  // before "not found".
  EXPECT_EQ(o.text, "Command get_chat_store  not found");
  // invoke reports an unknown name by returning false and never calls the reply callback.
  EXPECT_FALSE(h.dispatcher.invoke("Get_chat_store", Json::object(), [](Outcome) { FAIL() << "answered"; }));
}

TEST(Dispatcher, ArgumentErrors) {
  Reader r;
  // Each error reads "invalid args `KEY` for command `NAME`: " followed by the detail. Keys are
  // checked in declaration order, so the first bad one is named. Null satisfies an optional key
  // but not a required boolean, and extra keys are ignored. A non-object counts as if every key
  // were missing, and 2147483648 is one past the i32 maximum.
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  } cases[] = {
      {"check_command_safety", "{}",
       "invalid args `command` for command `check_command_safety`: command check_command_safety missing required key command"},
      {"shell_session_run", R"({"command":"ls","timeoutMs":-5})",
       "invalid args `timeoutMs` for command `shell_session_run`: invalid value: integer `-5`, expected u64"},
      {"shell_session_run", R"({"command":"ls","timeoutMs":1.5})",
       "invalid args `timeoutMs` for command `shell_session_run`: invalid type: floating point `1.5`, expected u64"},
      {"shell_session_run", R"({"command":"ls","timeoutMs":null,"hitlApproved":null,"cwd":""})", "ok"},
      {"set_agent_experimental_flags", R"({"useGgufForLocalChat":true})",
       "invalid args `sandboxShellInYolo` for command `set_agent_experimental_flags`: command set_agent_experimental_flags missing required key sandboxShellInYolo"},
      {"set_agent_experimental_flags", R"({"useGgufForLocalChat":true,"sandboxShellInYolo":null})",
       "invalid args `sandboxShellInYolo` for command `set_agent_experimental_flags`: invalid type: null, expected a boolean"},
      {"agent_fs_write", "{}", "invalid args `path` for command `agent_fs_write`: command agent_fs_write missing required key path"},
      {"check_command_safety", R"({"command":"ls","unknown":1})", "ok"},
      {"check_command_safety", R"(["ls"])",
       "invalid args `command` for command `check_command_safety`: command check_command_safety missing required key command"},
      {"get_platform_info", R"("not an object")", "ok"},
      {"simulate_click", R"({"x":-1,"y":2147483648})",
       "invalid args `y` for command `simulate_click`: invalid value: integer `2147483648`, expected i32"},
      {"import_knowledge_files", R"({"sourcePaths":["a",2],"category":"x"})",
       "invalid args `sourcePaths` for command `import_knowledge_files`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.read(c.command, json::parse_value(c.args).value()), c.expected) << c.command << " " << c.args;
}

TEST(Dispatcher, OptionalValuesReachTheBodyAsAbsentOrPresent) {
  Reader r;
  CommandCall call(r.h.app, "shell_session_run");
  ASSERT_EQ(r.read("shell_session_run", json::parse_value(R"({"command":"ls","timeoutMs":null,"cwd":""})").value(), &call), "ok");
  EXPECT_EQ(call.text("command"), "ls");
  // A null reaches the body as absent, while an empty string stays present.
  EXPECT_FALSE(call.opt_u64("timeoutMs").has_value());
  ASSERT_TRUE(call.opt_text("cwd").has_value());
  EXPECT_EQ(*call.opt_text("cwd"), "");
}

TEST(Dispatcher, BytesPayloadIsRefusedForEveryArgument) {
  HeadlessApp h;
  const CommandDecl* d = Dispatcher::match("get_window_mode");
  // get_window_mode reads no arguments, so a bytes payload passes. list_knowledge_files needs
  // category, so it is refused with that key named.
  EXPECT_EQ(h.dispatcher.read_params(*d, CallArgs(RawBytes{"x"}), *std::make_unique<CommandCall>(h.app, d->name)), std::nullopt);
  d = Dispatcher::match("list_knowledge_files");
  CommandCall call(h.app, d->name);
  auto e = h.dispatcher.read_params(*d, CallArgs(RawBytes{"x"}), call);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text,
            "invalid args `category` for command `list_knowledge_files`: command list_knowledge_files expected a value "
            "for key category but the IPC call used a bytes payload");
}

TEST(Dispatcher, UnregisteredStateIsNamed) {
  StateRegistry empty;
  RecordingSink sink;
  AppHandle app(empty, sink);
  Dispatcher d(app, 1);
  // With an empty StateRegistry, run_here fails and names the state field the command needs,
  // instead of running the body.
  auto o = d.run_here(*Dispatcher::match("shell_session_status"), Json::object());
  EXPECT_EQ(o.text,
            "state not managed for field `shellState` on command `shell_session_status`. You must call `.manage()` "
            "before using this command");
}

TEST(Dispatcher, AsyncCommandsAnswerLater) {
  HeadlessApp h;
  std::promise<Outcome> p;
  auto f = p.get_future();
  // invoke returns true at once; the outcome, here an argument error, arrives later through the
  // callback, which the test waits on for up to ten seconds.
  bool handled = h.dispatcher.invoke("plan_shell_command", Json::object(), [&](Outcome o) { p.set_value(o); });
  EXPECT_TRUE(handled);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().text, "invalid args `intent` for command `plan_shell_command`: command plan_shell_command missing required key intent");
}

TEST(Dispatcher, CommandsStillWithoutBody) {
  // Informational: lists what this build cannot answer yet.
  auto missing = Dispatcher::commands_without_body();
  // Only prints; the test passes whatever the list holds.
  for (const auto& m : missing) std::printf("no body yet: %s\n", m.c_str());
  SUCCEED();
}

TEST(Dispatcher, InvokeToolAnswersOverStdout) {
  // The tool exits with 1 and prints the dispatcher's error text for an unknown command.
  auto r = tarnel::testing::invoke_tool("no_such_command_here", "{}");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Command no_such_command_here not found");
}
