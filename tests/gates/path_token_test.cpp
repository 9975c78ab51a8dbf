// The path gate: resolution, the inside-the-workspace rule (links included),
// path tokens through the issuing command, and every refusal of the gate.
#include <fmt/format.h>

#include "agent/agent_settings.hpp"
#include "agent/path_token.hpp"
#include "gate_support.hpp"

using namespace tarnel;
using namespace tarnel::gates_test;
using namespace tarnel::testing;
namespace fs = std::filesystem;
using agent::PathTokenState;

namespace {

// Account for the path-token secret; it is kept apart from the command-token account.
constexpr const char* kAccount = "uwxf-ipkt-spug-zaiksw";
const std::string kHint = "Approve the path again in Path Gate.";

// Builds ws with sub/a.txt and a sibling out with secret.txt, plus three links inside ws, then
// makes ws the workspace root through the command so the settings state holds it.
struct PathGate : GateFixture {
  fs::path ws, out;
  void SetUp() override {
    GateFixture::SetUp();
    // Canonical home, so expected paths compare equal to what resolution returns.
    ws = fs::canonical(home.home()) / "ws";
    out = fs::canonical(home.home()) / "out";
    fs::create_directories(ws / "sub");
    fs::create_directories(out);
    write_text(ws / "sub" / "a.txt", "a");
    write_text(out / "secret.txt", "s");
    fs::create_directory_symlink(out, ws / "escape");          // a link inside that leads outside
    fs::create_symlink(out / "new.txt", ws / "dangling");       // a link to a file not made yet
    fs::create_symlink("loop", ws / "loop");                    // a link to itself
    Outcome o = h->call("set_workspace_root", {{"path", ws.string()}});
    ASSERT_TRUE(o.ok) << o.text;
  }
  PathTokenState& state() { return *h->states.get<PathTokenState>(); }
  // A fresh snapshot on each call, so set_trust_mode and set_workspace_root take effect on the
  // next gate call.
  agent::AgentSettings settings() { return agent::agent_settings_snapshot(*h->states.get<agent::AgentSettingsState>()); }

  Outcome issue(const std::string& path, const std::string& scope) {
    return h->call("issue_path_gate_token", {{"path", path}, {"scope", scope}});
  }
  // Unlike the command helper, this skips the parse on failure and returns "".
  std::string issue_ok(const std::string& path, const std::string& scope) {
    Outcome o = issue(path, scope);
    EXPECT_TRUE(o.ok) << path << ": " << o.text;
    return o.ok ? Json::parse(o.text).get<std::string>() : std::string();
  }
  // The gate as a file tool calls it: the resolved path, or "!" and the refusal.
  std::string gate(const std::string& path, std::optional<std::string> token, bool write = false,
                   bool approved = false) {
    auto s = settings();
    auto r = agent::verify_path_token(path, s.workspace_root, s.trust_mode == agent::TrustMode::Yolo, state(), write,
                                      token, approved);
    return r ? r->string() : "!" + r.error();
  }
  std::string refused(const std::string& message) { return "!" + refusal("path_policy", message, kHint); }
  // The detail is the resolved path as a JSON string, not the text that was passed in.
  std::string outside(const fs::path& p) {
    return "!" + std::string(R"({"code":"path_policy","message":"Path is outside workspace.","detail":)") +
           json::quote(p.string()) + R"(,"hint":"Approve access once or enable YOLO! in Settings.","retryable":false})";
  }
};

}  // namespace

TEST_F(PathGate, Resolution) {
  struct Case {
    std::string path;
    fs::path resolved;
    bool inside;
  };
  // Text is trimmed and resolved against ws, with "." and ".." removed. Parts that do not exist
  // yet are kept. Links in the existing part are followed, and ".." above "/" stays at "/". The
  // self-link is left as written and stays inside. "ws-sibling" is only a relative name under ws.
  const std::vector<Case> cases = {
      {"", ws, true},
      {" . ", ws, true},
      {"sub/a.txt", ws / "sub/a.txt", true},
      {"sub/../sub/./a.txt", ws / "sub/a.txt", true},
      {"new/dir/../file.txt", ws / "new/file.txt", true},
      {(ws / "brand-new.txt").string(), ws / "brand-new.txt", true},
      {"../out/secret.txt", out / "secret.txt", false},
      {"../nowhere/x", home.home() / "nowhere/x", false},
      {"/../../etc", "/etc", false},
      {"ws-sibling", ws / "ws-sibling", true},
      {"escape/secret.txt", out / "secret.txt", false},
      // Paths that do not exist yet below a link: the link is followed first.
      {"escape/new.txt", out / "new.txt", false},
      {"escape/newdir/../new.txt", out / "new.txt", false},
      {"nodir/../escape/new.txt", out / "new.txt", false},
      {"dangling", out / "new.txt", false},
      {"loop/x", ws / "loop/x", true},
  };
  for (const auto& c : cases) {
    const fs::path r = agent::resolve_gate_path(c.path, ws);
    EXPECT_EQ(r, c.resolved) << c.path;
    EXPECT_EQ(agent::is_inside_workspace(r, ws), c.inside) << c.path;
  }
  // A prefix that is not a whole component is not inside.
  EXPECT_FALSE(agent::is_inside_workspace(fs::path(ws.string() + "2") / "x", ws));
  // An empty or relative root contains nothing.
  EXPECT_FALSE(agent::is_inside_workspace("/etc/passwd", ""));
  // A relative root contains nothing, even for a path under it.
  EXPECT_FALSE(agent::is_inside_workspace("ws/x", "ws"));
  // A root that is a link is compared in its canonical form.
  fs::create_directory_symlink(ws, home.home() / "ws-link");
  // Both functions take a linked root in its canonical form.
  EXPECT_TRUE(agent::is_inside_workspace(ws / "sub/new.txt", home.home() / "ws-link"));
  EXPECT_EQ(agent::resolve_gate_path("sub/new.txt", home.home() / "ws-link"), ws / "sub/new.txt");
}

TEST_F(PathGate, LinkLeadingOutsideNeedsAToken) {
  // Refused without a token, for existing and new files below the link.
  EXPECT_EQ(gate("escape/secret.txt", std::nullopt), outside(out / "secret.txt"));
  // The write flag makes no difference to the outside rule.
  EXPECT_EQ(gate("escape/new.txt", std::nullopt, true), outside(out / "new.txt"));
  // An empty token string counts as no token.
  EXPECT_EQ(gate("dangling", "", true), outside(out / "new.txt"));

  // Accepted once with a token issued for it.
  const std::string read = issue_ok("escape/secret.txt", "fs_read");
  EXPECT_EQ(gate("escape/secret.txt", read), (out / "secret.txt").string());
  // Single use: the nonce recorded on the first pass refuses the second.
  EXPECT_EQ(gate("escape/secret.txt", read), refused("Path approval token was already used."));
  // The token is bound to the resolved path, not to the text.
  const std::string read2 = issue_ok((out / "secret.txt").string(), "read");
  EXPECT_EQ(gate("escape/secret.txt", read2), (out / "secret.txt").string());

  // fs_write is accepted as a write scope, alongside write.
  const std::string write = issue_ok("escape/new.txt", "fs_write");
  EXPECT_EQ(gate("escape/new.txt", write, true), (out / "new.txt").string());
}

TEST_F(PathGate, InsideAndYoloNeedNothing) {
  EXPECT_EQ(gate("sub/a.txt", std::nullopt), (ws / "sub/a.txt").string());
  // Inside the workspace, the gate never looks at the token or the approved flag, and records no
  // nonce.
  EXPECT_EQ(gate(".", "garbage", true, true), ws.string());
  EXPECT_TRUE(state().used_nonces.empty());

  ASSERT_TRUE(h->call("set_trust_mode", {{"mode", "yolo"}}).ok);
  // In YOLO mode any path passes with no token, even for writing.
  EXPECT_EQ(gate("/etc/passwd", std::nullopt, true), "/etc/passwd");
  // Issuing is refused for an already-allowed path; the detail shows the path trimmed.
  Outcome o = issue(" /etc/passwd ", "read");
  EXPECT_EQ(o.text,
            R"({"code":"path_policy","message":"This path is already allowed (inside workspace or YOLO mode).","detail":"/etc/passwd","hint":"Approve the path or enable YOLO! in Settings.","retryable":false})");
}

TEST_F(PathGate, IssueRefusals) {
  const std::string dflt = "Approve the path or enable YOLO! in Settings.";
  struct Case {
    std::string path, scope, answer;
  };
  // Scope is checked first, case-sensitive and untrimmed, so the empty path reports its scope. The
  // blank path fails next, and paths that resolve inside ws are refused after that, with the
  // trimmed text as detail.
  const std::vector<Case> cases = {
      {"", "READ",
       R"({"code":"path_policy","message":"Invalid path scope: READ","detail":"Use read or write.","hint":")" + dflt +
           R"(","retryable":false})"},
      {"/etc", " fs_exec ",
       R"({"code":"path_policy","message":"Invalid path scope:  fs_exec ","detail":"Use read or write.","hint":")" + dflt +
           R"(","retryable":false})"},
      {" \t", "read", R"({"code":"path_policy","message":"Path cannot be empty.","hint":")" + dflt + R"(","retryable":false})"},
      {" . ", "write",
       R"({"code":"path_policy","message":"This path is already allowed (inside workspace or YOLO mode).","detail":".","hint":")" +
           dflt + R"(","retryable":false})"},
      {" sub/../new.txt", "fs_write",
       R"({"code":"path_policy","message":"This path is already allowed (inside workspace or YOLO mode).","detail":"sub/../new.txt","hint":")" +
           dflt + R"(","retryable":false})"},
  };
  for (const auto& c : cases) {
    Outcome o = issue(c.path, c.scope);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, c.answer) << c.path << " / " << c.scope;
  }
  // The store's failure reaches the caller as plain text, not a JSON object.
  store->fail_with = "Secret Service: no such object";
  Outcome o = issue("/etc/hosts", "read");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("Secret Service: no such object"), std::string::npos) << o.text;
  EXPECT_NE(o.text.front(), '{');
}

TEST_F(PathGate, TokenFormatScopesAndSecret) {
  // fs_search is written into the payload as read. The lifetime is 300 seconds, and the hash
  // covers the resolved path.
  const std::string t = issue_ok("  ../out/secret.txt ", "fs_search");
  auto parts = split(t);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "pv1");
  const std::string p = payload_of(t);
  Json v = Json::parse(p);
  EXPECT_EQ(p, fmt::format(R"({{"v":"pv1","path_hash":"{}","nonce":"{}","issued_at":{},"expires_at":{},"scope":"read"}})",
                           agent::hash_path(out / "secret.txt"), v["nonce"].get<std::string>(), kNow, kNow + 300));
  EXPECT_EQ(agent::hash_path(out / "secret.txt"), agent::token::sha256_hex((out / "secret.txt").string()));
  EXPECT_EQ(store->entries.at(kAccount).size(), 64u);
  // Issuing a path token leaves the command-token account untouched.
  EXPECT_EQ(store->entries.count("oyst-qqnu-hnatdr"), 0u) << "the two secrets are separate";

  // A read token does not serve a write, nor a write token a read.
  EXPECT_EQ(gate("../out/secret.txt", t, true), refused("Path approval token scope mismatch."));
  const std::string w = issue_ok("../out/secret.txt", "write");
  EXPECT_EQ(gate("../out/secret.txt", w, false), refused("Path approval token scope mismatch."));
  // The two scope refusals did not spend t.
  EXPECT_EQ(gate("../out/secret.txt", t, false), (out / "secret.txt").string());
}

TEST_F(PathGate, GateRefusalTable) {
  const std::string path = "../out/secret.txt";
  const std::string good = issue_ok(path, "read");
  const auto parts = split(good);
  const std::string h0 = agent::hash_path(out / "secret.txt");
  // The short nonce "n1" is enough, since nonce length is not checked.
  auto payload = [&](const std::string& hash, std::uint64_t exp, const std::string& scope, const std::string& ver = "pv1") {
    return fmt::format(R"({{"v":"{}","path_hash":"{}","nonce":"n1","issued_at":{},"expires_at":{},"scope":"{}"}})", ver,
                       hash, kNow, exp, scope);
  };
  auto with = [&](const std::string& pl) { return signed_token("pv1", pl, kAccount); };
  struct Case {
    std::string name, token, answer;
  };
  // Order shown: exact "pv1" prefix with three parts, strict decode, UTF-8 JSON payload, inner
  // version, then expiry before scope and path, path hash, and the signature last. An odd-length
  // signature is a format error, while an even, shorter one is a mismatch.
  const std::vector<Case> cases = {
      {"command token version", "v1." + parts[1] + "." + parts[2], refused("Malformed path approval token.")},
      {"two parts", parts[0] + "." + parts[1], refused("Malformed path approval token.")},
      {"padding", parts[0] + "." + parts[1] + "=." + parts[2], refused("Malformed path token payload.")},
      {"not UTF-8", with("\"\xc3\""), refused("Invalid path token payload.")},
      {"not a payload", with(R"({"v":"pv1","path_hash":"x"})"), refused("Invalid path token payload.")},
      {"inner version", with(payload(h0, kNow + 300, "read", "v1")), refused("Unsupported path token version.")},
      {"expired", with(payload("other", kNow - 1, "write")), refused("Path approval token expired.")},
      {"scope", with(payload(h0, kNow + 300, "write")), refused("Path approval token scope mismatch.")},
      {"other path", with(payload(agent::hash_path(out), kNow + 300, "read")),
       refused("Path approval token does not match this path.")},
      {"tampered", parts[0] + "." + agent::token::base64url_encode(payload(h0, kNow + 300, "read")) + "." + parts[2],
       refused("Path approval token signature mismatch.")},
      {"odd signature", parts[0] + "." + parts[1] + "." + parts[2].substr(1), refused("Invalid path token signature.")},
      {"short signature", parts[0] + "." + parts[1] + "." + parts[2].substr(2), refused("Path approval token signature mismatch.")},
      {"command secret", parts[0] + "." + parts[1] + "." +
                              agent::token::hex_lower(agent::token::hmac_sha256("other secret", payload_of(good))),
       refused("Path approval token signature mismatch.")},
  };
  for (const auto& c : cases) EXPECT_EQ(gate(path, c.token), c.answer) << c.name;

  // The approved flag alone does not pass an outside path; the detail is the resolved path.
  EXPECT_EQ(gate(path, std::nullopt, false, true),
            "!" + std::string(R"({"code":"path_policy","message":"Unsigned path approval is not accepted.","detail":)") +
                json::quote((out / "secret.txt").string()) +
                R"(,"hint":"Approve via Path Gate in the app UI to obtain a signed approval token.","retryable":false})");
  // A token padded with blanks is trimmed and accepted, so none of the refusals spent it.
  EXPECT_EQ(gate(path, " " + good + " "), (out / "secret.txt").string()) << "the good token was left unspent";
}

TEST_F(PathGate, ExpiryBoundaryAndRootChange) {
  const std::string a = issue_ok("../out/secret.txt", "read");
  const std::string b = issue_ok("../out/secret.txt", "read");
  // Three tokens, so each check below spends or tests its own.
  const std::string c = issue_ok("../out/secret.txt", "read");
  now = kNow + 300;
  EXPECT_EQ(gate("../out/secret.txt", a), (out / "secret.txt").string());
  now = kNow + 301;
  EXPECT_EQ(gate("../out/secret.txt", b), refused("Path approval token expired."));
  // The clock goes back so that c fails on the path and not on expiry.
  now = kNow;
  // After the root changes, the same relative text resolves elsewhere.
  ASSERT_TRUE(h->call("set_workspace_root", {{"path", (ws / "sub").string()}}).ok);
  // The token is bound to the path resolved at issue time; under the new root the same text
  // resolves below ws/sub, so the hash differs.
  EXPECT_EQ(gate("../out/secret.txt", c), refused("Path approval token does not match this path."));
}
