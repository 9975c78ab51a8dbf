#pragma once
// Shared fixture of the approval-token tests: a temporary home, a credential
// store in memory, a pinned clock and the headless application.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/token_codec.hpp"
#include "app/credentials.hpp"
#include "app/headless.hpp"
#include "common/clock.hpp"
#include "support/support.hpp"

namespace tarnel::gates_test {

inline constexpr std::int64_t kNow = 1'700'000'000;

struct GateFixture : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<credentials::MemoryBackend> store = std::make_shared<credentials::MemoryBackend>();
  std::int64_t now = kNow;
  std::unique_ptr<HeadlessApp> h;

  void SetUp() override {
    credentials::set_backend(store);
    clock::set_for_tests([this] { return now; });
    h = std::make_unique<HeadlessApp>();
  }
  void TearDown() override {
    h.reset();
    clock::set_for_tests(nullptr);
    credentials::set_backend(nullptr);
  }

  static std::vector<std::string> split(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      auto dot = token.find('.', start);
      parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) return parts;
      start = dot + 1;
    }
  }
  static std::string payload_of(const std::string& token) {
    return agent::token::base64url_decode(split(token).at(1)).value();
  }
  // A token with the given version and payload, signed with the secret under `account`.
  std::string signed_token(const std::string& version, const std::string& payload, const std::string& account) {
    const std::string secret = store->entries.at(account);
    return version + "." + agent::token::base64url_encode(payload) + "." +
           agent::token::hex_lower(agent::token::hmac_sha256(secret, payload));
  }
  // The AppError JSON text of a refusal of the token checks.
  static std::string refusal(const std::string& code, const std::string& message, const std::string& hint) {
    return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"hint\":\"" + hint + "\",\"retryable\":false}";
  }
};

}  // namespace tarnel::gates_test
