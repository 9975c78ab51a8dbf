#pragma once
// Command approval tokens: a command that the safety classifier flags runs
// only with a signed, short-lived, single-use token issued when the user
// approved exactly that command.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "app/commands.hpp"
#include "common/result.hpp"

namespace tarnel::agent {

inline constexpr const char* kHitlSecretAccount = "oyst-qqnu-hnatdr";
inline constexpr std::uint64_t kHitlTokenLifetimeSecs = 120;

// The nonces of accepted command tokens; only grows.
struct HitlTokenState {
  static constexpr StateKind kKind = StateKind::Hitl;
  std::mutex mu;
  std::unordered_set<std::string> used_nonces;
};

// SHA-256 of the trimmed command's UTF-8 bytes, 64 lower-case hex digits.
std::string hash_command(std::string_view command);
// HMAC-SHA256 keyed with the secret text's bytes, 64 lower-case hex digits.
std::string sign_payload(std::string_view secret, std::string_view payload);
// Nothing, or the AppError JSON of the refusal.
Status verify_signature(std::string_view secret, std::string_view payload, std::string_view signature);
// Test-and-insert under one hold of the lock.
Status consume_nonce(HitlTokenState& state, std::string_view nonce);
// The command signing secret from the credential store, made on first use.
Result<std::string, std::string> hitl_signing_secret();

// The token for a flagged command and a scope ("shell_run"/"shell",
// "elevated"/"elevate"). Errors: AppError JSON, or the credential store's text.
Result<std::string, std::string> issue_hitl_approval_token(std::string_view command, std::string_view scope);

// The command gate. Succeeds at once for a command the classifier does not
// flag; otherwise demands a valid token for this trimmed command and scope
// (elevated or shell run) and spends it. Errors: AppError JSON, or the
// credential store's text; both are the caller's answer unchanged.
Status verify_approval_token(HitlTokenState& state, std::string_view command, bool elevated,
                             const std::optional<std::string>& token, bool hitl_approved);

}  // namespace tarnel::agent
