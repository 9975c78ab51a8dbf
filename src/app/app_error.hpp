#pragma once
// The structured command error sent to the page as one line of compact JSON:
// {"code","message","detail"?,"hint"?,"retryable"}.
#include <optional>
#include <string>

namespace tarnel {

enum class ErrorCode {
  ShellValidation,
  ShellExecution,
  SafetyBlocked,
  PathPolicy,
  ElevationUnsupported,
  Fs,
  Llm,
  Keychain,
  Internal,
};

const char* error_code_text(ErrorCode c);
bool error_code_retryable(ErrorCode c);

class AppError {
 public:
  using Opt = std::optional<std::string>;
  static AppError shell_validation(std::string message, Opt detail = {});
  static AppError shell_execution(std::string message, Opt detail = {});
  static AppError safety_blocked(std::string message, Opt detail = {}, Opt hint = {});
  static AppError path_policy(std::string message, Opt detail = {}, Opt hint = {});
  static AppError elevation_unsupported(std::string message, Opt hint = {});
  static AppError fs(std::string message, Opt detail = {});
  static AppError llm(std::string message, Opt detail = {});
  static AppError keychain(std::string message);
  static AppError internal(std::string message, Opt detail = {});

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const Opt& detail() const { return detail_; }
  // The hint as written: fixed hints and defaults applied.
  Opt hint() const;
  bool retryable() const { return error_code_retryable(code_); }
  // The display text: the message alone.
  const std::string& display() const { return message_; }

  // The compact JSON text sent to the page.
  std::string to_json() const;

 private:
  AppError(ErrorCode c, std::string m, Opt d, Opt h)
      : code_(c), message_(std::move(m)), detail_(std::move(d)), hint_(std::move(h)) {}
  ErrorCode code_;
  std::string message_;
  Opt detail_;
  Opt hint_;
};

inline std::string app_error_to_json(const AppError& e) { return e.to_json(); }

}  // namespace tarnel
