/*
 * Resolves where the cloud chat API's key and base URL come from and answers five page commands
 * about them. Each lookup tries the environment variables first (through first_env_var), then the
 * credential store, then the built-in default. Nothing is remembered between calls, so a changed
 * variable or stored value shows at the next command. The key's value is never handed to the page,
 * only whether one exists and where it comes from.
 */
#include "llm/cloud_config.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "common/text.hpp"
#include "llm/dotenv.hpp"

namespace tarnel::llm {

namespace fs = std::filesystem;

std::optional<std::string> first_env_var(std::span<const char* const> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    // Unset or non-UTF-8 values are skipped rather than failing, so a later name in the list can
    // still supply the value; a value that trims to empty is skipped too.
    if (!v || !text::is_valid_utf8(v)) continue;
    std::string t = text::trim(v);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::string effective_cloud_base_url() {
  if (auto v = first_env_var(kBaseUrlVars)) return text::strip_trailing_slashes(*v);
  auto stored = credentials::read_credential(kAccountCloudBaseUrl);
  // A failed credential-store read falls through to the default, the same as an absent or blank
  // stored value.
  if (stored && !text::is_blank(*stored)) return text::strip_trailing_slashes(text::trim(*stored));
  return kDefaultCloudBaseUrl;
}

namespace {

bool names_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string display_path(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

Outcome get_env_llm_config(CommandCall&) {
  OJson out = OJson::object();
  out["deepseek_configured"] = first_env_var(kKeyVars).has_value();
  OJson env_path = nullptr;
  // The project ".env" is reported when it is a regular file; otherwise only a ".env" directly in
  // the working folder is checked, not its parents.
  if (auto f = project_env_file(); f && names_file(*f)) {
    env_path = display_path(*f);
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec && names_file(cwd / ".env")) env_path = display_path(cwd / ".env");
  }
  out["env_path"] = std::move(env_path);
  out["cloud_base_url_from_env"] = first_env_var(kBaseUrlVars).has_value();
  return Outcome::json(out);
}

Outcome has_llm_configured(CommandCall&) {
  if (first_env_var(kKeyVars)) return Outcome::flag(true);
  // Unlike stored_key_present, a store read error here fails the command instead of counting as no
  // value; a stored local-server URL also counts as configured.
  for (const char* account : {kAccountApiKey, kAccountOllamaUrl}) {
    auto v = credentials::read_credential(account);
    if (!v) return Outcome::error(v.error());
    if (!text::is_blank(*v)) return Outcome::flag(true);
  }
  return Outcome::flag(false);
}

bool stored_key_present() {
  auto v = credentials::read_credential(kAccountApiKey);
  return v && !text::is_blank(*v);
}

Outcome get_cloud_api_config(CommandCall&) {
  OJson out = OJson::object();
  std::string base = effective_cloud_base_url();
  std::string norm = text::strip_trailing_slashes(text::trim(base));
  out["baseUrl"] = base;
  // Compared after trimming and slash removal, so an environment variable set to the default URL
  // still reads as the default.
  out["isDefaultDeepseek"] = !norm.empty() && norm == kDefaultCloudBaseUrl;
  out["apiKeyConfigured"] = first_env_var(kKeyVars).has_value() || stored_key_present();
  out["baseUrlFromEnv"] = first_env_var(kBaseUrlVars).has_value();
  return Outcome::json(out);
}

Outcome get_cloud_api_key_source(CommandCall&) {
  if (first_env_var(kKeyVars)) return Outcome::string("env");
  return Outcome::string(stored_key_present() ? "keychain" : "none");
}

Outcome get_effective_cloud_api_key(CommandCall&) {
  // Only whether a key exists is returned; a store read error fails this command, whereas
  // get_cloud_api_key_source reports it as "none".
  if (first_env_var(kKeyVars)) return Outcome::flag(true);
  auto v = credentials::read_credential(kAccountApiKey);
  if (!v) return Outcome::error(v.error());
  return Outcome::flag(!text::is_blank(*v));
}

}  // namespace

TARNEL_COMMAND("get_env_llm_config", get_env_llm_config);
TARNEL_COMMAND("has_llm_configured", has_llm_configured);
TARNEL_COMMAND("get_cloud_api_config", get_cloud_api_config);
TARNEL_COMMAND("get_cloud_api_key_source", get_cloud_api_key_source);
TARNEL_COMMAND("get_effective_cloud_api_key", get_effective_cloud_api_key);

}  // namespace tarnel::llm
