/*
 * Drives the cloud-LLM configuration commands through HeadlessApp by name and compares their text
 * output. Each test builds a CloudEnv, which unsets every key and base-URL variable and installs
 * an in-memory credential store. The test then sets the variables and stored entries it needs
 * before calling commands. The cases fix several behaviours: environment versus store precedence,
 * trimming of values and trailing slashes, exact-match detection of the default DeepSeek URL, how
 * store failures propagate, and where a .env file is looked for.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/credentials.hpp"
#include "app/headless.hpp"
#include "llm/cloud_config.hpp"
#include "llm/dotenv.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::testing;

namespace {

// Every key and base-URL variable unset for the scope, and an in-memory
// credential store.
struct CloudEnv {
  // Each set call pushes a fresh ScopedEnv here, so every override lives until the CloudEnv is
  // destroyed.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  // The same store is installed as the credentials backend by the constructor. Tests fill entries
  // or set fail_with on it directly.
  std::shared_ptr<credentials::MemoryBackend> store = std::make_shared<credentials::MemoryBackend>();
  HeadlessApp app;
  // Clearing every variable in kKeyVars and kBaseUrlVars first keeps the host's own environment
  // out of the results. Resetting the project root means no earlier test's .env location carries
  // over.
  CloudEnv() {
    for (const char* n : llm::kKeyVars) vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    for (const char* n : llm::kBaseUrlVars) vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    credentials::set_backend(store);
    llm::set_project_root_for_tests(std::nullopt);
  }
  // Removes this test's store so later tests do not read its entries.
  ~CloudEnv() { credentials::set_backend(nullptr); }
  void set(const char* name, const char* value) { vars.push_back(std::make_unique<ScopedEnv>(name, value)); }
  // Prefixing failures with "ERR " lets one string comparison check both the success flag and the
  // text.
  std::string call(const char* cmd) {
    auto o = app.call(cmd);
    return (o.ok ? "" : "ERR ") + o.text;
  }
};

}  // namespace

TEST(CloudConfig, EnvironmentAndStoreTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::pair<const char*, const char*>> stored;
    const char* config;      // get_cloud_api_config
    const char* source;      // get_cloud_api_key_source
    const char* env_config;  // get_env_llm_config
    const char* configured;  // has_llm_configured
  } cases[] = {
      {"nothing anywhere", {}, {},
       R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":false,"baseUrlFromEnv":false})",
       R"("none")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})", "false"},
      {"blank DeepSeek variable, OpenAI key used", {{"DEEPSEEK_API_KEY", "   "}, {"OPENAI_API_KEY", " sk-o "}}, {},
       R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":true,"baseUrlFromEnv":false})",
       R"("env")", R"({"deepseek_configured":true,"env_path":null,"cloud_base_url_from_env":false})", "true"},
      {"base URL variable trimmed, slashes removed, store ignored", {{"CLOUD_API_BASE_URL", "  https://x.example/v1// "}},
       {{"cloud_api_base_url", "https://stored.example"}},
       R"({"baseUrl":"https://x.example/v1","isDefaultDeepseek":false,"apiKeyConfigured":false,"baseUrlFromEnv":true})",
       R"("none")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":true})", "false"},
      {"default URL in a later variable", {{"OPENAI_BASE_URL", "https://api.deepseek.com/"}}, {},
       R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":false,"baseUrlFromEnv":true})",
       R"("none")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":true})", "false"},
      {"upper-case host is not the default", {{"OPENAI_API_BASE_URL", "https://API.deepseek.com"}}, {},
       R"({"baseUrl":"https://API.deepseek.com","isDefaultDeepseek":false,"apiKeyConfigured":false,"baseUrlFromEnv":true})",
       R"("none")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":true})", "false"},
      {"blank stored base URL gives the default", {}, {{"cloud_api_base_url", "  "}},
       R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":false,"baseUrlFromEnv":false})",
       R"("none")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})", "false"},
      {"stored base URL of slashes only is empty", {}, {{"cloud_api_base_url", "///"}},
       R"({"baseUrl":"","isDefaultDeepseek":false,"apiKeyConfigured":false,"baseUrlFromEnv":false})", R"("none")",
       R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})", "false"},
      {"stored URL trimmed", {}, {{"cloud_api_base_url", " http://127.0.0.1:1234/v1/ "}},
       R"({"baseUrl":"http://127.0.0.1:1234/v1","isDefaultDeepseek":false,"apiKeyConfigured":false,"baseUrlFromEnv":false})",
       R"("none")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})", "false"},
      {"only a local server URL stored", {}, {{"ollama_url", "http://127.0.0.1:11434"}},
       R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":false,"baseUrlFromEnv":false})",
       R"("none")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})", "true"},
      {"stored key with blanks", {}, {{"llm_api_key", "  sk-stored  "}},
       R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":true,"baseUrlFromEnv":false})",
       R"("keychain")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})", "true"},
      {"blank stored key", {}, {{"llm_api_key", " \n"}},
       R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":false,"baseUrlFromEnv":false})",
       R"("none")", R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})", "false"},
      {"invalid UTF-8 variable counts as unset", {{"DeepSeek_API_KEY", "\xff\xfe"}, {"CLOUD_API_KEY", "k"}}, {},
       R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":true,"baseUrlFromEnv":false})",
       R"("env")", R"({"deepseek_configured":true,"env_path":null,"cloud_base_url_from_env":false})", "true"},
  };
  for (const auto& c : cases) {
    // A fresh CloudEnv per row means no variable or stored entry leaks into the next case.
    CloudEnv e;
    for (auto& [k, v] : c.env) e.set(k, v);
    // Writes straight into the map behind the backend, bypassing the credentials write path.
    for (auto& [k, v] : c.stored) e.store->entries[k] = v;
    EXPECT_EQ(e.call("get_cloud_api_config"), c.config) << c.name;
    EXPECT_EQ(e.call("get_cloud_api_key_source"), c.source) << c.name;
    EXPECT_EQ(e.call("get_env_llm_config"), c.env_config) << c.name;
    EXPECT_EQ(e.call("has_llm_configured"), c.configured) << c.name;
    // This command only reports whether a key exists. The expected value is derived from the
    // source column: "none" gives false, and env or keychain give true.
    EXPECT_EQ(e.call("get_effective_cloud_api_key"), std::string(c.source) == R"("none")" ? "false" : "true") << c.name;
  }
}

// Lookup takes the first non-blank variable in kKeyVars order and trims it. Here deepseek_api_key
// wins over OPENAI_API_KEY, and DeepSeek_API_KEY wins over both once set.
TEST(CloudConfig, FirstEnvVarOrderAndTrim) {
  CloudEnv e;
  e.set("deepseek_api_key", " third ");
  e.set("OPENAI_API_KEY", "fourth");
  EXPECT_EQ(llm::first_env_var(llm::kKeyVars), "third");
  e.set("DeepSeek_API_KEY", "\tfirst\n");
  EXPECT_EQ(llm::first_env_var(llm::kKeyVars), "first");
}

// A failing store makes has_llm_configured and get_effective_cloud_api_key return the store's
// error. get_cloud_api_config and get_cloud_api_key_source still answer as if nothing were stored.
TEST(CloudConfig, StoreFailures) {
  CloudEnv e;
  e.store->fail_with = "locked";
  // The expected error is read back from read_credential itself, so the test depends only on it
  // containing the backend's text.
  const std::string store_error = credentials::read_credential("llm_api_key").error();
  EXPECT_NE(store_error.find("locked"), std::string::npos);
  EXPECT_EQ(e.call("has_llm_configured"), "ERR " + store_error);
  EXPECT_EQ(e.call("get_effective_cloud_api_key"), "ERR " + store_error);
  EXPECT_EQ(e.call("get_cloud_api_config"),
            R"({"baseUrl":"https://api.deepseek.com","isDefaultDeepseek":true,"apiKeyConfigured":false,"baseUrlFromEnv":false})");
  EXPECT_EQ(e.call("get_cloud_api_key_source"), R"("none")");
  // A key variable answers before the store is asked.
  e.set("CLOUD_API_KEY", "k");
  EXPECT_EQ(e.call("has_llm_configured"), "true");
  EXPECT_EQ(e.call("get_effective_cloud_api_key"), "true");
}

// has_llm_configured must surface a failure on the ollama_url read too, not just on the key read.
TEST(CloudConfig, HasLlmConfiguredReportsSecondAccountFailure) {
  CloudEnv e;
  struct FailSecond : credentials::MemoryBackend {
    Result<std::optional<std::string>, std::string> get(std::string_view account) override {
      if (account == "ollama_url") return err(std::string("store went away"));
      return MemoryBackend::get(account);
    }
  };
  // Replaces the backend CloudEnv installed; CloudEnv's destructor still resets it to nullptr.
  credentials::set_backend(std::make_shared<FailSecond>());
  EXPECT_EQ(e.call("has_llm_configured"), "ERR " + credentials::read_credential("ollama_url").error());
}

TEST(CloudConfig, EnvPathReportsProjectThenWorkingFolder) {
  CloudEnv e;
  TempDir root, work;
  // The working directory is process-wide, so it is restored when the test ends.
  struct Cwd {
    std::filesystem::path old = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(old); }
  } restore;
  std::filesystem::current_path(work.path());
  // With a project root set, its .env is preferred over one in the working folder, once it exists.
  llm::set_project_root_for_tests(root.path());
  EXPECT_EQ(e.call("get_env_llm_config"), R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})");
  write_text(work / ".env", "A=1\n");
  EXPECT_EQ(e.call("get_env_llm_config"),
            R"({"deepseek_configured":false,"env_path":")" + (work.path() / ".env").string() +
                R"(","cloud_base_url_from_env":false})");
  write_text(root / ".env", "A=1\n");
  EXPECT_EQ(e.call("get_env_llm_config"),
            R"({"deepseek_configured":false,"env_path":")" + (root.path() / ".env").string() +
                R"(","cloud_base_url_from_env":false})");
  // A folder named ".env" is not a file.
  std::filesystem::remove(root / ".env");
  // Both real files are gone, so the null result shows that a directory named .env is not taken as
  // the file.
  std::filesystem::create_directory(root / ".env");
  std::filesystem::remove(work / ".env");
  EXPECT_EQ(e.call("get_env_llm_config"), R"({"deepseek_configured":false,"env_path":null,"cloud_base_url_from_env":false})");
}
