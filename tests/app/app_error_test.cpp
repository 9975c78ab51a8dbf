/*
 * Pins the exact JSON text that AppError produces for each constructor, and checks that its string
 * escaping survives a parse. The expected strings fix the key order (code, message, detail, hint,
 * retryable). They also show which constructors add a default hint and which mark the error
 * retryable.
 */
#include <gtest/gtest.h>

#include "app/app_error.hpp"
#include "common/json.hpp"

using tarnel::AppError;

// An explicit empty detail or hint is still written as "", whereas an omitted one leaves the key
// out. Passing "" to path_policy replaces its default hint.
TEST(AppError, JsonTextForEveryCode) {
  struct Case {
    AppError e;
    const char* json;
  } cases[] = {
      {AppError::shell_validation("m"),
       R"({"code":"shell_validation","message":"m","hint":"Use a real CLI command, e.g. command -v brew or brew install <pkg>.","retryable":false})"},
      {AppError::shell_execution("m", "d"), R"({"code":"shell_execution","message":"m","detail":"d","retryable":true})"},
      {AppError::safety_blocked("m"), R"({"code":"safety_blocked","message":"m","retryable":false})"},
      {AppError::safety_blocked("m", "d", "h"), R"({"code":"safety_blocked","message":"m","detail":"d","hint":"h","retryable":false})"},
      {AppError::path_policy("m"), R"({"code":"path_policy","message":"m","hint":"Approve the path or enable YOLO! in Settings.","retryable":false})"},
      {AppError::path_policy("m", {}, ""), R"({"code":"path_policy","message":"m","hint":"","retryable":false})"},
      {AppError::elevation_unsupported("m", "h"), R"({"code":"elevation_unsupported","message":"m","hint":"h","retryable":false})"},
      {AppError::fs("m", ""), R"({"code":"fs","message":"m","detail":"","retryable":false})"},
      {AppError::llm("m"), R"({"code":"llm","message":"m","retryable":true})"},
      {AppError::keychain("No cloud API key configured. Add an API key to .env or set one in Settings."),
       R"({"code":"keychain","message":"No cloud API key configured. Add an API key to .env or set one in Settings.","hint":"Check API keys in Settings or .env.","retryable":false})"},
      {AppError::internal(""), R"({"code":"internal","message":"","retryable":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_json(), c.json);
}

TEST(AppError, TextsRoundTripThroughJson) {
  std::string msg = "quote \" back \\ line\nfeed \x01 é 🦙";
  auto text = AppError::internal(msg, "tab\t").to_json();
  EXPECT_EQ(text.front(), '{');
  auto v = tarnel::json::parse_value(text).value();
  EXPECT_EQ(v["message"], msg);
  EXPECT_EQ(v["detail"], "tab\t");
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  EXPECT_NE(text.find("é 🦙"), std::string::npos);
}
