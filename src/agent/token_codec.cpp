/*
 * Builds and checks the parts of the signed approval tokens. It turns a TokenPayload into compact
 * JSON and back, converts bytes to and from unpadded Base64url and hex, hashes with SHA-256 and
 * HMAC-SHA256 through OpenSSL, compares MACs with CRYPTO_memcmp, and computes saturating expiry
 * times. It also fetches or creates the signing secret in the credential store. Apart from that
 * store, which only signing_secret touches, the functions share no state and need no call order.
 */
#include "agent/token_codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <limits>

#include "app/credentials.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tarnel::agent::token {

namespace {
// Index i of this 64-character table is the character for the 6-bit value i. b64_value below must
// stay its exact inverse, or decode would accept text that encode never produces.
constexpr const char* kB64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps one character back to its 6-bit value: 'a' gives 26 and '_' gives 63. Any other byte gives
// -1, including '=', which is how padding is rejected.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Value of one hex digit in either case, so 'F' and 'f' both give 15; -1 for anything else.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Keys are written in the order set below, with the caller's hash_key in second place. The result
// is whatever json::dump_compact prints for that object.
std::string write_payload(const TokenPayload& p, std::string_view hash_key) {
  json::OJson o = json::OJson::object();
  o["v"] = p.v;
  o[std::string(hash_key)] = p.hash;
  o["nonce"] = p.nonce;
  o["issued_at"] = p.issued_at;
  o["expires_at"] = p.expires_at;
  o["scope"] = p.scope;
  return json::dump_compact(o);
}

// hash_key must be the same name that write_payload used for this token kind, or the object form
// fails with a missing field.
std::optional<TokenPayload> read_payload(std::string_view bytes, std::string_view hash_key) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return std::nullopt;
  const json::Json& v = doc->value;
  TokenPayload p;
  // The array form is positional (v, hash, nonce, issued_at, expires_at, scope) and needs exactly
  // six elements. ["1","h","n",5,9,"s"] yields issued_at 5 and expires_at 9, while a seventh
  // element rejects the whole payload.
  if (v.is_array()) {
    if (v.size() != 6) return std::nullopt;
    auto s0 = json::as_string(v[0]);
    auto s1 = json::as_string(v[1]);
    auto s2 = json::as_string(v[2]);
    auto t3 = json::as_u64(v[3]);
    auto t4 = json::as_u64(v[4]);
    auto s5 = json::as_string(v[5]);
    if (!s0 || !s1 || !s2 || !t3 || !t4 || !s5) return std::nullopt;
    p = {*s0, *s1, *s2, *t3, *t4, *s5};
    return p;
  }
  // A truthy result from check_object ends the read before any field is looked up.
  json::RecordReader r(v, "struct TokenPayload", &*doc);
  if (r.check_object()) return std::nullopt;
  auto s0 = r.req_string("v");
  auto s1 = r.req_string(hash_key);
  auto s2 = r.req_string("nonce");
  auto t3 = r.req_u64("issued_at");
  auto t4 = r.req_u64("expires_at");
  auto s5 = r.req_string("scope");
  // Every field is read before this single check, so one bad field anywhere makes the whole
  // payload nullopt.
  if (!s0 || !s1 || !s2 || !t3 || !t4 || !s5) return std::nullopt;
  p = {*s0, *s1, *s2, *t3, *t4, *s5};
  return p;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Room for the unpadded length: 1 byte needs 2 characters, 2 bytes need 3 and 3 bytes need 4,
  // which is what (n*4+2)/3 gives.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Each full group of three bytes becomes a 24-bit number, cut into four 6-bit indexes with the
  // high bits first.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
    out += kB64Alphabet[(n >> 6) & 63];
    out += kB64Alphabet[n & 63];
  }
  // A tail of 1 or 2 bytes gives 2 or 3 characters and no '='. The single byte 0xFF gives n =
  // 0xFF0000, indexes 63 and 48, so "_w".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned n = b(i) << 16;
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    unsigned n = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
    out += kB64Alphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A length of 1 mod 4 leaves only 6 bits in the last group, too few for a byte, so
  // base64url_encode never produces such text.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Bits collect in acc, and a byte is emitted whenever 8 or more are waiting; high bits may
    // wrap away, but only the pending low bits are read. Decoding "_w": 63 then 48 give acc 4080
    // with 12 bits, one byte (4080>>4)&0xFF = 0xFF, and 4 leftover bits equal to 0. "_x" would
    // leave a 1 there and be rejected.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over in the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Two lower-case digits per byte, high nibble first, so byte 0xA7 becomes "a7". Empty input gives
// an empty string.
std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // Odd lengths fail before any work, and an empty text decodes to an empty string. "A1" and "a1"
  // both give the byte 0xA1.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  // hex_lower turns the 32-byte digest into 64 lower-case hex digits.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is legal; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  // HMAC sets len to the SHA-256 digest size, so the result is 32 raw bytes, not hex.
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only equal-length inputs reach CRYPTO_memcmp, which
  // compares every byte. Two empty views count as equal without a call.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint64_t expiry(std::uint64_t issued, std::uint64_t lifetime) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing issued with kMax - lifetime avoids computing a sum that would wrap. Issued 10 with
  // lifetime kMax - 5 returns kMax; issued 10 with lifetime 60 returns 70.
  return issued > kMax - lifetime ? kMax : issued + lifetime;
}

// A read error is passed on as it is. A stored non-blank value wins; otherwise the value from
// random::hex(32) is stored and returned.
Result<std::string, std::string> signing_secret(std::string_view account) {
  auto current = credentials::read_credential(account);
  if (!current) return err(std::move(current).error());
  if (!text::is_blank(*current)) return std::move(current).value();
  std::string fresh = random::hex(32);
  auto stored = credentials::store_credential(account, fresh);
  if (stored) return fresh;
  // Another writer may have stored a secret meanwhile.
  auto again = credentials::read_credential(account);
  if (!again) return err(std::move(again).error());
  if (!text::is_blank(*again)) return std::move(again).value();
  // The store error comes back only when the reread also finds nothing usable, so a secret written
  // by another writer is preferred to failing.
  return err(std::string(stored.error()));
}

}  // namespace tarnel::agent::token
