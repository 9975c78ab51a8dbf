/*
 * Checks the planner that turns a plain-language intent into one shell command. It covers the
 * fixed system prompt, the cleanup of a model reply into a single line, the choice between the
 * Ollama server route and the embedded engine route, and the error each failure becomes. Every
 * test calls plan_shell_command through LlmEnv::call and compares the returned "OK ..." or "ERR
 * ..." string. Server traffic goes to an HttpDouble, which records each request it receives. The
 * error table points each case either at a closed port or at a double that answers every request
 * with one scripted Action.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "llm/command_planner.hpp"
#include "llm/http_double.hpp"
#include "llm/local_inference.hpp"
#include "llm/llm_fixture.hpp"

using namespace tarnel;
using namespace tarnel::testing;
using json::Json;

namespace {

// Builds the text of a retryable llm error: ERR, then JSON with code, message, an optional detail
// and retryable true, always in that key order. For example, llm_err("x") gives ERR
// {"code":"llm","message":"x","retryable":true}, and json::quote supplies the quoting and
// escaping.
std::string llm_err(const std::string& message, std::optional<std::string> detail = std::nullopt) {
  std::string out = R"(ERR {"code":"llm","message":)" + json::quote(message);
  if (detail) out += R"(,"detail":)" + json::quote(*detail);
  return out + R"(,"retryable":true})";
}

// ollamaUrl and ggufPath are added only for non-null values. A null url or gguf leaves the key
// out, while a blank string is still sent and reaches the trimming and routing code.
Json plan_args(std::string intent, std::string model, Json url = nullptr, Json gguf = nullptr) {
  Json a{{"intent", intent}, {"model", model}};
  if (!url.is_null()) a["ollamaUrl"] = url;
  if (!gguf.is_null()) a["ggufPath"] = gguf;
  return a;
}

}  // namespace

// Pins the prompt's byte length and its closing example line, so any edit to the prompt text shows
// up here. 36 is the length of that last line, newline included.
TEST(Planner, SystemPrompt) {
  EXPECT_EQ(std::strlen(llm::kPlannerSystemPrompt), 466u);
  EXPECT_EQ(std::string(llm::kPlannerSystemPrompt).substr(std::strlen(llm::kPlannerSystemPrompt) - 36),
            "- intent: list files here -> ls -la\n");
}

// Per the table, fence lines (with or without a language tag, and with trailing text), blank lines
// and # lines are skipped, CR and outer spaces are trimmed, and the first line left is the answer.
// A one-line fence such as ```ls -la``` therefore yields nothing, and prose before a fence wins as
// the first line.
TEST(Planner, CleanOutput) {
  struct Case {
    const char* raw;
    const char* line;
  } cases[] = {
      {"  ls -la  ", "ls -la"},
      {"```bash\nls -la\n```", "ls -la"},
      {"```sh\n\n# install it\nbrew install wget\n```\nextra", "brew install wget"},
      {"# comment\r\nls -la\r\n", "ls -la"},
      {"```ls -la```", ""},
      {"Here you go:\n```\nls\n```", "Here you go:"},
      {"``` \n  git status  \n``` trailing", "git status"},
      {"\n\n  \n# only comments\n", ""},
      {"", ""},
  };
  // The raw input is streamed into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(llm::clean_planner_output(c.raw), c.line) << c.raw;
}

// The ollamaUrl argument is blank here, so the stored ollama_url is used; intent and model both
// carry outer spaces that must not reach the request.
TEST(Planner, ServerRouteRequestAndAnswer) {
  LlmEnv env;
  HttpDouble server(ollama_server({"llama3.2:1b"}, "```sh\n\n# install\nbrew install wget\n```"));
  // Spaces around the stored URL and its trailing slash must both go, or the request target would
  // not be exactly /api/chat.
  env.store->entries["ollama_url"] = "  " + server.base_url() + "/ ";
  EXPECT_EQ(env.call("plan_shell_command", plan_args("  install wget with brew ", " llama3.2:1b ", "   ")),
            R"(OK "brew install wget")");
  // at(0) fails the test rather than reading past the end if the server saw no request.
  auto r = server.requests().at(0);
  EXPECT_EQ(r.target, "/api/chat");
  EXPECT_FALSE(r.header("Authorization").has_value());
  EXPECT_FALSE(r.header("Expect").has_value());
  // The body is compact JSON with sorted keys, temperature 0.1 and stream false; the user message
  // is the trimmed intent.
  EXPECT_EQ(r.body, R"({"messages":[{"content":)" + json::quote(llm::kPlannerSystemPrompt) +
                        R"(,"role":"system"},{"content":"install wget with brew","role":"user"}],"model":"llama3.2:1b",)"
                        R"("options":{"temperature":0.1},"stream":false})");
  // With nothing stored and no argument, the URL falls back to the default local Ollama address.
  env.store->entries.clear();
  EXPECT_EQ(llm::planner_ollama_url(std::nullopt), "http://localhost:11434");
}

TEST(Planner, RouteChoice) {
  LlmEnv env;
  HttpDouble server(ollama_server({"m"}, "ls -la"));
  // A real file without a .gguf suffix: its mere existence is enough to pick the embedded route.
  TempDir d;
  write_text(d / "model.bin", "x");
  // In this build the embedded route answers with this error, so reaching it is told apart from
  // the server's "ls -la".
  const std::string engine = "ERR " + llm::embedded_not_enabled_error().to_json();
  struct Case {
    std::string intent, model;
    Json gguf;
    std::string expected;
  } cases[] = {
      {"   ", "m", (d / "model.bin").string(), llm_err("Intent cannot be empty.")},
      {"list", "", "/nowhere/x.gguf", engine},  // a blank model is fine on the embedded route
      {"list", "m", " /nowhere/x.gguf ", engine},
      {"list", "m", (d / "model.bin").string(), engine},
      {"list", "m", "/nowhere/x.GGUF", R"(OK "ls -la")"},
      {"list", "m", "/nowhere/.gguf", R"(OK "ls -la")"},
      {"list", "m", "   ", R"(OK "ls -la")"},
      {"list", "m", nullptr, R"(OK "ls -la")"},
      {"list", " ", "/nowhere/x.GGUF",
       llm_err("Planner model name is not configured.", "Set a planner model in Settings → Agent access.")},
  };
  // Every case passes the double's URL, so the server route has a live server. The gguf value is
  // printed on failure.
  for (auto& c : cases) {
    EXPECT_EQ(env.call("plan_shell_command", plan_args(c.intent, c.model, server.base_url(), c.gguf)), c.expected)
        << c.gguf.dump();
  }
  // A missing model key is rejected during argument parsing, before any routing or intent check.
  EXPECT_EQ(env.call("plan_shell_command", Json{{"intent", "x"}}),
            "ERR invalid args `model` for command `plan_shell_command`: command plan_shell_command missing required key model");
}

TEST(Planner, ServerErrorTable) {
  LlmEnv env;
  // Short timeouts keep the two hanging cases from holding the test for long.
  env.short_timeouts(400);
  std::string sentence = "You should check if brew is installed by looking at the list of programs that you have on the machine today ok";
  std::string long_line = "echo " + std::string(200, 'a');
  std::string long_body(400, 'b');
  struct Case {
    const char* name;
    std::optional<Action> action;
    // Cases differ in where the request fails: no connection or no reply gives the request-failed
    // message; headers without a full body give failed-to-read. Error bodies are cut to 300 bytes,
    // invalid JSON quotes up to 199 body bytes, and substr(4) drops "ERR ", which the loop adds
    // back.
    std::string expected;  // '*' at the end: prefix
  } cases[] = {
      {"not running", std::nullopt,
       "{\"code\":\"llm\",\"message\":\"Planner Ollama request failed. Is `ollama serve` running?\",\"detail\":\"URL/api/chat: *"},
      {"no answer in time", Action::of(Action::Hang),
       "{\"code\":\"llm\",\"message\":\"Planner Ollama request failed. Is `ollama serve` running?\",\"detail\":\"URL/api/chat: *"},
      {"body still arriving at the limit", Action::of(Action::HangAfterHeaders),
       "{\"code\":\"llm\",\"message\":\"Failed to read planner response.\",\"detail\":*"},
      {"error status with a cut body", Action{Action::Cut, 500, "application/json", {}, "{"},
       "{\"code\":\"llm\",\"message\":\"Failed to read planner response.\",\"detail\":*"},
      {"error status with a JSON body", Action::json(500, R"({"error":"boom"})"),
       llm_err("Planner Ollama error (500 Internal Server Error).", R"({"error":"boom"})").substr(4)},
      {"long error body", Action::text(502, long_body),
       llm_err("Planner Ollama error (502 Bad Gateway).", long_body.substr(0, 300)).substr(4)},
      {"not JSON", Action::text(200, "[" + long_body),
       llm_err("Invalid planner JSON.", "expected value at line 1 column 2; body: [" + long_body.substr(0, 199)).substr(4)},
      {"content a number", Action::json(200, R"({"message":{"content":3}})"),
       llm_err("Unexpected planner response shape.", R"({"message":{"content":3}})").substr(4)},
      {"no message", Action::json(200, R"({"done":true})"),
       llm_err("Unexpected planner response shape.", R"({"done":true})").substr(4)},
      {"empty command", Action::json(200, R"({"message":{"content":"```\n# nothing\n```"}})"),
       llm_err("Planner returned an empty command.").substr(4)},
      {"prose", Action::json(200, Json{{"message", {{"content", sentence}}}}.dump()),
       llm_err("Planner produced invalid shell syntax: \"" + sentence + "\"").substr(4)},
  };
  for (auto& c : cases) {
    std::unique_ptr<HttpDouble> server;
    // The default base is a port with nothing listening, so a case without an action gets a
    // refused connection.
    std::string base = "http://127.0.0.1:" + std::to_string(HttpDouble::closed_port());
    if (c.action) {
      auto act = *c.action;
      // The action is captured by value, so the handler keeps its own copy after the loop variable
      // changes; every request gets the same answer.
      server = std::make_unique<HttpDouble>([act](const RawRequest&) { return act; });
      base = server->base_url();
    }
    auto out = env.call("plan_shell_command", plan_args("do it", "m", base));
    std::string expected = "ERR " + c.expected;
    // The URL placeholder is swapped for the real base, since the port differs on each run.
    if (auto u = expected.find("URL"); u != std::string::npos) expected.replace(u, 3, base);
    // A trailing * turns the check into a prefix match, because OS error text after it varies.
    if (expected.back() == '*')
      EXPECT_EQ(out.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << c.name << ": " << out;
    else
      EXPECT_EQ(out, expected) << c.name;
  }
}
