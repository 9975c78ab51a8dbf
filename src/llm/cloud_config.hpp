#pragma once
// Where the cloud chat API's key and base URL come from: environment
// variables (".env" files are loaded into the environment at start-up), the
// credential store, and the built-in default endpoint. Nothing is cached.
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace tarnel::llm {

// Looked up in this order.
inline constexpr const char* kKeyVars[] = {"DeepSeek_API_KEY", "DEEPSEEK_API_KEY", "deepseek_api_key",
                                           "OPENAI_API_KEY", "CLOUD_API_KEY"};
inline constexpr const char* kBaseUrlVars[] = {"CLOUD_API_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE_URL"};

inline constexpr const char* kDefaultCloudBaseUrl = "https://api.deepseek.com";

// Credential-store accounts.
inline constexpr const char* kAccountApiKey = "llm_api_key";
inline constexpr const char* kAccountOllamaUrl = "ollama_url";
inline constexpr const char* kAccountCloudBaseUrl = "cloud_api_base_url";

// The trimmed value of the first variable that is set, valid UTF-8 and not
// blank; nullopt when none is.
std::optional<std::string> first_env_var(std::span<const char* const> names);

// Base-URL variable (trailing "/" removed), else the stored custom base URL
// (trimmed, trailing "/" removed), else the default. Never fails.
std::string effective_cloud_base_url();

}  // namespace tarnel::llm
