#pragma once
// The page's conversation records (ChatMessage, AgentToolCall), their JSON
// readers and writer, the conversion into wire messages of the
// chat-completions format, and the six tool schemas offered to the model.
//
// Wire messages, wire tool calls and tool schemas are generic maps (`Json`,
// keys sorted by byte); the records sent back to the page keep their declared
// key order (`OJson`).
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::llm {

using json::Json;
using json::OJson;

struct AgentToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the tool's JSON argument text, never parsed here
  bool operator==(const AgentToolCall&) const = default;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<AgentToolCall>> tool_calls;
};

// Readers of the JSON the page sends: an object with the camelCase keys, or
// an array of the values in declared order. Error texts follow the usual
// record-reader wording ("missing field `role`", "invalid type: ...").
Result<AgentToolCall, std::string> read_tool_call(const Json& v);
Result<ChatMessage, std::string> read_chat_message(const Json& v);
// Reads a whole "messages" list; the first bad record fails the list.
Result<std::vector<ChatMessage>, std::string> read_chat_messages(const Json& list);

// {"id","name","arguments"} in that order.
OJson tool_call_record(const AgentToolCall& call);

// Wire tool calls: {"function":{"arguments","name"},"id","type":"function"}.
Json tool_calls_to_json(const std::vector<AgentToolCall>& calls);

// The page's conversation and optional system context as wire messages.
Json build_request_messages(const std::optional<std::string>& system_context, std::vector<ChatMessage> messages);

// The six tool schemas, in their fixed order; built afresh at each call.
Json tool_definitions();

}  // namespace tarnel::llm
