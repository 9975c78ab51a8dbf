/*
 * Turns the two chat commands into one model exchange. read_wire checks the incoming messages and
 * builds the wire list; then the provider text picks either local_reply or cloud_request.
 * local_reply uses the embedded GGUF file when the agent settings name one, else the local model
 * server. cloud_request uses a key from resolve_cloud_api_key. Each network call creates its own
 * http::Client with the current limit from request_timeouts and the cap kMaxReplyBytes. Errors
 * built here are the JSON text of an AppError, with separate messages for send failures, read
 * failures, bad status, bad JSON and an unexpected reply shape.
 */
#include "llm/llm.hpp"

#include <mutex>

#include "agent/agent_settings.hpp"
#include "app/app_error.hpp"
#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "common/text.hpp"
#include "llm/chat_message.hpp"
#include "llm/cloud_config.hpp"
#include "llm/http_client.hpp"
#include "llm/local_inference.hpp"

namespace tarnel::llm {

namespace {

// Holds the test override of the time limits; the mutex lets a test change it while request
// threads read it.
struct TimeoutSlot {
  std::mutex mu;
  std::optional<RequestTimeouts> override_;
};
// A function-local static, so it is built on first use in a thread-safe way.
TimeoutSlot& timeout_slot() {
  static TimeoutSlot s;
  return s;
}

// Every error text this file builds goes through here, so callers always get the "llm" kind of
// AppError as JSON text.
std::string llm_error(std::string message, std::optional<std::string> detail = std::nullopt) {
  return AppError::llm(std::move(message), std::move(detail)).to_json();
}

// The reply as text: invalid UTF-8 replaced, so details and parsing see
// whole characters.
std::string body_text(const std::string& raw) { return text::from_utf8_lossy(raw); }

// Strict parse of the whole body; on failure only the parser's description comes back, and callers
// append a body excerpt themselves.
Result<Json, std::string> parse_reply(const std::string& body) {
  auto doc = json::parse_strict(body);
  if (!doc) return err(doc.error().text());
  return std::move(doc->value);
}

// Null-tolerant lookup: a null or non-object input yields nullptr, so chains such as
// member(member(x, "message"), "content") need one check at the end only.
const Json* member(const Json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// The returned pointer points into the Json value and stays valid only while that value lives.
const std::string* string_at(const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

}  // namespace

RequestTimeouts request_timeouts() {
  auto& s = timeout_slot();
  std::lock_guard lk(s.mu);
  // Without an override, the defaults of RequestTimeouts apply (for example 180000 ms for local
  // chat).
  return s.override_.value_or(RequestTimeouts{});
}

void set_request_timeouts_for_tests(std::optional<RequestTimeouts> t) {
  auto& s = timeout_slot();
  std::lock_guard lk(s.mu);
  s.override_ = t;
}

std::string resolve_ollama_url(const std::optional<std::string>& arg) {
  if (arg && !text::is_blank(*arg)) return text::strip_trailing_slashes(text::trim(*arg));
  auto stored = credentials::read_credential(kAccountOllamaUrl);
  if (stored && !text::is_blank(*stored)) return text::strip_trailing_slashes(text::trim(*stored));
  return kDefaultOllamaUrl;
}

Result<std::string, std::string> resolve_cloud_api_key() {
  if (auto v = first_env_var(kKeyVars)) return *v;
  auto stored = credentials::read_credential(kAccountApiKey);
  // A failure of the credential store is passed on as is, not replaced by the "no key" message.
  if (!stored) return err(std::move(stored).error());
  if (!text::is_blank(*stored)) return std::move(*stored);
  return err(AppError::keychain("No cloud API key configured. Add an API key to .env or set one in Settings.").to_json());
}

Result<std::string, std::string> ollama_chat(const std::string& base_url, const std::string& model,
                                             const Json& wire_messages) {
  // A fresh client per call, so a test override of the limits takes effect on the next request.
  auto client = http::Client::create({request_timeouts().local_chat, kMaxReplyBytes});
  if (!client) return err(AppError::internal("Failed to create HTTP client.", client.error()).to_json());
  std::string url = base_url + "/api/chat";
  Json body = Json{{"model", model}, {"messages", wire_messages}, {"stream", false}};
  auto reply = client->post_json(url, json::dump_compact(body));
  if (!reply) {
    // A send failure means no status line arrived, most often because the server is not running,
    // so the address is added to the detail.
    if (reply.error().kind == http::FailureKind::Send)
      return err(llm_error("Ollama request failed. Is `ollama serve` running?", url + ": " + reply.error().text));
    return err(llm_error("Failed to read Ollama response.", reply.error().text));
  }
  std::string text = body_text(reply->body);
  // Example: a 404 gives "Ollama error (404 Not Found)." with up to 300 characters of the body as
  // detail.
  if (reply->status < 200 || reply->status > 299)
    return err(llm_error("Ollama error (" + http::status_line_text(reply->status) + ").", text::take_chars(text, 300)));
  auto parsed = parse_reply(text);
  if (!parsed) return err(llm_error("Invalid Ollama JSON.", parsed.error() + "; body: " + text::take_chars(text, 200)));
  // Only a string at message.content counts as a reply; a missing or non-string value gives the
  // shape error.
  const std::string* content = string_at(member(member(&*parsed, "message"), "content"));
  if (!content) return err(llm_error("Unexpected Ollama response shape.", text::take_chars(text, 200)));
  return *content;
}

std::string cloud_api_error(long status, const std::string& body) {
  auto parsed = parse_reply(body);
  // Example: status 401 with {"error":{"message":"bad key"}} gives "Cloud LLM API error (401): bad
  // key" with no detail; any other body gives the bare status and up to 300 characters of the body
  // as detail.
  if (parsed) {
    if (const std::string* msg = string_at(member(member(&*parsed, "error"), "message")))
      return llm_error("Cloud LLM API error (" + std::to_string(status) + "): " + *msg);
  }
  return llm_error("Cloud LLM API error (" + std::to_string(status) + ").", text::take_chars(body, 300));
}

namespace {

// The parsed reply plus its decoded text, kept so that later shape errors can quote the body.
struct CloudReply {
  Json value;
  std::string text;
};

// Sends one cloud request; the parsed reply or the command's error text.
Result<CloudReply, std::string> cloud_request(const std::string& key, Json body) {
  auto client = http::Client::create({request_timeouts().cloud_chat, kMaxReplyBytes});
  if (!client) return err(AppError::internal("Failed to create HTTP client.", client.error()).to_json());
  // The key travels only in the Authorization header, never in the URL.
  std::string url = effective_cloud_base_url() + "/chat/completions";
  auto reply = client->post_json(url, json::dump_compact(body), {{"Authorization", "Bearer " + key}});
  if (!reply) {
    if (reply.error().kind == http::FailureKind::Send) return err(llm_error("Cloud LLM request failed.", reply.error().text));
    return err(llm_error("Failed to read cloud LLM response.", reply.error().text));
  }
  std::string text = body_text(reply->body);
  // Non-2xx replies are not parsed here; cloud_api_error looks for an error message in them.
  if (reply->status < 200 || reply->status > 299) return err(cloud_api_error(reply->status, text));
  auto parsed = parse_reply(text);
  if (!parsed) return err(llm_error("Invalid cloud LLM JSON.", parsed.error() + "; body: " + text::take_chars(text, 200)));
  return CloudReply{std::move(*parsed), std::move(text)};
}

// Only the first choice is used; a missing, non-array or empty "choices" gives nullptr.
const Json* first_choice_message(const Json& reply) {
  const Json* choices = member(&reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return member(&(*choices)[0], "message");
}

std::vector<AgentToolCall> reply_tool_calls(const Json* message) {
  std::vector<AgentToolCall> out;
  const Json* calls = member(message, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  // Calls without a non-empty function name are dropped. A missing id becomes "" and missing
  // arguments become "{}", so each kept call has all three fields.
  for (const auto& c : *calls) {
    const Json* fn = member(&c, "function");
    const std::string* name = string_at(member(fn, "name"));
    if (!name || name->empty()) continue;
    const std::string* id = string_at(member(&c, "id"));
    const std::string* args = string_at(member(fn, "arguments"));
    out.push_back({id ? *id : std::string(), *name, args ? *args : std::string("{}")});
  }
  return out;
}

// The reply of a local route (embedded model or local server).
Result<std::string, std::string> local_reply(CommandCall& call, const Json& wire) {
  auto& settings = call.state<agent::AgentSettingsState>();
  std::optional<std::filesystem::path> gguf;
  {
    std::lock_guard lk(settings.mu);
    gguf = agent::local_chat_gguf_path(settings.settings);
  }
  if (gguf) return gguf_local_chat(wire, settings, call.state<EmbeddedLlmState>());
  const std::string& model = call.text("model");
  // A blank model name falls back to the default local model.
  return ollama_chat(resolve_ollama_url(call.opt_text("ollamaUrl")), text::is_blank(model) ? kDefaultLocalModel : model,
                     wire);
}

Json cloud_body(CommandCall& call, const Json& wire, bool tools) {
  const std::string& model = call.text("model");
  Json body = Json{{"model", text::is_blank(model) ? std::string(kDefaultCloudModel) : model},
                   {"messages", wire},
                   {"stream", false}};
  // Tool definitions are sent only when asked for; "auto" lets the model choose between text and
  // tool calls.
  if (tools) {
    body["tools"] = tool_definitions();
    body["tool_choice"] = "auto";
  }
  return body;
}

// Steps shared by both commands: the messages and the wire list.
std::optional<Outcome> read_wire(CommandCall& call, Json& wire) {
  auto messages = read_chat_messages(call.records("messages"));
  if (!messages) return Outcome::error(messages.error());
  if (messages->empty()) return Outcome::error(llm_error("No messages to send."));
  wire = build_request_messages(call.opt_text("systemContext"), std::move(*messages));
  return std::nullopt;
}

Outcome chat_completion(CommandCall& call) {
  Json wire;
  if (auto e = read_wire(call, wire)) return std::move(*e);
  OJson out = OJson::object();
  // Only the exact text "local" selects the local route; any other provider value, including an
  // empty one, goes to the cloud.
  if (call.text("provider") == "local") {
    auto reply = local_reply(call, wire);
    if (!reply) return Outcome::error(std::move(reply).error());
    out["content"] = std::move(*reply);
    return Outcome::json(out);
  }
  auto key = resolve_cloud_api_key();
  if (!key) return Outcome::error(std::move(key).error());
  auto reply = cloud_request(*key, cloud_body(call, wire, false));
  if (!reply) return Outcome::error(std::move(reply).error());
  const std::string* content = string_at(member(first_choice_message(reply->value), "content"));
  // This command needs text content, so a reply whose content is null or missing is an error here.
  if (!content) return Outcome::error(llm_error("Unexpected cloud LLM response shape.", text::take_chars(reply->text, 200)));
  out["content"] = *content;
  return Outcome::json(out);
}

Outcome chat_completion_turn(CommandCall& call) {
  Json wire;
  if (auto e = read_wire(call, wire)) return std::move(*e);
  OJson out = OJson::object();
  if (call.text("provider") == "local") {
    auto reply = local_reply(call, wire);
    if (!reply) return Outcome::error(std::move(reply).error());
    out["content"] = std::move(*reply);
    // The local route gives no tool calls, but the field is always present as an empty array.
    out["toolCalls"] = OJson::array();
    return Outcome::json(out);
  }
  auto key = resolve_cloud_api_key();
  if (!key) return Outcome::error(std::move(key).error());
  // Tools are on unless the caller passes enableTools false.
  bool tools = call.opt_flag("enableTools").value_or(true);
  auto reply = cloud_request(*key, cloud_body(call, wire, tools));
  if (!reply) return Outcome::error(std::move(reply).error());
  const Json* message = first_choice_message(reply->value);
  const std::string* content = string_at(member(message, "content"));
  // Content may be null here (a reply made only of tool calls); that is passed on as JSON null
  // rather than treated as an error.
  out["content"] = content ? OJson(*content) : OJson(nullptr);
  OJson calls = OJson::array();
  for (const auto& c : reply_tool_calls(message)) calls.push_back(tool_call_record(c));
  out["toolCalls"] = std::move(calls);
  return Outcome::json(out);
}

}  // namespace

TARNEL_COMMAND("chat_completion", chat_completion);
TARNEL_COMMAND("chat_completion_turn", chat_completion_turn);

}  // namespace tarnel::llm
