// The cloud key and endpoints read from the program's own credential store
// (the Secret Service under the test session), each command in a fresh
// process. Skipped where no credential store is reachable.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/credentials.hpp"
#include "common/json.hpp"
#include "llm/cloud_config.hpp"
#include "llm/http_double.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::testing;
using json::Json;

namespace {

// Returns the reason the real store cannot be used, or nullopt when one read of the key account
// succeeds; its error text becomes the skip message.
std::optional<std::string> store_unavailable() {
  credentials::set_backend(nullptr);
  auto r = credentials::read_credential(llm::kAccountApiKey);
  if (!r) return r.error();
  return std::nullopt;
}

// Puts the three accounts back as they were.
struct SavedAccounts {
  // Each account is paired with its value before the test; an empty value is restored by deleting
  // the account.
  std::vector<std::pair<std::string, std::string>> before;
  SavedAccounts() {
    for (const char* a : {llm::kAccountApiKey, llm::kAccountOllamaUrl, llm::kAccountCloudBaseUrl})
      before.emplace_back(a, credentials::read_credential(a).value());
  }
  // Results are discarded so that restoring never fails the test from a destructor.
  ~SavedAccounts() {
    for (auto& [a, v] : before) {
      if (v.empty())
        (void)credentials::delete_credential(a);
      else
        (void)credentials::store_credential(a, v);
    }
  }
};

// Runs one command by name and prefixes its output with OK or ERR according to its exit code.
std::string invoke(const std::string& cmd, const std::string& args = "{}") {
  auto r = invoke_tool(cmd, args);
  return (r.exit_code == 0 ? "OK " : "ERR ") + r.out;
}

}  // namespace

TEST(CloudWithCredentialStore, StoredKeyAndEndpoints) {
  if (auto why = store_unavailable()) GTEST_SKIP() << "no credential store: " << *why;
  TempHome home;
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  // Every key and base-URL variable is unset for the test, so only the store can supply them.
  for (const char* n : llm::kKeyVars) vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  for (const char* n : llm::kBaseUrlVars) vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  // Saved before the deletions below, so the accounts present before the test come back
  // afterwards.
  SavedAccounts saved;
  for (const char* a : {llm::kAccountApiKey, llm::kAccountOllamaUrl, llm::kAccountCloudBaseUrl})
    ASSERT_TRUE(credentials::delete_credential(a).ok());

  // With nothing stored, the key source is none, nothing counts as configured, and a cloud chat
  // fails with the keychain code.
  EXPECT_EQ(invoke("get_cloud_api_key_source"), R"(OK "none")");
  EXPECT_EQ(invoke("has_llm_configured"), "OK false");
  auto no_key = invoke("chat_completion", R"({"provider":"cloud","model":"","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_NE(no_key.find(R"("code":"keychain")"), std::string::npos) << no_key;

  // Only a local server address stored.
  ASSERT_TRUE(credentials::store_credential(llm::kAccountOllamaUrl, "http://127.0.0.1:1").ok());
  // A stored local server address alone counts as configured, yet gives no cloud key.
  EXPECT_EQ(invoke("has_llm_configured"), "OK true");
  EXPECT_EQ(invoke("get_effective_cloud_api_key"), "OK false");

  // A stored key (sent exactly as stored) and a stored endpoint.
  HttpDouble server(openai_server(" sk-stored ", {"deepseek-chat"}, R"({"role":"assistant","content":"from the store"})"));
  ASSERT_TRUE(credentials::store_credential(llm::kAccountApiKey, " sk-stored ").ok());
  // The stored base URL is trimmed and loses its trailing slash, as the baseUrl below shows.
  ASSERT_TRUE(credentials::store_credential(llm::kAccountCloudBaseUrl, "  " + server.base_url() + "/ ").ok());
  EXPECT_EQ(invoke("get_cloud_api_key_source"), R"(OK "keychain")");
  EXPECT_EQ(invoke("get_effective_cloud_api_key"), "OK true");
  EXPECT_EQ(invoke("get_cloud_api_config"),
            R"(OK {"baseUrl":")" + server.base_url() +
                R"(","isDefaultDeepseek":false,"apiKeyConfigured":true,"baseUrlFromEnv":false})");
  EXPECT_EQ(invoke("chat_completion", R"({"provider":"cloud","model":"","messages":[{"role":"user","content":"hi"}]})"),
            R"(OK {"content":"from the store"})");
  ASSERT_EQ(server.requests().size(), 1u);
  // Two spaces: the one after Bearer plus the key's own leading space, because stored keys are not
  // trimmed.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer  sk-stored ");

  // A key variable wins over the store and is sent trimmed.
  ScopedEnv key("DEEPSEEK_API_KEY", " sk-env ");
  // A key variable is preferred over the store, and unlike the stored key it is trimmed before
  // sending.
  EXPECT_EQ(invoke("get_cloud_api_key_source"), R"(OK "env")");
  invoke("chat_completion", R"({"provider":"cloud","model":"","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-env");
}
