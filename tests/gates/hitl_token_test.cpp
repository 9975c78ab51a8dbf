// Command approval tokens: issuing through the command, and every refusal of
// the command gate (through the elevated command and the gate itself).
#include <fmt/format.h>

#include "agent/hitl_token.hpp"
#include "gate_support.hpp"

using namespace tarnel;
using namespace tarnel::gates_test;
using agent::HitlTokenState;

namespace {

// Credential-store account that holds the command-token signing secret; tests read and overwrite
// store->entries at this key to watch the secret being created, reused and replaced.
constexpr const char* kAccount = "oyst-qqnu-hnatdr";
// Hint that every token refusal of the gate carries, so blocked() only needs the message.
const std::string kHint = "Approve the command again in Vara Zodi.";

// The size check comes first so that s.size() - tail.size() cannot wrap around when s is shorter
// than tail.
bool text_ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Helpers reduce the issuing command and the gate to plain strings: issue returns the bare token,
// shell_gate returns "" or the refusal text, and blocked builds the exact refusal to compare with.
struct HitlTokens : GateFixture {
  // Meant only for inputs that should be accepted: a failed call is recorded, but its error text
  // is still handed to the JSON parse.
  std::string issue(const std::string& command, const std::string& scope) {
    Outcome o = h->call("issue_hitl_approval_token", {{"command", command}, {"scope", scope}});
    EXPECT_TRUE(o.ok) << o.text;
    return Json::parse(o.text).get<std::string>();
  }
  // Looked up from the host on each call, so tests see the used nonces the gate has recorded so
  // far.
  HitlTokenState& state() { return *h->states.get<HitlTokenState>(); }
  // The gate as the shell run calls it: "" on success, else the refusal text.
  std::string shell_gate(const std::string& command, std::optional<std::string> token, bool approved = false) {
    // approved is the unsigned-approval flag; WithoutToken shows it is ignored for unflagged
    // commands and refused for flagged ones when no token is given.
    auto r = agent::verify_approval_token(state(), command, false, token, approved);
    return r ? "" : r.error();
  }
  std::string blocked(const std::string& message) { return refusal("safety_blocked", message, kHint); }
  // Same key order and issued_at as an issued token, so its text lines up with a real payload; the
  // default nonce is 32 characters long like an issued one.
  std::string payload(const std::string& hash, std::uint64_t exp, const std::string& scope,
                      const std::string& nonce = "00112233445566778899aabbccddeeff") {
    return fmt::format(R"({{"v":"v1","command_hash":"{}","nonce":"{}","issued_at":{},"expires_at":{},"scope":"{}"}})", hash,
                       nonce, kNow, exp, scope);
  }
};

}  // namespace

TEST_F(HitlTokens, IssuedTokenFormatAndSecret) {
  // Both arguments carry blanks: the payload below shows the command is trimmed before hashing and
  // " shell " is accepted and written as shell_run.
  const std::string t = issue("  rm -rf build ", " shell ");
  auto parts = split(t);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "v1");
  // The payload part is base64url without '=' padding.
  EXPECT_EQ(parts[1].find('='), std::string::npos);
  const std::string p = payload_of(t);
  Json v = Json::parse(p);
  // The exact text fixes the key order and the lifetime: expires_at is issued_at plus 120 seconds.
  EXPECT_EQ(p, fmt::format(R"({{"v":"v1","command_hash":"{}","nonce":"{}","issued_at":{},"expires_at":{},"scope":"shell_run"}})",
                           agent::hash_command("rm -rf build"), v["nonce"].get<std::string>(), kNow, kNow + 120));
  // hash_command trims before hashing, so " a " hashes like "a".
  EXPECT_EQ(agent::hash_command(" a "), agent::token::sha256_hex("a"));
  EXPECT_EQ(v["nonce"].get<std::string>().size(), 32u);
  // The first issue created the secret: 64 lower-case hex characters under kAccount.
  const std::string secret = store->entries.at(kAccount);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The third part is sign_payload of the decoded payload text under the stored secret.
  EXPECT_EQ(parts[2], agent::sign_payload(secret, p));
  EXPECT_EQ(shell_gate("rm -rf build", t), "");

  // The secret is reused, and a stored value is the key exactly as stored.
  store->entries[kAccount] = "  my secret ";
  const std::string t2 = issue("rm -rf build", "shell_run");
  EXPECT_EQ(split(t2)[2], agent::sign_payload("  my secret ", payload_of(t2)));
  // Issuing did not rewrite the existing value.
  EXPECT_EQ(store->entries.at(kAccount), "  my secret ");
  // A blank entry is replaced by a new secret.
  store->entries[kAccount] = " \t";
  issue("rm -rf build", "shell_run");
  // An entry made only of blanks counts as missing, so a fresh 64-character secret took its place.
  EXPECT_EQ(store->entries.at(kAccount).size(), 64u);
}

TEST_F(HitlTokens, IssueRefusals) {
  const std::string val_hint = "Use a real CLI command, e.g. command -v brew or brew install <pkg>.";
  struct Case {
    std::string command, scope, answer;
  };
  // Scope is checked before the command: the empty command with " bogus " reports the scope. Scope
  // names are case-sensitive and not trimmed, yet "elevate" passes, since that case fails on the
  // blank command. After that, a command needing no approval is refused, and elevated scope
  // demands an administrative command.
  const std::vector<Case> cases = {
      {"rm -rf x", "Shell_run",
       R"({"code":"shell_validation","message":"Invalid HITL scope: Shell_run","detail":"Use shell_run or elevated.","hint":")" +
           val_hint + R"(","retryable":false})"},
      {"", " bogus ",
       R"({"code":"shell_validation","message":"Invalid HITL scope:  bogus ","detail":"Use shell_run or elevated.","hint":")" +
           val_hint + R"(","retryable":false})"},
      {" \n ", "elevate",
       R"({"code":"shell_validation","message":"Command cannot be empty.","hint":")" + val_hint + R"(","retryable":false})"},
      {"ls -la", "shell_run",
       R"({"code":"safety_blocked","message":"This command does not require safety approval.","retryable":false})"},
      {"rm -rf x", "elevated",
       R"({"code":"safety_blocked","message":"Elevated approval token requires an administrative command.","hint":"Use shell_run scope for non-admin commands.","retryable":false})"},
  };
  for (const auto& c : cases) {
    Outcome o = h->call("issue_hitl_approval_token", {{"command", c.command}, {"scope", c.scope}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, c.answer) << c.command << " / " << c.scope;
  }
  // Each refusal came before the secret was read or made.
  EXPECT_TRUE(store->entries.empty()) << "refused issues make no secret";

  // With the store failing, this request passes every check and fails only when the secret is
  // fetched.
  store->fail_with = "Secret Service: the keyring is locked";
  Outcome o = h->call("issue_hitl_approval_token", {{"command", "rm -rf x"}, {"scope", "shell"}});
  EXPECT_FALSE(o.ok);
  // The store's own plain text (with whatever prefix the store puts before it), not an AppError.
  EXPECT_TRUE(text_ends_with(o.text, "Secret Service: the keyring is locked")) << o.text;
  // The store's failure comes back as plain text, not a JSON error object.
  EXPECT_NE(o.text.front(), '{');
}

// Each case changes one thing in a good token. The checks run in this order: three parts with an
// exact "v1" prefix, then strict base64url (no padding, no foreign characters, no lone character
// in the last group, no stray low bits), then a UTF-8 JSON payload with every key once and times
// that fit 64 unsigned bits, then the inner version. Expiry is checked before scope and command,
// then the signature.
TEST_F(HitlTokens, GateRefusalTable) {
  const std::string cmd = "rm -rf build";
  const std::string good = issue(cmd, "shell_run");
  issue("rm -rf x", "shell");  // makes sure the secret exists
  const auto parts = split(good);
  const std::string p = payload_of(good);
  const std::string h0 = agent::hash_command(cmd);
  // Signs a payload with the real secret, so only the payload's content decides the outcome.
  auto with = [&](std::string pl) { return signed_token("v1", pl, kAccount); };

  struct Case {
    std::string name, token, answer;
  };
  // The offsets into p also fit these payloads, since hash, nonce length and issued_at agree up to
  // expires_at. The double-spaced command shows that only the ends are trimmed. An odd-length
  // signature fails as a format error, while an even but short one decodes and then fails to
  // match.
  const std::vector<Case> cases = {
      {"fourth part", good + ".x", blocked("Malformed approval token.")},
      {"other version part", "v2." + parts[1] + "." + parts[2], blocked("Malformed approval token.")},
      {"path token version", "pv1." + parts[1] + "." + parts[2], blocked("Malformed approval token.")},
      {"padding", parts[0] + "." + parts[1] + "==." + parts[2], blocked("Malformed approval token payload.")},
      {"bad alphabet", parts[0] + ".ab+c." + parts[2], blocked("Malformed approval token payload.")},
      {"one char in last group", parts[0] + "." + parts[1].substr(0, 5) + "." + parts[2],
       blocked("Malformed approval token payload.")},
      {"unused bits set", parts[0] + ".AB." + parts[2], blocked("Malformed approval token payload.")},
      {"payload not UTF-8", with("{\"v\":\"\xff\"}"), blocked("Invalid approval token payload.")},
      {"payload missing key", with(R"({"v":"v1"})"), blocked("Invalid approval token payload.")},
      {"negative time", with(payload(h0, 0, "shell_run").replace(p.find("\"expires_at\":") + 13, 1, "-1")),
       blocked("Invalid approval token payload.")},
      {"key twice", with(payload(h0, kNow + 120, "shell_run").insert(1, "\"scope\":\"shell_run\",")),
       blocked("Invalid approval token payload.")},
      {"time beyond 64 bits", with(payload(h0, kNow + 120, "shell_run").replace(p.find("\"expires_at\":") + 13, 10, "18446744073709551616")),
       blocked("Invalid approval token payload.")},
      {"inner version", with(payload(h0, kNow + 120, "shell_run").replace(6, 2, "v2")),
       blocked("Unsupported approval token version.")},
      {"expired, for another command", with(payload(agent::hash_command("rm -rf /"), kNow - 1, "elevated")),
       blocked("Approval token expired.")},
      {"wrong scope", with(payload(h0, kNow + 120, "elevated")), blocked("Approval token scope mismatch.")},
      {"other command", with(payload(agent::hash_command("rm -rf  build"), kNow + 120, "shell_run")),
       blocked("Approval token does not match this command.")},
      {"tampered payload", parts[0] + "." + agent::token::base64url_encode(payload(h0, kNow + 999, "shell_run")) + "." + parts[2],
       blocked("Approval token signature mismatch.")},
      {"payload re-encoded with a space", parts[0] + "." + agent::token::base64url_encode(" " + p) + "." + parts[2],
       blocked("Approval token signature mismatch.")},
      {"63 digits", parts[0] + "." + parts[1] + "." + parts[2].substr(0, 63), blocked("Invalid token signature.")},
      {"non-hex digit", parts[0] + "." + parts[1] + "." + parts[2].substr(0, 62) + "zz", blocked("Invalid token signature.")},
      {"62 digits", parts[0] + "." + parts[1] + "." + parts[2].substr(0, 62), blocked("Approval token signature mismatch.")},
      {"signed with another secret", parts[0] + "." + parts[1] + "." + agent::sign_payload("other", p),
       blocked("Approval token signature mismatch.")},
  };
  // Every case runs against the same command, so only the token differs.
  for (const auto& c : cases) EXPECT_EQ(shell_gate(cmd, c.token), c.answer) << c.name;
  // None of the refusals spent the good token.
  EXPECT_EQ(shell_gate(cmd, good), "");
}

TEST_F(HitlTokens, AcceptedFormsAndSingleUse) {
  const std::string cmd = "sudo apt-get install git";
  const std::string t = issue(cmd, "shell_run");
  const auto parts = split(t);
  // Upper-case signature digits and spaces around the token are accepted; end blanks of the command do not count.
  EXPECT_EQ(shell_gate("  " + cmd + "\t", "  " + parts[0] + "." + parts[1] + "." + [&] {
              std::string s = parts[2];
              for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
              return s;
            }() + " "),
            "");
  // The nonce recorded on the first success refuses any second use.
  EXPECT_EQ(shell_gate(cmd, t), blocked("Approval token was already used."));

  // The array form of the payload and extra keys, signed with the right secret.
  const std::string h0 = agent::hash_command(cmd);
  // Positional form: version, command_hash, nonce, issued_at, expires_at, scope. The nonce "aa"
  // shows the gate does not check nonce length.
  const std::string arr = fmt::format(R"([ "v1", "{}", "aa", {}, {}, "shell_run" ])", h0, kNow, kNow + 5);
  EXPECT_EQ(shell_gate(cmd, signed_token("v1", arr, kAccount)), "");
  const std::string extra = fmt::format(
      R"({{"extra":[1],"scope":"shell_run","expires_at":{},"issued_at":0,"nonce":"bb","command_hash":"{}","v":"v1"}})", kNow,
      h0);
  EXPECT_EQ(shell_gate(cmd, signed_token("v1", extra, kAccount)), "");
}

TEST_F(HitlTokens, ExpiryBoundary) {
  const std::string cmd = "rm -f x";
  // Two tokens, so the first one's use cannot mask the second one's expiry.
  const std::string a = issue(cmd, "shell_run");
  const std::string b = issue(cmd, "shell_run");
  now = kNow + 120;
  // Expiry is inclusive: a token still passes when now equals expires_at.
  EXPECT_EQ(shell_gate(cmd, a), "");
  now = kNow + 121;
  EXPECT_EQ(shell_gate(cmd, b), blocked("Approval token expired."));

  // Before 1970 the clock reads 0: issued_at 0, expires_at 120, and nothing expires.
  now = -5000;
  const std::string c = issue(cmd, "shell_run");
  Json p = Json::parse(payload_of(c));
  EXPECT_EQ(p["issued_at"], 0);
  EXPECT_EQ(p["expires_at"], 120);
  EXPECT_EQ(shell_gate(cmd, c), "");
  // Adding the lifetime would wrap past 64 bits; expiry saturates at UINT64_MAX instead.
  EXPECT_EQ(agent::token::expiry(UINT64_MAX - 3, 120), UINT64_MAX);
}

TEST_F(HitlTokens, WithoutToken) {
  // A command the classifier does not flag needs nothing; a bad token is not looked at.
  EXPECT_EQ(shell_gate("ls -la", std::nullopt), "");
  EXPECT_EQ(shell_gate("ls -la", "garbage", true), "");
  // When no token is needed, no nonce is recorded.
  EXPECT_TRUE(state().used_nonces.empty());

  // The detail is the trimmed command with its inner double space kept, and this refusal has its
  // own hint rather than kHint.
  EXPECT_EQ(shell_gate(" rm -rf  build ", std::nullopt),
            R"({"code":"safety_blocked","message":"Destructive file deletion (rm -rf/rm -f) detected.","detail":"rm -rf  build","hint":"Review and approve in Vara Zodi.","retryable":false})");
  // 310 characters, so the detail below shows truncation to the first 200.
  const std::string long_cmd = "sudo echo " + std::string(300, 'x');
  // A blank token counts as no token, so the approved flag is what gets refused here.
  EXPECT_EQ(shell_gate(long_cmd, "   ", true),
            R"({"code":"safety_blocked","message":"Unsigned HITL approval is not accepted.","detail":")" +
                long_cmd.substr(0, 200) +
                R"(","hint":"Approve via Vara Zodi in the app UI to obtain a signed approval token.","retryable":false})");
  // With a token present the flag is not looked at.
  EXPECT_EQ(shell_gate("rm -rf x", "bad", true), blocked("Malformed approval token."));
}

TEST_F(HitlTokens, SecretRecreatedAfterDeletion) {
  // After the deletion the gate makes and stores a new secret instead of failing, so the old token
  // no longer verifies.
  const std::string t = issue("rm -rf x", "shell_run");
  store->entries.erase(kAccount);
  EXPECT_EQ(shell_gate("rm -rf x", t), blocked("Approval token signature mismatch."));
  EXPECT_EQ(store->entries.at(kAccount).size(), 64u) << "the gate made a new secret";
}

namespace {
// Storing fails, but another writer's secret is there when read again.
struct RacingBackend : credentials::MemoryBackend {
  // Stores "winner" yet reports failure, like another writer winning a race.
  Result<void, std::string> set(std::string_view account, std::string_view) override {
    entries[std::string(account)] = "winner";
    return err(std::string("store failed"));
  }
};
}  // namespace

// When storing a new secret fails, hitl_signing_secret reads the entry again and returns it if
// present. Only when nothing is there does the failure come back, with the backend's text at the
// end.
TEST_F(HitlTokens, SecretReadAgainWhenStoringFails) {
  auto racing = std::make_shared<RacingBackend>();
  credentials::set_backend(racing);
  EXPECT_EQ(agent::hitl_signing_secret().value(), "winner");
  racing->entries.clear();
  struct Failing : credentials::MemoryBackend {
    Result<void, std::string> set(std::string_view, std::string_view) override { return err(std::string("store failed")); }
  };
  credentials::set_backend(std::make_shared<Failing>());
  auto r = agent::hitl_signing_secret();
  ASSERT_FALSE(r);
  EXPECT_TRUE(text_ends_with(r.error(), "store failed")) << r.error();
}
