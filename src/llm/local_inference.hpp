#pragma once
// The embedded model: one worker thread ("embedded-llm"), started on first
// use, that takes completion requests one at a time. This build carries no
// inference engine, so the worker answers every completion with the
// missing-engine error; the machinery around it (state, commands, the local
// GGUF chat route and its transcript) is complete.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_error.hpp"
#include "app/commands.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::agent {
struct AgentSettingsState;
}

namespace tarnel::llm {

namespace fs = std::filesystem;

// The model file of the last successful completion made through
// embedded_llm_complete or the local GGUF chat; none at start.
struct EmbeddedLlmState {
  static constexpr StateKind kKind = StateKind::Embedded;
  std::mutex mu;
  std::optional<fs::path> model_path;
};

inline constexpr std::uint32_t kChatMaxTokens = 1024;
inline constexpr std::uint32_t kCompleteDefaultTokens = 128;

// The token limit of embedded_llm_complete: 128 when absent, else 16..512.
std::uint32_t clamp_complete_tokens(std::optional<std::uint32_t> requested);

// Asks the worker for a completion and waits for its reply, without a
// time-out. The error is the JSON text of an AppError.
Result<std::string, std::string> embedded_complete(const fs::path& model_path, std::string prompt,
                                                   std::uint32_t max_tokens);
// Asks the worker to release its model and waits; failures are ignored.
void embedded_unload();

AppError embedded_not_enabled_error();
// "Build without embedded-llm feature. Use Ollama or rebuild with ...".
std::string embedded_status_text();

void set_loaded_model_path(EmbeddedLlmState& state, fs::path path);

// The transcript prompt of a wire message list.
std::string build_gguf_prompt(const json::Json& wire_messages);

// Local chat through the GGUF file named in the agent settings: the reply
// text (trimmed) or an error text.
Result<std::string, std::string> gguf_local_chat(const json::Json& wire_messages,
                                                 agent::AgentSettingsState& settings, EmbeddedLlmState& embedded);

// Requests handed to the worker so far (tests watch the worker with it).
std::uint64_t embedded_requests_served();

}  // namespace tarnel::llm
