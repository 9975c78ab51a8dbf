#pragma once
// The model chat clients: one turn with the local model server (Ollama chat
// API), the cloud chat-completions API (with tool calls) or the embedded
// model, behind the commands chat_completion and chat_completion_turn.
#include <chrono>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::llm {

inline constexpr const char* kDefaultOllamaUrl = "http://localhost:11434";
inline constexpr const char* kDefaultLocalModel = "llama3.2";
inline constexpr const char* kDefaultCloudModel = "deepseek-chat";

// Total time limits of one request (connecting, sending and reading the
// whole reply).
struct RequestTimeouts {
  std::chrono::milliseconds local_chat{180000};
  std::chrono::milliseconds cloud_chat{120000};
  std::chrono::milliseconds planner{60000};
};
RequestTimeouts request_timeouts();
// Tests only: shorter limits (nullopt restores the defaults).
void set_request_timeouts_for_tests(std::optional<RequestTimeouts> t);

// The largest reply body read from a model server.
inline constexpr std::size_t kMaxReplyBytes = 32u << 20;

// The local server's base address: the argument when not blank, else the
// stored "ollama_url" when not blank (a failed read is ignored), else the
// default; trimmed, trailing "/" removed.
std::string resolve_ollama_url(const std::optional<std::string>& arg);

// The cloud key: the first key variable (trimmed), else the stored key
// exactly as stored. The error is either the credential store's plain text
// or the JSON text of the "keychain" AppError.
Result<std::string, std::string> resolve_cloud_api_key();

// One reply of the local server; the error is the JSON text of an AppError.
Result<std::string, std::string> ollama_chat(const std::string& base_url, const std::string& model,
                                             const json::Json& wire_messages);

// The AppError JSON text of a cloud reply with a status outside 200..299.
std::string cloud_api_error(long status, const std::string& body);

}  // namespace tarnel::llm
