/*
 * Tests chat_completion and chat_completion_turn against local HttpDouble servers: the exact
 * request bytes sent, how replies are parsed, the error JSON returned, how keys and base URLs are
 * resolved, time limits and TLS trust. LlmEnv supplies environment variables, a credential store
 * double whose entries and failures the tests set directly, and env.call, which returns "OK
 * <json>" or "ERR <text>". Cloud cases reply in the chat-completions format, and local cases use
 * the /api/chat route. Error expectations are built with error_json, and a trailing '*' marks a
 * prefix match where the detail comes from the system.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "agent/agent_settings.hpp"
#include "llm/chat_message.hpp"
#include "llm/http_double.hpp"
#include "llm/llm_fixture.hpp"

using namespace tarnel;
using namespace tarnel::testing;
using json::Json;

namespace {

// The second call has no name and is dropped. The third has no id, which becomes "", and its
// non-string arguments become "{}".
const char* kToolCallMessage =
    R"({"role":"assistant","content":"","tool_calls":[)"
    R"({"id":"call_1","type":"function","function":{"name":"shell_run","arguments":"{\"command\":\"ls -la\"}"}},)"
    R"({"id":"call_2","type":"function","function":{"arguments":"{}"}},)"
    R"({"type":"function","function":{"name":"workspace_info","arguments":{"x":1}}}]})";

// The blanks around the user content and systemContext show that both are trimmed before sending.
Json turn_args(std::string provider = "cloud", std::string model = "deepseek-chat") {
  return Json{{"provider", provider},
              {"model", model},
              {"messages", Json::parse(R"([{"role":"user","content":" list files "}])")},
              {"systemContext", " ctx "}};
}

// Builds expected error text with keys in fixed order: code, message, optional detail, retryable.
// retryable is false only for the keychain code.
std::string error_json(const std::string& message, std::optional<std::string> detail = std::nullopt,
                       const char* code = "llm") {
  Json::object_t o;
  std::string out = std::string(R"({"code":")") + code + R"(","message":)" + json::quote(message);
  if (detail) out += R"(,"detail":)" + json::quote(*detail);
  return out + R"(,"retryable":)" + (std::string(code) == "keychain" ? "false" : "true") + "}";
}

}  // namespace

// The key from OPENAI_API_KEY is trimmed, and trailing slashes on the base URL are dropped. The
// body has sorted keys and the system message first. Tools are sent with tool_choice auto unless
// disabled, and no Expect header is sent.
TEST(CloudChat, TurnRequestBytesAndToolCalls) {
  LlmEnv env;
  HttpDouble server(openai_server("sk-test", {"deepseek-chat"}, kToolCallMessage));
  env.set("OPENAI_API_KEY", "  sk-test \n");
  env.set("CLOUD_API_BASE_URL", server.base_url() + "//");
  EXPECT_EQ(env.call("chat_completion_turn", turn_args()),
            R"(OK {"content":"","toolCalls":[{"id":"call_1","name":"shell_run","arguments":"{\"command\":\"ls -la\"}"},)"
            R"({"id":"","name":"workspace_info","arguments":"{}"}]})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/chat/completions");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.header("Expect").has_value());
  EXPECT_EQ(r.body, R"({"messages":[{"content":"ctx","role":"system"},{"content":"list files","role":"user"}],)"
                    R"("model":"deepseek-chat","stream":false,"tool_choice":"auto","tools":)" +
                        json::dump_compact(llm::tool_definitions()) + "}");
}

// Here the key and base URL come from the credential store, and the stored base URL is trimmed. A
// blank model falls back to the default, while a non-blank one is sent untrimmed. enableTools
// false drops tools, and chat_completion never sends them.
TEST(CloudChat, BodyVariants) {
  LlmEnv env;
  HttpDouble server(openai_server("k", {"deepseek-chat", " m "}, R"({"role":"assistant","content":"hi"})"));
  env.store->entries["llm_api_key"] = "k";
  env.store->entries["cloud_api_base_url"] = " " + server.base_url() + "/ ";
  struct Case {
    const char* command;
    std::string model;
    Json enable_tools;  // null: absent
    std::string body_tail;
    std::string result;
  } cases[] = {
      {"chat_completion_turn", "  ", false, R"("model":"deepseek-chat","stream":false})", R"(OK {"content":"hi","toolCalls":[]})"},
      {"chat_completion_turn", " m ", nullptr, R"("model":" m ","stream":false,"tool_choice":"auto","tools":)",
       R"(OK {"content":"hi","toolCalls":[]})"},
      {"chat_completion", "deepseek-chat", nullptr, R"("model":"deepseek-chat","stream":false})", R"(OK {"content":"hi"})"},
  };
  for (auto& c : cases) {
    Json args = turn_args("cloud", c.model);
    args.erase("systemContext");
    if (!c.enable_tools.is_null()) args["enableTools"] = c.enable_tools;
    EXPECT_EQ(env.call(c.command, args), c.result) << c.model;
    auto body = server.requests().back().body;
    // Without systemContext the messages array holds only the user message.
    EXPECT_EQ(body.substr(0, body.find(R"("model")")), R"({"messages":[{"content":"list files","role":"user"}],)");
    EXPECT_EQ(body.substr(body.find(R"("model")"), c.body_tail.size()), c.body_tail) << c.model;
  }
}

TEST(CloudChat, LargeBodyHasNoExpectHeader) {
  LlmEnv env;
  HttpDouble server(openai_server("k", {"deepseek-chat"}, R"({"role":"assistant","content":"ok"})"));
  env.set("CLOUD_API_KEY", "k");
  env.set("CLOUD_API_BASE_URL", server.base_url());
  Json args = turn_args();
  // A 3 MiB system message would make some HTTP clients send Expect: 100-continue; the request
  // must not carry one.
  args["systemContext"] = std::string(3 << 20, 'x');
  EXPECT_EQ(env.call("chat_completion", args), R"(OK {"content":"ok"})");
  EXPECT_FALSE(server.requests().at(0).header("Expect").has_value());
}

// The turn command is lenient: a missing or bad shape gives null content and no calls, only the
// first choice is read, and tool calls with an empty name are dropped. chat_completion needs
// string content and otherwise reports a shape error with the raw reply as detail.
TEST(CloudChat, ReplyShapes) {
  LlmEnv env;
  env.set("CLOUD_API_KEY", "k");
  struct Case {
    const char* reply;
    const char* turn;
    const char* completion;
  } cases[] = {
      {R"({"id":"x"})", R"(OK {"content":null,"toolCalls":[]})", "shape"},
      {R"({"choices":[]})", R"(OK {"content":null,"toolCalls":[]})", "shape"},
      {R"({"choices":[{"message":{"content":5}}]})", R"(OK {"content":null,"toolCalls":[]})", "shape"},
      {R"({"choices":[{"message":{"content":" hi ","tool_calls":"no"}},{"message":{"content":"2nd"}}]})",
       R"(OK {"content":" hi ","toolCalls":[]})", R"(OK {"content":" hi "})"},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":7,"function":{"name":"fs_read","arguments":"{\"path\":\"a\"}"}},{"id":"e","function":{"name":""}}]}}]})",
       R"(OK {"content":null,"toolCalls":[{"id":"","name":"fs_read","arguments":"{\"path\":\"a\"}"}]})", "shape"},
  };
  for (const auto& c : cases) {
    HttpDouble server([&](const RawRequest&) { return Action::json(200, c.reply); });
    env.set("CLOUD_API_BASE_URL", server.base_url());
    EXPECT_EQ(env.call("chat_completion_turn", turn_args()), c.turn) << c.reply;
    std::string completion = c.completion;
    if (completion == "shape") completion = "ERR " + error_json("Unexpected cloud LLM response shape.", c.reply);
    EXPECT_EQ(env.call("chat_completion", turn_args()), completion) << c.reply;
  }
}

// A string error.message becomes part of the message; otherwise the body, cut to 300 characters,
// becomes the detail. Redirects are reported, not followed. For a 200 reply that is not JSON, the
// body is cut to 200 characters. Invalid UTF-8 becomes U+FFFD. Connect failures say "request
// failed", failures after connecting say "Failed to read", and bodies over kMaxReplyBytes are
// refused with or without a length.
TEST(CloudChat, ErrorTable) {
  LlmEnv env;
  env.short_timeouts(400);
  env.set("CLOUD_API_KEY", "sk-good");
  std::string long_text(400, 'e');
  HttpDouble elsewhere([](const RawRequest&) { return Action::json(200, R"({"choices":[]})"); });
  struct Case {
    const char* name;
    Action action;
    std::string expected;  // exact error text; a trailing '*' compares a prefix
  } cases[] = {
      {"401 with an error object", Action::json(401, R"({"error":{"message":"Authentication Fails","type":"auth"}})"),
       error_json("Cloud LLM API error (401): Authentication Fails")},
      {"500 not JSON", Action::text(500, long_text), error_json("Cloud LLM API error (500).", long_text.substr(0, 300))},
      {"500 empty", Action::text(500, ""), error_json("Cloud LLM API error (500).", "")},
      {"error message not a string", Action::json(429, R"({"error":{"message":5}})"),
       error_json("Cloud LLM API error (429).", R"({"error":{"message":5}})")},
      {"redirect not followed", Action{Action::Reply, 302, "text/html", {{"Location", elsewhere.base_url() + "/chat/completions"}}, "moved"},
       error_json("Cloud LLM API error (302).", "moved")},
      {"200 not JSON", Action::text(200, "<html>" + long_text),
       R"({"code":"llm","message":"Invalid cloud LLM JSON.","detail":"expected value at line 1 column 1; body: <html>)" +
           long_text.substr(0, 194) + R"(","retryable":true})"},
      {"invalid UTF-8 replaced in details", Action::text(503, "bad \xff\xfe end"), error_json("Cloud LLM API error (503).", "bad \xEF\xBF\xBD\xEF\xBF\xBD end")},
      {"closed without a reply", Action::of(Action::Close), R"({"code":"llm","message":"Cloud LLM request failed.","detail":*)"},
      {"no answer within the time limit", Action::of(Action::Hang), R"({"code":"llm","message":"Cloud LLM request failed.","detail":*)"},
      {"headers, then silence", Action::of(Action::HangAfterHeaders),
       R"({"code":"llm","message":"Failed to read cloud LLM response.","detail":*)"},
      {"body cut short", Action{Action::Cut, 200, "application/json", {}, R"({"choices":)"},
       R"({"code":"llm","message":"Failed to read cloud LLM response.","detail":*)"},
      {"oversize body with a length", Action::json(200, std::string(llm::kMaxReplyBytes + 1, ' ')),
       error_json("Failed to read cloud LLM response.", "the reply body is larger than 33554432 bytes")},
      {"oversize body without a length",
       Action{Action::Raw, 200, "", {}, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(llm::kMaxReplyBytes + 10, ' ')},
       error_json("Failed to read cloud LLM response.", "the reply body is larger than 33554432 bytes")},
  };
  for (auto& c : cases) {
    // Only the silent servers need the short limit; the others get room to
    // move 32 MiB on a loaded machine, so the size cap is what stops them.
    bool silent = c.action.kind == Action::Hang || c.action.kind == Action::HangAfterHeaders;
    env.short_timeouts(silent ? 400 : 20000);
    HttpDouble server([&](const RawRequest&) { return c.action; });
    env.set("CLOUD_API_BASE_URL", server.base_url());
    auto out = env.call("chat_completion_turn", turn_args());
    std::string expected = "ERR " + c.expected;
    if (expected.back() == '*')
      EXPECT_EQ(out.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << c.name << ": " << out;
    else
      EXPECT_EQ(out, expected) << c.name;
  }
  // The redirect target never saw a request, which proves the 302 was not followed.
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A closed port, a missing or unsupported scheme, and an empty URL fail before any request. So
// does a key with CR or LF. The key never appears in the error. "///" stands for an empty base
// because it trims to nothing.
TEST(CloudChat, RefusedAddressesAndKeys) {
  LlmEnv env;
  HttpDouble server([](const RawRequest&) { return Action::json(200, R"({"choices":[]})"); });
  const std::string failed = "ERR {\"code\":\"llm\",\"message\":\"Cloud LLM request failed.\",\"detail\":";
  struct Case {
    std::string base;
    std::string stored_key;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(HttpDouble::closed_port()), "k"},
      {"127.0.0.1:" + std::to_string(server.port()), "k"},  // no scheme: not guessed
      {"ftp://127.0.0.1:" + std::to_string(server.port()), "k"},
      {"file:///etc", "k"},
      {"", "k"},
      {server.base_url(), "sk-good\r\n"},
      {server.base_url(), "sk\r\nX-Injected: 1"},
  };
  for (auto& c : cases) {
    env.store->entries["llm_api_key"] = c.stored_key;
    env.set("CLOUD_API_BASE_URL", c.base.empty() ? "///" : c.base);
    auto out = env.call("chat_completion", turn_args());
    EXPECT_EQ(out.substr(0, failed.size()), failed) << c.base;
    EXPECT_EQ(out.find("sk"), std::string::npos) << "the key must not appear in the error: " << out;
  }
  EXPECT_TRUE(server.requests().empty());
  // A stored key with blanks around it is sent as stored.
  env.store->entries["llm_api_key"] = " sk-spaced ";
  env.set("CLOUD_API_BASE_URL", server.base_url());
  EXPECT_EQ(env.call("chat_completion_turn", turn_args()), R"(OK {"content":null,"toolCalls":[]})");
  EXPECT_EQ(server.requests().at(0).head.find("Authorization: Bearer  sk-spaced \r\n") != std::string::npos, true);
}

// Both an absent key and a blank one give the keychain error, and only the exact provider "local"
// skips the key. A store failure is passed through as the store's own text.
TEST(CloudChat, KeyResolutionAndMessageChecks) {
  LlmEnv env;
  const std::string no_key =
      R"(ERR {"code":"keychain","message":"No cloud API key configured. Add an API key to .env or set one in Settings.","hint":"Check API keys in Settings or .env.","retryable":false})";
  EXPECT_EQ(env.call("chat_completion_turn", turn_args()), no_key);
  EXPECT_EQ(env.call("chat_completion", turn_args("Local")), no_key);  // only "local" exactly is local
  env.store->entries["llm_api_key"] = " \t";
  EXPECT_EQ(env.call("chat_completion", turn_args()), no_key);
  env.store->fail_with = "locked";
  // The credential store's own text, unwrapped.
  const std::string store_error = credentials::read_credential("llm_api_key").error();
  EXPECT_NE(store_error.find("locked"), std::string::npos);
  EXPECT_EQ(env.call("chat_completion_turn", turn_args()), "ERR " + store_error);
  // Empty messages come first, for every provider; malformed ones never reach a body.
  for (const char* provider : {"local", "cloud"}) {
    Json args = turn_args(provider);
    args["messages"] = Json::array();
    EXPECT_EQ(env.call("chat_completion", args), "ERR " + error_json("No messages to send.")) << provider;
    args["messages"] = Json::parse(R"([{"role":"user","content":"ok"},{"role":"user","content":7}])");
    EXPECT_EQ(env.call("chat_completion_turn", args),
              "ERR invalid args `messages` for command `chat_completion_turn`: invalid type: integer `7`, expected a string");
    args["messages"] = Json::parse(R"([{"content":"x"}])");
    EXPECT_EQ(env.call("chat_completion", args),
              "ERR invalid args `messages` for command `chat_completion`: missing field `role`");
  }
}

// A blank model becomes llama3.2. A blank or absent ollamaUrl falls back to the stored URL, and
// trailing slashes are trimmed. No tools or Authorization header are sent even with enableTools,
// the content is not trimmed, and the turn form adds empty toolCalls.
TEST(LocalChat, ServerRoute) {
  LlmEnv env;
  HttpDouble server(ollama_server({"llama3.2", "qwen"}, " Hello! "));
  struct Case {
    const char* command;
    std::string model;
    Json url;  // the ollamaUrl argument; null: absent
    std::string stored;
    std::string sent_model;
    std::string result;
  } cases[] = {
      {"chat_completion", " ", "  " + server.base_url() + "// ", "", "llama3.2", R"(OK {"content":" Hello! "})"},
      {"chat_completion_turn", "qwen", "   ", " " + server.base_url() + "/ ", "qwen", R"(OK {"content":" Hello! ","toolCalls":[]})"},
      {"chat_completion_turn", "qwen", nullptr, server.base_url(), "qwen", R"(OK {"content":" Hello! ","toolCalls":[]})"},
  };
  for (auto& c : cases) {
    env.store->entries["ollama_url"] = c.stored;
    Json args = turn_args("local", c.model);
    if (!c.url.is_null()) args["ollamaUrl"] = c.url;
    args["enableTools"] = true;
    EXPECT_EQ(env.call(c.command, args), c.result) << c.model;
    auto r = server.requests().back();
    EXPECT_EQ(r.target, "/api/chat");
    EXPECT_FALSE(r.header("Authorization").has_value());
    EXPECT_FALSE(r.header("Expect").has_value());
    EXPECT_EQ(r.body, R"({"messages":[{"content":"ctx","role":"system"},{"content":"list files","role":"user"}],"model":")" +
                          c.sent_model + R"(","stream":false})");
  }
  // resolve_ollama_url uses the stored URL. With nothing stored, or when the store fails, it
  // defaults to port 11434 on localhost.
  EXPECT_EQ(llm::resolve_ollama_url(std::nullopt), server.base_url());
  env.store->entries.clear();
  EXPECT_EQ(llm::resolve_ollama_url("   "), "http://localhost:11434");
  env.store->fail_with = "store down";
  EXPECT_EQ(llm::resolve_ollama_url(std::nullopt), "http://localhost:11434");
}

// Connection failures put the full URL plus /api/chat in the detail, with "URL" in the expectation
// replaced by that text. Error statuses are shown with their reason phrase, and a body that breaks
// off is a read failure even under status 500.
TEST(LocalChat, ErrorTable) {
  LlmEnv env;
  env.short_timeouts(400);
  std::string long_text(400, 'o');
  struct Case {
    const char* name;
    std::string model;
    std::optional<Action> action;  // none: a closed port
    std::string path;              // appended to the base URL
    std::string expected;          // '*' at the end: prefix
  } cases[] = {
      {"not running", "llama3.2", std::nullopt, "", "{\"code\":\"llm\",\"message\":\"Ollama request failed. Is `ollama serve` running?\",\"detail\":\"URL/api/chat: *"},
      {"no answer in time", "llama3.2", Action::of(Action::Hang), "", "{\"code\":\"llm\",\"message\":\"Ollama request failed. Is `ollama serve` running?\",\"detail\":\"URL/api/chat: *"},
      {"unknown model", "nope", {}, "", error_json("Ollama error (404 Not Found).", R"({"error":"model \"nope\" not found, try pulling it first"})")},
      {"base URL with a /v1 path", "llama3.2", {}, "/v1", error_json("Ollama error (404 Not Found).", "404 page not found")},
      {"status without a phrase", "llama3.2", Action::text(599, long_text), "", error_json("Ollama error (599 <unknown status code>).", long_text.substr(0, 300))},
      {"not JSON", "llama3.2", Action::text(200, "ok"), "", error_json("Invalid Ollama JSON.", "expected value at line 1 column 1; body: ok")},
      {"content not a string", "llama3.2", Action::json(200, R"({"message":{"content":1}})"), "", error_json("Unexpected Ollama response shape.", R"({"message":{"content":1}})")},
      {"no message", "llama3.2", Action::json(200, R"({"done":true})"), "", error_json("Unexpected Ollama response shape.", R"({"done":true})")},
      {"body cut short", "llama3.2", Action{Action::Cut, 200, "application/json", {}, "{"}, "", "{\"code\":\"llm\",\"message\":\"Failed to read Ollama response.\",\"detail\":*"},
      {"error status, body cut", "llama3.2", Action{Action::Cut, 500, "application/json", {}, "{"}, "", "{\"code\":\"llm\",\"message\":\"Failed to read Ollama response.\",\"detail\":*"},
  };
  for (auto& c : cases) {
    std::unique_ptr<HttpDouble> server;
    std::string base = "http://127.0.0.1:" + std::to_string(HttpDouble::closed_port());
    // A server is started only when a case needs one; otherwise the base URL points at a closed
    // port.
    if (c.action || c.path.size() || c.model == "nope") {
      auto act = c.action;
      server = std::make_unique<HttpDouble>(act ? HttpDouble::Handler([act](const RawRequest&) { return *act; })
                                                : ollama_server({"llama3.2"}, "hi"));
      base = server->base_url();
    }
    Json args = turn_args("local", c.model);
    args["ollamaUrl"] = base + c.path;
    auto out = env.call("chat_completion", args);
    std::string expected = "ERR " + c.expected;
    if (auto u = expected.find("URL"); u != std::string::npos) expected.replace(u, 3, base + c.path);
    if (expected.back() == '*')
      EXPECT_EQ(out.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << c.name << ": " << out;
    else
      EXPECT_EQ(out, expected) << c.name;
  }
}

// With the GGUF setting on, local chat goes to the embedded engine. This build reports that engine
// as missing instead of falling back, so the server gets no request.
TEST(LocalChat, GgufRouteDoesNotFallBackToTheServer) {
  LlmEnv env;
  HttpDouble server(ollama_server({"llama3.2"}, "hi"));
  TempDir d;
  write_text(d / "chat.gguf", "GGUF");
  {
    auto st = env.app.states.get<agent::AgentSettingsState>();
    std::lock_guard lk(st->mu);
    st->settings.use_gguf_for_local_chat = true;
    st->settings.command_planner_gguf_path = (d / "chat.gguf").string();
  }
  Json args = turn_args("local", "llama3.2");
  args["ollamaUrl"] = server.base_url();
  auto out = env.call("chat_completion_turn", args);
  EXPECT_EQ(out.substr(0, 83), R"(ERR {"code":"llm","message":"Embedded GGUF inference is not enabled in this build.")");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(env.call("embedded_llm_status", Json::object()).find(R"("modelPath":null)"), std::string::npos);
}

// Checks the default time limits. An https server signed by a test authority fails with an SSL
// detail until that authority's certificate is trusted, and then succeeds.
TEST(HttpClient, TimeLimitsAndTrust) {
  llm::RequestTimeouts d;
  EXPECT_EQ(d.local_chat, std::chrono::seconds(180));
  EXPECT_EQ(d.cloud_chat, std::chrono::seconds(120));
  EXPECT_EQ(d.planner, std::chrono::seconds(60));
  LlmEnv env;
  EXPECT_EQ(llm::request_timeouts().cloud_chat, std::chrono::seconds(120));

  // https against a server whose certificate comes from a test authority.
  TempDir dir;
  TestPki pki = TestPki::make(dir.path());
  HttpDouble server(openai_server("k", {"deepseek-chat"}, R"({"role":"assistant","content":"secure"})"), &pki);
  env.set("CLOUD_API_KEY", "k");
  env.set("CLOUD_API_BASE_URL", server.base_url());
  auto untrusted = env.call("chat_completion", turn_args());
  EXPECT_EQ(untrusted.substr(0, 69), R"(ERR {"code":"llm","message":"Cloud LLM request failed.","detail":"SSL)") << untrusted;
  http::set_ca_file_for_tests(pki.ca_cert);
  EXPECT_EQ(env.call("chat_completion", turn_args()), R"(OK {"content":"secure"})");
}

// Known codes get their standard reason phrase, and an unknown code gets "<unknown status code>".
TEST(HttpClient, StatusLines) {
  EXPECT_EQ(http::status_line_text(404), "404 Not Found");
  EXPECT_EQ(http::status_line_text(413), "413 Payload Too Large");
  EXPECT_EQ(http::status_line_text(599), "599 <unknown status code>");
}
