/*
 * Issues and checks signed approval tokens for shell commands that the safety classifier flags.
 * issue_hitl_approval_token checks the scope and the classifier's verdict, then builds a payload
 * holding the command hash, scope, issue and expiry times and a random nonce, and signs it with an
 * HMAC keyed by the secret from hitl_signing_secret. verify_approval_token splits the token into
 * its three dot-separated parts and checks the version, expiry, scope and command hash, then the
 * signature. It records the nonce in the shared HitlTokenState last, so each token is accepted
 * once. Both sides trim the command before hashing, so they hash the same text.
 */
#include "agent/hitl_token.hpp"

#include <fmt/format.h>

#include "agent/command_safety.hpp"
#include "agent/token_codec.hpp"
#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tarnel::agent {

namespace {

// The version tag is the token's first dot-separated part and also the payload's v field;
// verification checks both.
constexpr const char* kVersion = "v1";
// The payload field name for the command hash, passed to both write_payload and read_payload.
constexpr const char* kHashKey = "command_hash";
constexpr const char* kScopeShellRun = "shell_run";
constexpr const char* kScopeElevated = "elevated";
constexpr const char* kRetryHint = "Approve the command again in Vara Zodi.";
// Only this many characters of the command go into the detail of the unsigned-approval refusal.
constexpr std::size_t kUnsignedDetailChars = 200;

// A refusal of the token checks.
Err<std::string> refuse(const char* message) {
  // Every token refusal is a safety_blocked AppError with no detail and the re-approval hint,
  // returned as its JSON text.
  return err(AppError::safety_blocked(message, std::nullopt, std::string(kRetryHint)).to_json());
}

// Accepts the spellings after trimming: " shell " gives "shell_run" and "elevate" gives
// "elevated"; anything else is nullopt, and issuing then fails with a validation error.
std::optional<std::string> canonical_scope(std::string_view scope) {
  const std::string s = text::trim(scope);
  if (s == "shell_run" || s == "shell") return std::string(kScopeShellRun);
  if (s == "elevated" || s == "elevate") return std::string(kScopeElevated);
  return std::nullopt;
}

// Splits at every dot and keeps empty parts. "v1.abc.def" gives three parts, "v1..x" gives
// ["v1","","x"] and text without a dot gives one part, so the caller's check for exactly three
// parts rejects extra or missing dots.
std::vector<std::string_view> split_dots(std::string_view t) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = t.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(t.substr(start));
      return parts;
    }
    parts.push_back(t.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

// Trimming here means " ls -la\n" and "ls -la" hash alike, so the same command hashes the same at
// issue and at verification.
std::string hash_command(std::string_view command) { return token::sha256_hex(text::trim(command)); }

std::string sign_payload(std::string_view secret, std::string_view payload) {
  return token::hex_lower(token::hmac_sha256(secret, payload));
}

Status verify_signature(std::string_view secret, std::string_view payload, std::string_view signature) {
  auto given = token::hex_decode(signature);
  if (!given) return refuse("Invalid token signature.");
  const std::string expected = token::hmac_sha256(secret, payload);
  // Compares the bytes decoded from the token with a fresh HMAC of the payload exactly as it was
  // decoded.
  if (!token::constant_time_equal(*given, expected)) return refuse("Approval token signature mismatch.");
  return {};
}

Status consume_nonce(HitlTokenState& state, std::string_view nonce) {
  std::lock_guard lk(state.mu);
  // insert returns false for a nonce already in the set, so a second use fails; the lock keeps the
  // test and the insert together between concurrent callers.
  if (!state.used_nonces.insert(std::string(nonce)).second) return refuse("Approval token was already used.");
  return {};
}

Result<std::string, std::string> hitl_signing_secret() { return token::signing_secret(kHitlSecretAccount); }

Result<std::string, std::string> issue_hitl_approval_token(std::string_view command, std::string_view scope_arg) {
  auto scope = canonical_scope(scope_arg);
  if (!scope)
    return err(AppError::shell_validation(fmt::format("Invalid HITL scope: {}", scope_arg),
                                          std::string("Use shell_run or elevated."))
                   .to_json());
  const std::string c = text::trim(command);
  if (c.empty()) return err(AppError::shell_validation("Command cannot be empty.").to_json());
  const auto verdict = check_command_safety(c);
  // Tokens exist only for commands the classifier flags; an unflagged command needs none, because
  // verification lets it through at once.
  if (!verdict.requires_hitl_approval)
    return err(AppError::safety_blocked("This command does not require safety approval.").to_json());
  // An elevated token also needs the classifier to mark the command administrative; shell_run
  // scope has no such rule.
  if (*scope == kScopeElevated && !verdict.requires_admin)
    return err(AppError::safety_blocked("Elevated approval token requires an administrative command.", std::nullopt,
                                        std::string("Use shell_run scope for non-admin commands."))
                   .to_json());

  token::TokenPayload p;
  p.v = kVersion;
  p.issued_at = clock::now_unix_secs();
  p.expires_at = token::expiry(p.issued_at, kHitlTokenLifetimeSecs);
  p.hash = hash_command(c);
  p.nonce = random::hex(16);
  p.scope = *scope;
  const std::string payload = token::write_payload(p, kHashKey);

  auto secret = hitl_signing_secret();
  if (!secret) return err(std::move(secret).error());
  // The token has the form "v1.<base64url of payload>.<hex HMAC>". The HMAC covers the raw payload
  // bytes, not their base64 form.
  return std::string(kVersion) + "." + token::base64url_encode(payload) + "." + sign_payload(*secret, payload);
}

Status verify_approval_token(HitlTokenState& state, std::string_view command, bool elevated,
                             const std::optional<std::string>& token_text, bool hitl_approved) {
  const std::string c = text::trim(command);
  const auto verdict = check_command_safety(c);
  // A command the classifier does not flag passes with no token, whatever the approval arguments
  // say.
  if (!verdict.requires_hitl_approval) return {};

  if (!token_text || text::is_blank(*token_text)) {
    // A bare approval flag without a token gets its own refusal, which tells the caller that only
    // a signed token counts.
    if (hitl_approved)
      return err(AppError::safety_blocked(
                     "Unsigned HITL approval is not accepted.", text::take_chars(c, kUnsignedDetailChars),
                     std::string("Approve via Vara Zodi in the app UI to obtain a signed approval token."))
                     .to_json());
    return err(AppError::safety_blocked(verdict.danger_reason.value_or("Command requires safety approval."), c,
                                        std::string("Review and approve in Vara Zodi."))
                   .to_json());
  }

  const std::string t = text::trim(*token_text);
  const auto parts = split_dots(t);
  if (parts.size() != 3 || parts[0] != kVersion) return refuse("Malformed approval token.");
  auto payload = token::base64url_decode(parts[1]);
  if (!payload) return refuse("Malformed approval token payload.");
  if (!text::is_valid_utf8(*payload)) return refuse("Invalid approval token payload.");
  auto p = token::read_payload(*payload, kHashKey);
  if (!p) return refuse("Invalid approval token payload.");
  if (p->v != kVersion) return refuse("Unsupported approval token version.");
  // Good through the second expires_at; the clock reads 0 before 1970, when nothing expires.
  if (clock::now_unix_secs() > p->expires_at) return refuse("Approval token expired.");
  // The elevated flag picks the required scope, so a token issued for one scope never serves the
  // other.
  if (p->scope != (elevated ? kScopeElevated : kScopeShellRun)) return refuse("Approval token scope mismatch.");
  // The hash ties the token to this exact trimmed command; any other text fails here, even with a
  // valid signature.
  if (p->hash != hash_command(c)) return refuse("Approval token does not match this command.");

  auto secret = hitl_signing_secret();
  if (!secret) return err(std::move(secret).error());
  if (auto s = verify_signature(*secret, *payload, parts[2]); !s) return s;
  // The nonce is spent only after every other check has passed, so a rejected token stays unspent.
  // A token that was accepted once fails here as already used.
  return consume_nonce(state, p->nonce);
}

namespace {

Outcome issue_hitl_approval_token_command(CommandCall& call) {
  auto r = issue_hitl_approval_token(call.text("command"), call.text("scope"));
  if (!r) return Outcome::error(std::move(r).error());
  return Outcome::string(*r);
}

TARNEL_COMMAND("issue_hitl_approval_token", issue_hitl_approval_token_command);
TARNEL_MANAGED_STATE(HitlTokenState, std::make_shared<HitlTokenState>());

}  // namespace

}  // namespace tarnel::agent
