/*
 * Answers a chat turn with the embedded model: it copies the configured GGUF path under the
 * settings lock, flattens the wire messages into one prompt with build_gguf_prompt and runs
 * embedded_complete. Only on success is the path recorded as the loaded model and the trimmed
 * reply returned.
 */
#include "agent/agent_settings.hpp"
#include "common/text.hpp"
#include "llm/local_inference.hpp"

namespace tarnel::llm {

Result<std::string, std::string> gguf_local_chat(const json::Json& wire_messages, agent::AgentSettingsState& settings,
                                                 EmbeddedLlmState& embedded) {
  std::optional<fs::path> path;
  {
    // The lock is held only to copy the path, not during inference.
    std::lock_guard lk(settings.mu);
    path = agent::local_chat_gguf_path(settings.settings);
  }
  if (!path)
    return err(AppError::llm(
                   "Local GGUF chat is not configured. Enable it in Settings → Agent access and set a GGUF path.")
                   .to_json());
  std::string prompt = build_gguf_prompt(wire_messages);
  Result<std::string, std::string> reply = err(std::string());
  try {
    reply = embedded_complete(*path, std::move(prompt), kChatMaxTokens);
  } catch (const std::exception& e) {
    return err(AppError::internal("Embedded inference task failed.", std::string(e.what())).to_json());
  }
  if (!reply) return reply;
  set_loaded_model_path(embedded, *path);
  return text::trim(*reply);
}

}  // namespace tarnel::llm
