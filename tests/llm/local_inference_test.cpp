/*
 * Tests the embedded GGUF inference commands in a build where that feature is off. Status,
 * complete and unload go through HeadlessApp, while the llm functions are called directly for
 * token clamping, concurrency, prompt building and the local chat route. Each completion tried
 * here gets the fixed not-enabled error. threads_named counts threads in /proc/self/task to check
 * that one worker named embedded-llm starts on first use and is reused. embedded_requests_served
 * is read before and after calls, so the counts hold whatever tests ran earlier.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "agent/agent_settings.hpp"
#include "app/headless.hpp"
#include "llm/local_inference.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::testing;
using json::Json;

namespace {

// Compared as exact text, so key order and wording must match what the completion path returns.
const std::string kNotEnabled =
    R"({"code":"llm","message":"Embedded GGUF inference is not enabled in this build.","detail":"Rebuild with: cmake -S . -B build -G Ninja -DTARNEL_EMBEDDED_LLM=ON && ninja -C build. Or use Ollama.","retryable":true})";

// Reads each thread's comm file under /proc/self/task and counts exact matches with name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

}  // namespace

TEST(EmbeddedLlm, StatusCompleteAndUnload) {
  HeadlessApp h;
  const std::string status =
      R"({"available":false,"loaded":false,"modelPath":null,"message":"Build without embedded-llm feature. Use Ollama or rebuild with -DTARNEL_EMBEDDED_LLM=ON."})";
  EXPECT_EQ(h.call("embedded_llm_status").text, status);
  // Another test may already have started the worker, so the zero-thread check applies only when
  // no request has been served yet.
  if (llm::embedded_requests_served() == 0) {
    EXPECT_EQ(threads_named("embedded-llm"), 0);  // not started before first use
  }

  TempDir d;
  write_text(d / "m.gguf", "GGUF");
  // A missing path and an existing file padded with spaces both get the same error, since this
  // build cannot run inference either way.
  for (std::string path : {std::string("/no/such/file.gguf"), (d / "m.gguf").string()}) {
    auto o = h.call("embedded_llm_complete", Json{{"ggufPath", " " + path + " "}, {"prompt", "hi"}, {"maxTokens", 5u}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, kNotEnabled);
  }
  // The completions above started the worker, and both shared it.
  EXPECT_EQ(threads_named("embedded-llm"), 1);
  EXPECT_EQ(h.call("embedded_llm_status").text, status);  // no path recorded

  // A negative maxTokens fails argument decoding, and the message in u32 terms is checked word for
  // word.
  auto bad = h.call("embedded_llm_complete", Json{{"ggufPath", "x"}, {"prompt", "p"}, {"maxTokens", -1}});
  EXPECT_EQ(bad.text, "invalid args `maxTokens` for command `embedded_llm_complete`: invalid value: integer `-1`, expected u32");

  auto u = h.call("embedded_llm_unload");
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.text, "null");
  EXPECT_EQ(threads_named("embedded-llm"), 1);  // still the one worker
}

TEST(EmbeddedLlm, UnloadStartsTheWorkerAndClearsThePath) {
  HeadlessApp h;
  // A path written straight into the state appears in status until unload clears it.
  auto st = h.states.get<llm::EmbeddedLlmState>();
  llm::set_loaded_model_path(*st, "/models/x.gguf");
  EXPECT_EQ(h.call("embedded_llm_status").text.find(R"("modelPath":"/models/x.gguf")") != std::string::npos, true);
  auto before = llm::embedded_requests_served();
  EXPECT_EQ(h.call("embedded_llm_unload").text, "null");
  // Unload counts as one served request, so it starts the worker if none is running.
  EXPECT_EQ(llm::embedded_requests_served(), before + 1);
  EXPECT_EQ(threads_named("embedded-llm"), 1);
  EXPECT_NE(h.call("embedded_llm_status").text.find(R"("modelPath":null)"), std::string::npos);
}

TEST(EmbeddedLlm, TokenLimitClamp) {
  struct Case {
    std::optional<std::uint32_t> in;
    std::uint32_t out;
  } cases[] = {{std::nullopt, 128}, {0, 16}, {16, 16}, {17, 17}, {511, 511}, {512, 512}, {100000, 512}};
  for (auto c : cases) EXPECT_EQ(llm::clamp_complete_tokens(c.in), c.out);
}

// Sixteen callers at once, each with a different path, must all be answered within 30 seconds by a
// single worker thread.
TEST(EmbeddedLlm, SixteenConcurrentCompletionsAllAnswered) {
  auto before = llm::embedded_requests_served();
  std::vector<std::future<Result<std::string, std::string>>> futs;
  for (int i = 0; i < 16; ++i)
    futs.push_back(std::async(std::launch::async,
                              [i] { return llm::embedded_complete("/m" + std::to_string(i) + ".gguf", "p", 96); }));
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNotEnabled);
  }
  EXPECT_EQ(llm::embedded_requests_served(), before + 16);
  EXPECT_EQ(threads_named("embedded-llm"), 1);
}

TEST(EmbeddedLlm, TranscriptPrompt) {
  Json wire = Json::parse(R"([
    {"role":"system","content":"Be brief."},
    {"role":"user","content":"  hello there \n"},
    {"role":"critic","content":"meh"},
    {"role":"assistant","content":null,"tool_calls":[]},
    {"role":"tool","tool_call_id":"c","content":"out"},
    {"role":"assistant","content":"ok"},
    {"content":"no role"},
    {"role":"user","content":"   "}
  ])");
  // Roles map to headings, and unknown or missing roles become User. Content is trimmed, and
  // messages whose content is null or blank are dropped, such as the null assistant turn and the
  // final blank user turn. The prompt ends with an Assistant heading for the model to continue.
  EXPECT_EQ(llm::build_gguf_prompt(wire),
            "### System:\nBe brief.\n\n### User:\nhello there\n\n### User:\nmeh\n\n### Tool:\nout\n\n"
            "### Assistant:\nok\n\n### User:\nno role\n\n### Assistant:\n");
  // Even when every message is blank, the trailing Assistant heading remains.
  EXPECT_EQ(llm::build_gguf_prompt(Json::parse(R"([{"role":"user","content":" "}])")), "### Assistant:\n");
}

TEST(EmbeddedLlm, LocalGgufChatRoute) {
  HeadlessApp h;
  auto settings = h.states.get<agent::AgentSettingsState>();
  auto embedded = h.states.get<llm::EmbeddedLlmState>();
  TempDir d;
  write_text(d / "chat.gguf", "GGUF");
  Json wire = Json::parse(R"([{"role":"user","content":"hi"}])");
  const std::string not_configured =
      R"({"code":"llm","message":"Local GGUF chat is not configured. Enable it in Settings → Agent access and set a GGUF path.","retryable":true})";
  struct Case {
    bool on;
    std::string path;
    std::string error;
  } cases[] = {
      {false, (d / "chat.gguf").string(), not_configured},
      {true, "", not_configured},
      {true, d.path().string(), not_configured},  // a folder is not a model file
      {true, (d / "missing.gguf").string(), not_configured},
      {true, "  " + (d / "chat.gguf").string() + " ", kNotEnabled},
  };
  for (const auto& c : cases) {
    {
      // Settings are written under their own mutex.
      std::lock_guard lk(settings->mu);
      settings->settings.use_gguf_for_local_chat = c.on;
      settings->settings.command_planner_gguf_path = c.path;
    }
    auto r = llm::gguf_local_chat(wire, *settings, *embedded);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
    // No case leaves a model path recorded.
    std::lock_guard lk(embedded->mu);
    EXPECT_FALSE(embedded->model_path.has_value());
  }
}
