#pragma once
// The command planner: one plain-language intent in, one shell command line
// out, asked of a small model (the embedded model, or a local model server)
// and accepted only when it reads as a command.
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tarnel::llm {

extern const char* const kPlannerSystemPrompt;
inline constexpr std::uint32_t kPlannerMaxTokens = 96;

// The first meaningful line of a model's answer (code fences and "#"
// comment lines skipped), trimmed; possibly empty.
std::string clean_planner_output(std::string_view raw);

// The planner's base URL: the argument, else the stored "ollama_url", else
// the default.
std::string planner_ollama_url(const std::optional<std::string>& arg);

// The command line, or the JSON text of an AppError.
Result<std::string, std::string> plan_shell_command(const std::string& intent, const std::string& model,
                                                    const std::optional<std::string>& ollama_url,
                                                    const std::optional<std::string>& gguf_path);

}  // namespace tarnel::llm
