#pragma once
// What both approval tokens share: "VERSION.PAYLOAD.SIGNATURE", where
// PAYLOAD is the compact JSON payload in Base64url without padding and
// SIGNATURE the HMAC-SHA256 of the payload bytes as lower-case hex.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tarnel::agent::token {

// The payload of both tokens. `hash` is written under `command_hash` in
// command tokens and under `path_hash` in path tokens.
struct TokenPayload {
  std::string v;
  std::string hash;
  std::string nonce;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::string scope;
};

// Compact JSON, keys v, <hash_key>, nonce, issued_at, expires_at, scope.
std::string write_payload(const TokenPayload& p, std::string_view hash_key);
// Reads a payload: an object (any key order, other keys ignored, no known key
// twice) or an array of the six values in order; nullopt when ill-formed.
std::optional<TokenPayload> read_payload(std::string_view bytes, std::string_view hash_key);

std::string base64url_encode(std::string_view bytes);
// Accepts only the canonical unpadded form: no "=", nothing outside the
// alphabet, no length of 1 mod 4, unused bits zero.
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_lower(std::string_view bytes);
// Digits in either case; nullopt for an odd length or another character.
std::optional<std::string> hex_decode(std::string_view text);

std::string sha256_hex(std::string_view bytes);
// HMAC-SHA256 with the key text's bytes, 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Equal length and equal bytes, every byte compared.
bool constant_time_equal(std::string_view a, std::string_view b);

// issued + lifetime, saturating at the largest 64-bit value.
std::uint64_t expiry(std::uint64_t issued, std::uint64_t lifetime);

// The signing secret under a credential-store account: read it; when missing
// or blank, make 32 random bytes as 64 hex digits and store them (reading
// again when storing fails). Errors: the store's own text, unchanged.
Result<std::string, std::string> signing_secret(std::string_view account);

}  // namespace tarnel::agent::token
