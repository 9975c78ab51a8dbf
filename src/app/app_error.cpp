/*
 * Maps ErrorCode values to their wire names and retry flags, builds AppError values through one
 * factory per code, and renders them as one compact JSON object for the page. hint() decides per
 * code whether a fixed hint, the caller's hint or no hint is shown. to_json() asks hint() and
 * retryable() while writing.
 */
#include "app/app_error.hpp"

#include "common/json.hpp"

namespace tarnel {

namespace {
constexpr const char* kShellValidationHint = "Use a real CLI command, e.g. command -v brew or brew install <pkg>.";
constexpr const char* kPathPolicyHint = "Approve the path or enable YOLO! in Settings.";
constexpr const char* kKeychainHint = "Check API keys in Settings or .env.";
}  // namespace

// The return after the switch serves only values outside the enumerators, which fall back to
// "internal".
const char* error_code_text(ErrorCode c) {
  switch (c) {
    case ErrorCode::ShellValidation: return "shell_validation";
    case ErrorCode::ShellExecution: return "shell_execution";
    case ErrorCode::SafetyBlocked: return "safety_blocked";
    case ErrorCode::PathPolicy: return "path_policy";
    case ErrorCode::ElevationUnsupported: return "elevation_unsupported";
    case ErrorCode::Fs: return "fs";
    case ErrorCode::Llm: return "llm";
    case ErrorCode::Keychain: return "keychain";
    case ErrorCode::Internal: return "internal";
  }
  return "internal";
}

// Only shell execution, LLM and internal errors are marked retryable.
bool error_code_retryable(ErrorCode c) {
  return c == ErrorCode::ShellExecution || c == ErrorCode::Llm || c == ErrorCode::Internal;
}

AppError AppError::shell_validation(std::string m, Opt d) { return {ErrorCode::ShellValidation, std::move(m), std::move(d), {}}; }
AppError AppError::shell_execution(std::string m, Opt d) { return {ErrorCode::ShellExecution, std::move(m), std::move(d), {}}; }
AppError AppError::safety_blocked(std::string m, Opt d, Opt h) { return {ErrorCode::SafetyBlocked, std::move(m), std::move(d), std::move(h)}; }
AppError AppError::path_policy(std::string m, Opt d, Opt h) { return {ErrorCode::PathPolicy, std::move(m), std::move(d), std::move(h)}; }
AppError AppError::elevation_unsupported(std::string m, Opt h) { return {ErrorCode::ElevationUnsupported, std::move(m), {}, std::move(h)}; }
AppError AppError::fs(std::string m, Opt d) { return {ErrorCode::Fs, std::move(m), std::move(d), {}}; }
AppError AppError::llm(std::string m, Opt d) { return {ErrorCode::Llm, std::move(m), std::move(d), {}}; }
AppError AppError::keychain(std::string m) { return {ErrorCode::Keychain, std::move(m), {}, {}}; }
AppError AppError::internal(std::string m, Opt d) { return {ErrorCode::Internal, std::move(m), std::move(d), {}}; }

// ShellValidation and Keychain always get their fixed text. PathPolicy uses the caller's hint or
// the default, SafetyBlocked and ElevationUnsupported show only a caller's hint, and the other
// codes never have one.
AppError::Opt AppError::hint() const {
  switch (code_) {
    case ErrorCode::ShellValidation: return std::string(kShellValidationHint);
    case ErrorCode::Keychain: return std::string(kKeychainHint);
    case ErrorCode::PathPolicy: return hint_ ? hint_ : Opt(kPathPolicyHint);
    case ErrorCode::SafetyBlocked:
    case ErrorCode::ElevationUnsupported: return hint_;
    default: return std::nullopt;
  }
}

// Built by hand so the key order is fixed: code, message, optional detail, optional hint,
// retryable. AppError::keychain("x") gives code keychain, the quoted message, the fixed keychain
// hint, retryable false and no detail.
std::string AppError::to_json() const {
  std::string out = "{\"code\":\"";
  out += error_code_text(code_);
  out += "\",\"message\":";
  out += json::quote(message_);
  if (detail_) {
    out += ",\"detail\":";
    out += json::quote(*detail_);
  }
  if (auto h = hint()) {
    out += ",\"hint\":";
    out += json::quote(*h);
  }
  out += retryable() ? ",\"retryable\":true}" : ",\"retryable\":false}";
  return out;
}

}  // namespace tarnel
