/*
 * Turns one plain-language intent into a single shell command line by asking a small model.
 * plan_shell_command trims the intent and picks a route: a path that looks like a model file goes
 * to the embedded model with one flat prompt, anything else goes to a local model server's
 * "/api/chat" endpoint as a system and user message pair. Both routes pass the answer through
 * clean_planner_output and accept it only when agent::is_plausible_shell_command agrees. Every
 * failure comes back as the JSON text of an AppError, which the registered command passes to the
 * page unchanged.
 */
#include "llm/command_planner.hpp"

#include <filesystem>
#include <system_error>

#include "agent/command_check.hpp"
#include "app/app_error.hpp"
#include "app/commands.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "llm/http_client.hpp"
#include "llm/llm.hpp"
#include "llm/local_inference.hpp"

namespace tarnel::llm {

namespace fs = std::filesystem;
using json::Json;

const char* const kPlannerSystemPrompt =
    "You convert user intent into exactly ONE executable shell command for macOS/Linux.\n"
    "Rules:\n"
    "- Output ONLY the command line. No markdown, no quotes around the whole line, no explanation.\n"
    "- Use real CLI: brew, npm, command -v, ls, cat, git, etc.\n"
    "- Never output English prose like \"check if brew is installed\".\n"
    "Examples:\n"
    "- intent: check if homebrew is installed -> command -v brew\n"
    "- intent: install wget with brew -> brew install wget\n"
    "- intent: list files here -> ls -la\n";

namespace {

// Builds the LLM-kind AppError and turns it into the JSON text that every planner error result
// carries.
std::string llm_error(std::string message, std::optional<std::string> detail = std::nullopt) {
  return AppError::llm(std::move(message), std::move(detail)).to_json();
}

// Lines end at a line feed; a carriage return before it is dropped; a final
// empty line is not a line.
std::vector<std::string_view> lines_of(std::string_view s) {
  // Example: "a\r\nb\n" gives "a" and "b"; "\n\n" gives two empty lines, since only the empty
  // piece after the last line feed is dropped.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

bool takes_embedded_route(const std::string& path) {
  if (path.empty()) return false;
  fs::path p = text::strip_trailing_slashes(path);
  // A path made only of slashes strips to empty, so the path is then used as given.
  if (p.empty()) p = path;
  // A ".gguf" name takes the embedded route even when nothing exists at that path; any other name
  // needs an existing regular file.
  if (p.filename().extension() == ".gguf") return true;
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Quotes at most the first 120 characters of the rejected line, keeping the error message short.
std::string quoted_line(const std::string& line) { return "\"" + text::take_chars(line, 120) + "\""; }

Result<std::string, std::string> plan_embedded(const std::string& path, const std::string& intent) {
  // The embedded route has no chat roles, so the system prompt, the intent and a trailing cue are
  // joined into one text.
  std::string prompt = std::string(kPlannerSystemPrompt) + "\n\nUser intent:\n" + intent + "\n\nShell command:";
  auto raw = embedded_complete(path, std::move(prompt), kPlannerMaxTokens);
  // An inference error is returned exactly as embedded_complete produced it.
  if (!raw) return raw;
  std::string line = clean_planner_output(*raw);
  // The raw answer, cut to 200 characters, goes in the detail so the user can see what the model
  // said.
  if (line.empty()) return err(llm_error("Embedded planner returned an empty command.", text::take_chars(*raw, 200)));
  if (!agent::is_plausible_shell_command(line))
    return err(llm_error("Embedded planner produced invalid shell syntax: " + quoted_line(line) +
                         ". Try a small coding GGUF (e.g. Qwen2.5-Coder 1.5B)."));
  return line;
}

Result<std::string, std::string> plan_server(const std::string& model_arg, const std::optional<std::string>& ollama_url,
                                             const std::string& intent) {
  std::string model = text::trim(model_arg);
  if (model.empty())
    return err(llm_error("Planner model name is not configured.", "Set a planner model in Settings → Agent access."));
  // The argument, else the stored URL, else the default, with the chat path appended.
  std::string url = planner_ollama_url(ollama_url) + "/api/chat";
  // A fresh client per request, with the planner timeout and the shared reply-size cap.
  auto client = http::Client::create({request_timeouts().planner, kMaxReplyBytes});
  if (!client) return err(AppError::internal("Failed to create HTTP client for planner.", client.error()).to_json());
  // A low temperature and a non-streamed reply, so one whole JSON object comes back.
  Json body = Json{{"model", model},
                   {"messages", Json::array({Json{{"role", "system"}, {"content", kPlannerSystemPrompt}},
                                             Json{{"role", "user"}, {"content", intent}}})},
                   {"options", Json{{"temperature", 0.1}}},
                   {"stream", false}};
  auto reply = client->post_json(url, json::dump_compact(body));
  if (!reply) {
    // Send means no reply was received; anything else means a reply started but could not be
    // completed or exceeded the size cap.
    if (reply.error().kind == http::FailureKind::Send)
      return err(llm_error("Planner Ollama request failed. Is `ollama serve` running?", url + ": " + reply.error().text));
    return err(llm_error("Failed to read planner response.", reply.error().text));
  }
  std::string text = text::from_utf8_lossy(reply->body);
  // Any status outside 200 to 299 is an error even when the body is JSON; the first 300 characters
  // of the body go in the detail.
  if (reply->status < 200 || reply->status > 299)
    return err(llm_error("Planner Ollama error (" + http::status_line_text(reply->status) + ").", text::take_chars(text, 300)));
  auto doc = json::parse_strict(text);
  if (!doc) return err(llm_error("Invalid planner JSON.", doc.error().text() + "; body: " + text::take_chars(text, 200)));
  const Json& v = doc->value;
  // Only a string at message.content is accepted; any other shape, including a missing or
  // non-string content, is reported with a body excerpt.
  const Json* content = nullptr;
  if (v.is_object()) {
    auto m = v.find("message");
    if (m != v.end() && m->is_object()) {
      auto c = m->find("content");
      if (c != m->end() && c->is_string()) content = &*c;
    }
  }
  if (!content) return err(llm_error("Unexpected planner response shape.", text::take_chars(text, 200)));
  std::string line = clean_planner_output(content->get_ref<const std::string&>());
  if (line.empty()) return err(llm_error("Planner returned an empty command."));
  if (!agent::is_plausible_shell_command(line))
    return err(llm_error("Planner produced invalid shell syntax: " + quoted_line(line)));
  return line;
}

}  // namespace

// Example: "```bash\nls -la\n```" loses its leading backticks, then its first line "bash" as the
// fence tag, leaving "ls -la\n```", which is cut at the closing fence to give "ls -la". The first
// line after an opening fence is always dropped, so "```ls```" yields an empty result.
std::string clean_planner_output(std::string_view raw) {
  std::string t = text::trim(raw);
  if (text::starts_with(t, "```")) {
    std::string_view rest = t;
    while (!rest.empty() && rest.front() == '`') rest.remove_prefix(1);
    auto lines = lines_of(rest);
    std::string joined;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (i > 1) joined += '\n';
      joined += lines[i];
    }
    if (auto fence = joined.find("```"); fence != std::string::npos) joined.resize(fence);
    t = std::move(joined);
  }
  for (std::string_view line : lines_of(t)) {
    std::string s = text::trim(line);
    // Lines starting with "#" are skipped as comments; when no line is left the result is empty,
    // which both planner routes reject.
    if (!s.empty() && s.front() != '#') return s;
  }
  return std::string();
}

std::string planner_ollama_url(const std::optional<std::string>& arg) { return resolve_ollama_url(arg); }

Result<std::string, std::string> plan_shell_command(const std::string& intent_arg, const std::string& model,
                                                    const std::optional<std::string>& ollama_url,
                                                    const std::optional<std::string>& gguf_path) {
  std::string intent = text::trim(intent_arg);
  if (intent.empty()) return err(llm_error("Intent cannot be empty."));
  // An absent or blank path means the server route.
  std::string path = gguf_path ? text::trim(*gguf_path) : std::string();
  if (takes_embedded_route(path)) return plan_embedded(path, intent);
  return plan_server(model, ollama_url, intent);
}

namespace {

Outcome plan_shell_command_body(CommandCall& call) {
  // The optional arguments arrive as "ollamaUrl" and "ggufPath"; the error text is already
  // AppError JSON and is passed on as is.
  auto r = plan_shell_command(call.text("intent"), call.text("model"), call.opt_text("ollamaUrl"),
                              call.opt_text("ggufPath"));
  if (!r) return Outcome::error(std::move(r).error());
  return Outcome::string(*r);
}

}  // namespace

TARNEL_COMMAND("plan_shell_command", plan_shell_command_body);

}  // namespace tarnel::llm
