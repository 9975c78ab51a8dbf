// A cloud turn against an OpenAI-compatible mock server that none of us
// wrote (npm @dwmkerr/mock-llm, pinned in tests/tools), bound to 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "llm/http_double.hpp"
#include "llm/llm_fixture.hpp"

using namespace tarnel;
using namespace tarnel::testing;
using json::Json;

namespace {

// Two rules for the mock server. The first answers 401 with the invalid-key error body. The second
// applies only with the expected bearer key, tool_choice auto, six tools and stream false, and
// answers one fs_list tool call, echoing the request's model back.
const char* kConfig = R"(rules:
  - path: "/v1/chat/completions"
    method: "POST"
    match: "@"
    response:
      status: 401
      content: |
        {"error": {"message": "Incorrect API key provided.", "type": "invalid_request_error", "param": null, "code": "invalid_api_key"}}
  - path: "/v1/chat/completions"
    method: "POST"
    match: "headers.authorization == 'Bearer sk-mock-good' && body.tool_choice == 'auto' && length(body.tools) == `6` && body.stream == `false`"
    response:
      status: 200
      content: |
        {"id": "chatcmpl-1", "object": "chat.completion", "model": "{{jmes request body.model}}",
         "choices": [{"index": 0, "finish_reason": "tool_calls",
           "message": {"role": "assistant", "content": null,
             "tool_calls": [{"id": "call_9", "type": "function",
               "function": {"name": "fs_list", "arguments": "{\"path\":\".\"}"}}]}}]}
)";

struct MockLlm {
  pid_t pid = -1;
  int port = HttpDouble::closed_port();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
  MockLlm(const std::filesystem::path& config) {
    std::string main_js = std::string(TARNEL_SOURCE_DIR) + "/tests/tools/node_modules/@dwmkerr/mock-llm/dist/main.js";
    if (!std::filesystem::exists(main_js)) throw std::runtime_error(main_js + " is missing: run scripts/setup.sh");
    std::string port_text = std::to_string(port);
    pid = fork();
    // In the child, HOST and PORT configure the server, stdout is silenced, and exec replaces the
    // process; exit code 127 means node could not be started.
    if (pid == 0) {
      setenv("HOST", "127.0.0.1", 1);
      setenv("PORT", port_text.c_str(), 1);
      freopen("/dev/null", "w", stdout);
      execlp("node", "node", main_js.c_str(), "--config", config.c_str(), (char*)nullptr);
      _exit(127);
    }
    auto client = http::Client::create({std::chrono::milliseconds(1000)});
    // Polls /health up to 150 times, 100 ms apart plus each request's 1 s limit, and returns once
    // it answers 200; otherwise it throws.
    for (int i = 0; i < 150; ++i) {
      http::Request r;
      r.url = "http://127.0.0.1:" + port_text + "/health";
      auto reply = client->send(r);
      if (reply && reply->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("mock-llm did not become ready");
  }
  // SIGTERM then waitpid, so no zombie child is left behind.
  ~MockLlm() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

TEST(MockLlm, CloudTurnWithToolCallAndWrongKey) {
  LlmEnv env;
  TempDir dir;
  write_text(dir / "mock-llm.yaml", kConfig);
  MockLlm mock(dir / "mock-llm.yaml");
  // The base URL ends in a slash, yet the mock's rules only match /v1/chat/completions, so the
  // client must join the two paths cleanly.
  env.set("CLOUD_API_BASE_URL", mock.base() + "/");
  Json args{{"provider", "cloud"},
            {"model", "gpt-4"},
            {"messages", Json::parse(R"([{"role":"user","content":"what is here?"}])")}};
  env.set("CLOUD_API_KEY", "sk-mock-good");
  // The tool call comes back as null content plus toolCalls, with arguments kept as a JSON string.
  EXPECT_EQ(env.call("chat_completion_turn", args),
            R"(OK {"content":null,"toolCalls":[{"id":"call_9","name":"fs_list","arguments":"{\"path\":\".\"}"}]})");
  // A later ScopedEnv for the same name replaces the key, so this call gets the 401 reply and its
  // message is surfaced as a retryable llm error.
  env.set("CLOUD_API_KEY", "sk-wrong");
  EXPECT_EQ(env.call("chat_completion_turn", args),
            R"(ERR {"code":"llm","message":"Cloud LLM API error (401): Incorrect API key provided.","retryable":true})");
}
