/*
 * Reads chat messages and tool calls from JSON and builds the message list and tool list for a
 * function-calling model request. Each reader accepts two forms: a positional array or an object
 * with named fields. Each reader stops at the first problem and returns one error string.
 * `build_request_messages` trims and filters the parsed messages, and `tool_definitions` describes
 * the six tools offered to the model. At load, a check is registered so the dispatcher validates
 * every "messages" record with `read_chat_message`.
 */
#include "llm/chat_message.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "common/text.hpp"

namespace tarnel::llm {

namespace {

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

// Accepts only a JSON string; any other type yields the error from `json::as_string`.
Result<std::string, std::string> read_text(const Json& v) { return json::as_string(v); }

Result<std::optional<std::string>, std::string> read_opt_text(const Json& v) {
  // Null counts as absent and gives an empty optional rather than an error.
  if (v.is_null()) return std::optional<std::string>{};
  auto r = json::as_string(v);
  if (!r) return err(std::move(r).error());
  return std::optional<std::string>(std::move(*r));
}

Result<std::optional<std::vector<AgentToolCall>>, std::string> read_opt_calls(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<AgentToolCall>>{};
  if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
  std::vector<AgentToolCall> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto c = read_tool_call(e);
    if (!c) return err(std::move(c).error());
    out.push_back(std::move(*c));
  }
  return std::optional<std::vector<AgentToolCall>>(std::move(out));
}

// Used as the "expected" part of length errors in the array form.
constexpr const char* kToolCallSeq = "struct AgentToolCall with 3 elements";
constexpr const char* kMessageSeq = "struct ChatMessage with 4 elements";

}  // namespace

Result<AgentToolCall, std::string> read_tool_call(const Json& v) {
  AgentToolCall out;
  if (v.is_array()) {
    std::string* fields[] = {&out.id, &out.name, &out.arguments};
    for (std::size_t i = 0; i < 3; ++i) {
      // Reports how many elements were found: ["a","b"] gives "invalid length 2, expected struct
      // AgentToolCall with 3 elements".
      if (i >= v.size()) return err(invalid_length(i, kToolCallSeq));
      auto s = read_text(v[i]);
      if (!s) return err(std::move(s).error());
      *fields[i] = std::move(*s);
    }
    // Checked only after all three fields have been read, so a type error in the first three
    // elements is reported before the length error.
    if (v.size() > 3) return err(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  if (!v.is_object()) return err(json::invalid_type(v, "struct AgentToolCall"));
  // Present keys are checked in the object's (sorted) order, then missing
  // keys in declared order, as a map-driven record reader does.
  bool seen[3] = {false, false, false};
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Keys other than the three fields are skipped without error.
    int idx = it.key() == "id" ? 0 : it.key() == "name" ? 1 : it.key() == "arguments" ? 2 : -1;
    if (idx < 0) continue;
    auto s = read_text(it.value());
    if (!s) return err(std::move(s).error());
    (idx == 0 ? out.id : idx == 1 ? out.name : out.arguments) = std::move(*s);
    seen[idx] = true;
  }
  const char* names[] = {"id", "name", "arguments"};
  for (int i = 0; i < 3; ++i)
    if (!seen[i]) return err(fmt::format("missing field `{}`", names[i]));
  return out;
}

Result<ChatMessage, std::string> read_chat_message(const Json& v) {
  ChatMessage out;
  if (v.is_array()) {
    // Role and content are required; the tool call id and the tool calls are optional trailing
    // elements.
    for (std::size_t i = 0; i < 2; ++i) {
      if (i >= v.size()) return err(invalid_length(i, kMessageSeq));
      auto s = read_text(v[i]);
      if (!s) return err(std::move(s).error());
      (i == 0 ? out.role : out.content) = std::move(*s);
    }
    if (v.size() > 2) {
      auto id = read_opt_text(v[2]);
      if (!id) return err(std::move(id).error());
      out.tool_call_id = std::move(*id);
    }
    if (v.size() > 3) {
      auto calls = read_opt_calls(v[3]);
      if (!calls) return err(std::move(calls).error());
      out.tool_calls = std::move(*calls);
    }
    if (v.size() > 4) return err(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  if (!v.is_object()) return err(json::invalid_type(v, "struct ChatMessage"));
  // The object form uses camelCase keys. Unknown keys are ignored, and a missing role is reported
  // before a missing content.
  bool has_role = false, has_content = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "role" || k == "content") {
      auto s = read_text(it.value());
      if (!s) return err(std::move(s).error());
      (k == "role" ? out.role : out.content) = std::move(*s);
      (k == "role" ? has_role : has_content) = true;
    } else if (k == "toolCallId") {
      auto id = read_opt_text(it.value());
      if (!id) return err(std::move(id).error());
      out.tool_call_id = std::move(*id);
    } else if (k == "toolCalls") {
      auto calls = read_opt_calls(it.value());
      if (!calls) return err(std::move(calls).error());
      out.tool_calls = std::move(*calls);
    }
  }
  if (!has_role) return err(std::string("missing field `role`"));
  if (!has_content) return err(std::string("missing field `content`"));
  return out;
}

Result<std::vector<ChatMessage>, std::string> read_chat_messages(const Json& list) {
  // The first bad record ends the read, and its error is returned without its position in the
  // list.
  if (!list.is_array()) return err(json::invalid_type(list, "a sequence"));
  std::vector<ChatMessage> out;
  out.reserve(list.size());
  for (const auto& rec : list) {
    auto m = read_chat_message(rec);
    if (!m) return err(std::move(m).error());
    out.push_back(std::move(*m));
  }
  return out;
}

// Builds an object with only three keys, without the "type" and "function" nesting used by
// `tool_calls_to_json`.
OJson tool_call_record(const AgentToolCall& call) {
  OJson o = OJson::object();
  o["id"] = call.id;
  o["name"] = call.name;
  o["arguments"] = call.arguments;
  return o;
}

Json tool_calls_to_json(const std::vector<AgentToolCall>& calls) {
  Json out = Json::array();
  for (const auto& c : calls) {
    // Puts name and arguments under "function" with a fixed type of "function"; arguments stay a
    // string.
    out.push_back(Json{{"id", c.id},
                       {"type", "function"},
                       {"function", Json{{"name", c.name}, {"arguments", c.arguments}}}});
  }
  return out;
}

Json build_request_messages(const std::optional<std::string>& system_context, std::vector<ChatMessage> messages) {
  Json out = Json::array();
  if (system_context) {
    // A system context that is empty after trimming adds no system message.
    std::string ctx = text::trim(*system_context);
    if (!ctx.empty()) out.push_back(Json{{"role", "system"}, {"content", std::move(ctx)}});
  }
  for (auto& m : messages) {
    std::string role = text::trim(m.role);
    std::string content = text::trim(m.content);
    if (role == "tool") {
      // A tool reply without a call id cannot be matched to a call, so it is dropped.
      if (!m.tool_call_id) continue;
      out.push_back(Json{{"role", "tool"}, {"tool_call_id", std::move(*m.tool_call_id)}, {"content", std::move(content)}});
      continue;
    }
    // Any message carrying tool calls is sent as an assistant message, whatever its role. Its
    // content becomes null when empty.
    if (m.tool_calls && !m.tool_calls->empty()) {
      Json msg = Json::object();
      msg["role"] = "assistant";
      msg["content"] = content.empty() ? Json(nullptr) : Json(std::move(content));
      msg["tool_calls"] = tool_calls_to_json(*m.tool_calls);
      out.push_back(std::move(msg));
      continue;
    }
    if (content.empty()) continue;
    // The comparison is case-sensitive after trimming: " Assistant " becomes "Assistant" and is
    // sent as "user".
    const char* r = role == "assistant" ? "assistant" : role == "system" ? "system" : "user";
    out.push_back(Json{{"role", r}, {"content", std::move(content)}});
  }
  return out;
}

namespace {

Json string_param(const char* description = nullptr) {
  Json p = Json{{"type", "string"}};
  if (description) p["description"] = description;
  return p;
}

Json tool(const char* name, const char* description, Json properties, std::vector<std::string> required) {
  Json params = Json{{"type", "object"}, {"properties", std::move(properties)}};
  // The "required" key is omitted entirely when no parameter is required, as for `workspace_info`
  // and `fs_list`.
  if (!required.empty()) params["required"] = required;
  return Json{{"type", "function"},
              {"function", Json{{"name", name}, {"description", description}, {"parameters", std::move(params)}}}};
}

}  // namespace

Json tool_definitions() {
  Json out = Json::array();
  out.push_back(tool("shell_run", "Run a shell command on the user's machine. Returns stdout, exit code, and state.",
                     Json{{"command", string_param("One-line shell command")}}, {"command"}));
  out.push_back(tool("workspace_info", "Get workspace root, trust mode, and shell cwd.", Json::object(), {}));
  out.push_back(tool("fs_list", "List files in a directory relative to workspace.",
                     Json{{"path", string_param("Relative path or . for workspace root")}}, {}));
  out.push_back(tool("fs_read", "Read a text file relative to workspace.", Json{{"path", string_param()}}, {"path"}));
  out.push_back(tool("fs_write", "Write or overwrite a file relative to workspace.",
                     Json{{"path", string_param()}, {"content", string_param()}}, {"path", "content"}));
  out.push_back(tool("fs_search", "Search for text in files under a directory.",
                     Json{{"query", string_param()}, {"path", string_param()}}, {"query"}));
  return out;
}

// The dispatcher checks every record of a "messages" argument with this
// reader before any body runs.
[[maybe_unused]] static const bool kMessagesCheck =
    attach_record_check(ArgType::Messages, [](const Json& rec) -> std::optional<std::string> {
      // Only the error matters here: nullopt accepts the record, and a string rejects it with that
      // message.
      auto m = read_chat_message(rec);
      if (!m) return std::move(m).error();
      return std::nullopt;
    });

}  // namespace tarnel::llm
