#pragma once
// A clean model-client environment: no key or base-URL variables, an
// in-memory credential store, default time limits, and the headless app.
#include <memory>
#include <vector>

#include "app/credentials.hpp"
#include "app/headless.hpp"
#include "llm/cloud_config.hpp"
#include "llm/http_client.hpp"
#include "llm/llm.hpp"
#include "support/support.hpp"

namespace tarnel::testing {

struct LlmEnv {
  TempHome home;
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  std::shared_ptr<credentials::MemoryBackend> store = std::make_shared<credentials::MemoryBackend>();
  HeadlessApp app;

  LlmEnv() {
    for (const char* n : llm::kKeyVars) vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    for (const char* n : llm::kBaseUrlVars) vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
    credentials::set_backend(store);
    llm::set_request_timeouts_for_tests(std::nullopt);
    http::set_ca_file_for_tests(std::nullopt);
  }
  ~LlmEnv() {
    credentials::set_backend(nullptr);
    llm::set_request_timeouts_for_tests(std::nullopt);
    http::set_ca_file_for_tests(std::nullopt);
  }
  void set(const char* name, std::string value) { vars.push_back(std::make_unique<ScopedEnv>(name, std::move(value))); }
  // Every request limited to `ms` milliseconds.
  void short_timeouts(int ms) {
    std::chrono::milliseconds t(ms);
    llm::set_request_timeouts_for_tests(llm::RequestTimeouts{t, t, t});
  }
  // "OK <json>" or "ERR <error text>".
  std::string call(std::string_view cmd, const Json& args) {
    auto o = app.call(cmd, args);
    return (o.ok ? "OK " : "ERR ") + o.text;
  }
};

}  // namespace tarnel::testing
