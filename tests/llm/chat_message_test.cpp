/*
 * Pins the chat-message layer to exact JSON text. tool_definitions is compared byte for byte with
 * a fixed string. Page-style messages go through read_chat_messages and then
 * build_request_messages, and the resulting wire list is checked. read_chat_message is checked in
 * both its object and positional-array forms, with every error message given verbatim. All
 * comparisons are whole-string equality on dump_compact output, so key order inside each
 * expectation is part of what is tested.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "llm/chat_message.hpp"

using namespace tarnel;
using namespace tarnel::llm;
using json::Json;

// Object keys in the expected text come out in sorted order (function before type; description,
// name, parameters). Any change to a tool's wording, name or schema must be mirrored here.
TEST(ToolDefinitions, GoldenBytes) {
  const std::string expected =
      R"([{"function":{"description":"Run a shell command on the user's machine. Returns stdout, exit code, and state.",)"
      R"("name":"shell_run","parameters":{"properties":{"command":{"description":"One-line shell command","type":"string"}},)"
      R"("required":["command"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"Get workspace root, trust mode, and shell cwd.","name":"workspace_info",)"
      R"("parameters":{"properties":{},"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"List files in a directory relative to workspace.","name":"fs_list",)"
      R"("parameters":{"properties":{"path":{"description":"Relative path or . for workspace root","type":"string"}},)"
      R"("type":"object"}},"type":"function"},)"
      R"({"function":{"description":"Read a text file relative to workspace.","name":"fs_read",)"
      R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"Write or overwrite a file relative to workspace.","name":"fs_write",)"
      R"("parameters":{"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],)"
      R"("type":"object"}},"type":"function"},)"
      R"({"function":{"description":"Search for text in files under a directory.","name":"fs_search",)"
      R"("parameters":{"properties":{"path":{"type":"string"},"query":{"type":"string"}},"required":["query"],)"
      R"("type":"object"}},"type":"function"}])";
  // Array order is kept as written rather than sorted; for example, fs_write's required list stays
  // ["path","content"].
  EXPECT_EQ(json::dump_compact(tool_definitions()), expected);
}

TEST(BuildRequestMessages, Table) {
  // Each row runs the page form through both the reader and the builder. The page form spells
  // toolCallId and toolCalls in camel case, while the wire form expects tool_call_id and
  // tool_calls.
  struct Case {
    const char* name;
    // Both nullopt and an all-whitespace string yield no system message, as the first row shows.
    std::optional<std::string> context;
    const char* messages;  // as the page sends them
    const char* wire;      // compact, sorted keys
  } cases[] = {
      {"blank context adds nothing", " \n\t ", R"([])", R"([])"},
      {"context trimmed and first", "  Be brief.\n", R"([{"role":"user","content":"hi"}])",
       R"([{"content":"Be brief.","role":"system"},{"content":"hi","role":"user"}])"},
      {"role and content trimmed", std::nullopt, R"([{"role":" user ","content":"\u3000 word \n"}])",
       R"([{"content":"word","role":"user"}])"},
      {"unknown and wrong-case roles become user", std::nullopt,
       R"([{"role":"Assistant","content":"a"},{"role":"critic","content":"b"},{"role":"system","content":"c"},{"role":"assistant","content":"d"}])",
       R"([{"content":"a","role":"user"},{"content":"b","role":"user"},{"content":"c","role":"system"},{"content":"d","role":"assistant"}])"},
      {"tool without id dropped even with content", std::nullopt, R"([{"role":"tool","content":"out"}])", R"([])"},
      {"tool with empty id and blank content kept", std::nullopt, R"([{"role":"tool","content":"  ","toolCallId":""}])",
       R"([{"content":"","role":"tool","tool_call_id":""}])"},
      {"tool id kept untrimmed, tool calls ignored", std::nullopt,
       R"([{"role":" tool","content":" r ","toolCallId":" c1 ","toolCalls":[{"id":"x","name":"y","arguments":"{}"}]}])",
       R"([{"content":"r","role":"tool","tool_call_id":" c1 "}])"},
      {"user with tool calls becomes assistant, blank content null", std::nullopt,
       R"([{"role":"user","content":" ","toolCalls":[{"id":"c1","name":"shell_run","arguments":"{not json"}]}])",
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{not json","name":"shell_run"},"id":"c1","type":"function"}]}])"},
      {"assistant with tool calls keeps trimmed content", std::nullopt,
       R"([{"role":"assistant","content":" ok ","toolCalls":[{"id":"","name":"fs_read","arguments":"{\"path\":\"a\"}"},{"id":"2","name":"n","arguments":""}]}])",
       R"([{"content":"ok","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}","name":"fs_read"},"id":"","type":"function"},{"function":{"arguments":"","name":"n"},"id":"2","type":"function"}]}])"},
      {"empty tool calls and blank content dropped", std::nullopt, R"([{"role":"assistant","content":" ","toolCalls":[]}])",
       R"([])"},
      {"empty tool calls with content is plain", std::nullopt, R"([{"role":"assistant","content":"x","toolCalls":[]}])",
       R"([{"content":"x","role":"assistant"}])"},
      {"null tool calls like absent", std::nullopt, R"([{"role":"user","content":"x","toolCalls":null,"toolCallId":null}])",
       R"([{"content":"x","role":"user"}])"},
      {"all blank gives empty list", std::nullopt, R"([{"role":"user","content":""},{"role":"assistant","content":"\n"}])",
       R"([])"},
      {"order kept, nothing merged", "ctx", R"([{"role":"user","content":"a"},{"role":"user","content":"a"}])",
       R"([{"content":"ctx","role":"system"},{"content":"a","role":"user"},{"content":"a","role":"user"}])"},
  };
  // Rules these rows fix. Roles and contents are trimmed, including a full-width space. Only the
  // exact lower-case names user, assistant, system and tool survive; any other role becomes user.
  // A tool message needs a toolCallId, but its id is never trimmed. Any non-empty toolCalls turns
  // the message into assistant, with blank content becoming null. Tool-call arguments pass through
  // unparsed. Blank messages without calls are dropped, and duplicates are never merged.
  for (const auto& c : cases) {
    auto msgs = read_chat_messages(Json::parse(c.messages));
    // ASSERT returns from the whole test, so a row the reader rejects also stops every row after
    // it.
    ASSERT_TRUE(msgs.ok()) << c.name << ": " << msgs.error();
    EXPECT_EQ(json::dump_compact(build_request_messages(c.context, *msgs)), c.wire) << c.name;
  }
}

TEST(ChatMessageReader, ObjectAndArrayForms) {
  // The array form is positional: role, content, toolCallId, then toolCalls, and each call is
  // itself [id, name, arguments].
  auto m = read_chat_message(Json::parse(R"(["assistant","hi",null,[["c1","fs_read","{}"]]])"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->role, "assistant");
  EXPECT_FALSE(m->tool_call_id.has_value());
  ASSERT_TRUE(m->tool_calls.has_value());
  EXPECT_EQ((*m->tool_calls)[0], (AgentToolCall{"c1", "fs_read", "{}"}));
  // Only the last two positions may be left off; a one-element array is rejected in the Errors
  // test.
  auto short_form = read_chat_message(Json::parse(R"(["user","x"])"));
  ASSERT_TRUE(short_form.ok());
  EXPECT_FALSE(short_form->tool_calls.has_value());
  // Unknown object keys are ignored rather than rejected.
  auto extra = read_chat_message(Json::parse(R"({"role":"user","content":"x","other":5})"));
  EXPECT_TRUE(extra.ok());
  // tool_call_record keeps the key order id, name, arguments, which is not sorted, unlike the wire
  // messages.
  EXPECT_EQ(json::dump_compact(tool_call_record({"i", "n", "{\"a\":1}"})), R"({"id":"i","name":"n","arguments":"{\"a\":1}"})");
}

// Each message is matched exactly. Note that content may not be null, whereas a null toolCalls or
// toolCallId reads as absent. A tool call in array form must have exactly three elements: two
// gives a length error naming AgentToolCall, and four gives "expected fewer elements".
TEST(ChatMessageReader, Errors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `role`"},
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"user","content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"role":"user","content":null})", "invalid type: null, expected a string"},
      {R"({"role":"user","content":"x","toolCallId":7})", "invalid type: integer `7`, expected a string"},
      {R"({"role":"user","content":"x","toolCalls":"c"})", "invalid type: string \"c\", expected a sequence"},
      {R"({"role":"user","content":"x","toolCalls":[{"name":"n","arguments":"{}"}]})", "missing field `id`"},
      {R"({"role":"user","content":"x","toolCalls":[{"id":"i"}]})", "missing field `name`"},
      {R"({"role":"user","content":"x","toolCalls":[{"id":"i","name":"n"}]})", "missing field `arguments`"},
      {R"({"role":"user","content":"x","toolCalls":[{"id":"i","name":"n","arguments":{}}]})",
       "invalid type: map, expected a string"},
      {R"({"role":"user","content":"x","toolCalls":[["i","n"]]})",
       "invalid length 2, expected struct AgentToolCall with 3 elements"},
      {R"({"role":"user","content":"x","toolCalls":[["i","n","a","b"]]})",
       "invalid length 4, expected fewer elements in array"},
      {R"(["user"])", "invalid length 1, expected struct ChatMessage with 4 elements"},
      {R"(["user","x",null,null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("hello")", "invalid type: string \"hello\", expected struct ChatMessage"},
      {R"(3)", "invalid type: integer `3`, expected struct ChatMessage"},
  };
  for (const auto& c : cases) {
    auto r = read_chat_message(Json::parse(c.input));
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  // A list fails on its first bad element, and the error carries no index or position prefix.
  auto list = read_chat_messages(Json::parse(R"([{"role":"user","content":"ok"},{"role":"user"}])"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "missing field `content`");
}
