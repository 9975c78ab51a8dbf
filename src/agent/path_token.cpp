/*
 * Implements the path gate for the agent's file tools and issues its approval tokens.
 * resolve_gate_path turns the argument into the final path the tool will touch: realpath when the
 * whole path exists, otherwise a walk that follows the links of the existing part and adds the
 * remaining names as text. verify_path_token lets that path through in yolo mode or inside the
 * workspace root, compared by whole components. Any other path needs a "pv1" token whose payload
 * hash matches the resolved path and whose scope matches the read or write flag; the signature is
 * checked next and the nonce is spent last in PathTokenState. issue_path_gate_token signs such a
 * token, but only for paths the gate would otherwise refuse.
 */
#include "agent/path_token.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "agent/token_codec.hpp"
#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tarnel::agent {

namespace {

// Differs from the command tokens' "v1", so a command token fails the first-part check here.
constexpr const char* kVersion = "pv1";
constexpr const char* kHashKey = "path_hash";
constexpr const char* kScopeRead = "read";
constexpr const char* kScopeWrite = "write";
constexpr const char* kRetryHint = "Approve the path again in Path Gate.";
// Caps the links followed in one resolution so that a loop of links ends; past the cap, the link's
// name is kept as a plain missing name.
constexpr int kMaxLinkHops = 40;

// Every token refusal is a path_policy AppError with no detail and the re-approval hint, returned
// as its JSON text.
Err<std::string> refuse(const char* message) {
  return err(AppError::path_policy(message, std::nullopt, std::string(kRetryHint)).to_json());
}

// After trimming, the tool names fs_read, fs_list and fs_search mean read and fs_write means
// write, so a caller may pass either a scope or the tool's name.
std::optional<std::string> canonical_scope(std::string_view scope) {
  const std::string s = text::trim(scope);
  if (s == "read" || s == "fs_read" || s == "fs_list" || s == "fs_search") return std::string(kScopeRead);
  if (s == "write" || s == "fs_write") return std::string(kScopeWrite);
  return std::nullopt;
}

// realpath succeeds only when every component exists; its result is allocated with malloc, so it
// is freed once it has been copied.
std::optional<fs::path> real_path(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  fs::path out(r);
  std::free(r);
  return out;
}

std::optional<std::string> read_link(const fs::path& p) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  // A failed readlink, or a target that fills the whole buffer and may be cut short, gives
  // nullopt; the caller then treats the link as a missing name.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Splits a path text at "/" into its names, empty names dropped.
void push_names_front(std::deque<std::string>& q, std::string_view s) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    std::size_t end = slash == std::string_view::npos ? s.size() : slash;
    if (end > start) names.emplace_back(s.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The names go in front of what is still queued, in order: a queue ["x"] with the text "../t/"
  // becomes ["..","t","x"].
  q.insert(q.begin(), names.begin(), names.end());
}

// Resolves a path of which only a leading part exists: the existing part is
// followed like the system follows it (links included, also dangling links,
// whose target a write would create), and the names below the last existing
// folder are applied by text. Without links this is the written path with
// "." and ".." resolved.
fs::path resolve_existing_prefix(const fs::path& candidate) {
  const std::string& s = candidate.native();
  const bool absolute = !s.empty() && s[0] == '/';
  fs::path base = absolute ? fs::path("/") : fs::path();
  std::vector<std::string> missing;  // names below base that do not exist
  std::deque<std::string> queue;
  push_names_front(queue, s);
  int hops = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    // A "." name changes nothing.
    if (name == ".") continue;
    // A ".." name first removes the last missing name, since that name is only text. Otherwise it
    // moves base up one folder; at "/" or at an empty relative base it stays put.
    if (name == "..") {
      if (!missing.empty())
        missing.pop_back();
      else if (base.has_relative_path())
        base = base.parent_path();
      continue;
    }
    // Once one name is missing, nothing below it can exist, so every later name is kept as text.
    if (!missing.empty()) {
      missing.push_back(std::move(name));
      continue;
    }
    fs::path next = base / name;
    struct stat st {};
    // lstat examines a link itself rather than its target, which lets the loop follow dangling
    // links too.
    if (::lstat(next.c_str(), &st) != 0) {
      missing.push_back(std::move(name));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = read_link(next);
      // An unreadable link, or one past the hop cap, ends resolution at that name: the name is
      // kept as missing text.
      if (!target || ++hops > kMaxLinkHops) {
        missing.push_back(std::move(name));
        continue;
      }
      // An absolute target restarts from "/". A relative one is read from base, the folder that
      // holds the link, because the link's own name was never added. For example, /ws/out links to
      // ../data and only /data exists: /ws/out/f resolves to /data/f.
      if (!target->empty() && (*target)[0] == '/') base = fs::path("/");
      push_names_front(queue, *target);
      continue;
    }
    base = std::move(next);
  }
  for (auto& n : missing) base /= n;
  return base;
}

// The path's names, without root separators and empty names.
std::vector<std::string> names_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& n = part.native();
    // Iterating a path yields the root separator and, after a trailing slash, an empty element;
    // both are skipped so only real names are compared.
    if (n.empty() || n == "/") continue;
    out.push_back(n);
  }
  return out;
}

}  // namespace

fs::path resolve_gate_path(std::string_view path, const fs::path& workspace_root) {
  // After trimming, "" and "." mean the workspace root, a text starting with "/" is used as it is,
  // and anything else is joined below the root.
  const std::string p = text::trim(path);
  fs::path candidate;
  if (p.empty() || p == ".")
    candidate = workspace_root;
  else if (p[0] == '/')
    candidate = fs::path(p);
  else
    candidate = workspace_root / p;
  // Takes the full canonical form when the whole path exists and falls back to the prefix walk
  // only when it does not.
  if (auto c = real_path(candidate)) return *c;
  return resolve_existing_prefix(candidate);
}

fs::path canonical_workspace_root(const fs::path& workspace_root) {
  // A root that realpath cannot resolve still goes through the prefix walk, so its existing part
  // is canonicalised in the same way as candidate paths.
  if (auto c = real_path(workspace_root)) return *c;
  return resolve_existing_prefix(workspace_root);
}

// Compares whole components, so /ws2/x is not inside /ws because "ws2" differs from "ws", while
// /ws itself counts as inside. Only the root is canonicalised here; the resolved path is compared
// as given.
bool is_inside_workspace(const fs::path& resolved, const fs::path& workspace_root) {
  if (!is_absolute_path(workspace_root) || !is_absolute_path(resolved)) return false;
  const auto root = names_of(canonical_workspace_root(workspace_root));
  const auto names = names_of(resolved);
  if (names.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (names[i] != root[i]) return false;
  return true;
}

// Hashes the resolved path's native bytes, so a token serves any spelling of the argument that
// resolves to that same path.
std::string hash_path(const fs::path& p) { return token::sha256_hex(p.native()); }

Result<std::string, std::string> path_gate_signing_secret() { return token::signing_secret(kPathSecretAccount); }

Status verify_path_signature(std::string_view secret, std::string_view payload, std::string_view signature) {
  auto given = token::hex_decode(signature);
  if (!given) return refuse("Invalid path token signature.");
  if (!token::constant_time_equal(*given, token::hmac_sha256(secret, payload)))
    return refuse("Path approval token signature mismatch.");
  return {};
}

Status consume_path_nonce(PathTokenState& state, std::string_view nonce) {
  std::lock_guard lk(state.mu);
  if (!state.used_nonces.insert(std::string(nonce)).second) return refuse("Path approval token was already used.");
  return {};
}

Result<std::string, std::string> issue_path_gate_token(const AgentSettings& settings, std::string_view path,
                                                       std::string_view scope_arg) {
  auto scope = canonical_scope(scope_arg);
  if (!scope)
    return err(
        AppError::path_policy(fmt::format("Invalid path scope: {}", scope_arg), std::string("Use read or write."))
            .to_json());
  const std::string trimmed = text::trim(path);
  if (trimmed.empty()) return err(AppError::path_policy("Path cannot be empty.").to_json());
  const fs::path resolved = resolve_gate_path(trimmed, settings.workspace_root);
  // Refuses to issue a token for a path the gate already admits; the refusal carries the trimmed
  // text as its detail.
  if (settings.trust_mode == TrustMode::Yolo || is_inside_workspace(resolved, settings.workspace_root))
    return err(AppError::path_policy("This path is already allowed (inside workspace or YOLO mode).", trimmed).to_json());

  token::TokenPayload p;
  p.v = kVersion;
  // The hash is taken over the path as resolved now. Verification resolves again, so if a link is
  // repointed between issue and use, the hashes differ and the token fails.
  p.hash = hash_path(resolved);
  p.issued_at = clock::now_unix_secs();
  p.expires_at = token::expiry(p.issued_at, kPathTokenLifetimeSecs);
  p.nonce = random::hex(16);
  p.scope = *scope;
  const std::string payload = token::write_payload(p, kHashKey);

  auto secret = path_gate_signing_secret();
  if (!secret) return err(std::move(secret).error());
  return std::string(kVersion) + "." + token::base64url_encode(payload) + "." +
         token::hex_lower(token::hmac_sha256(*secret, payload));
}

Result<fs::path, std::string> verify_path_token(std::string_view path, const fs::path& workspace_root, bool yolo,
                                                PathTokenState& state, bool write,
                                                const std::optional<std::string>& token_text, bool path_approved) {
  // Every success returns this resolved path, never the argument text, so the tool works on
  // exactly what was checked.
  fs::path r = resolve_gate_path(path, workspace_root);
  if (yolo) return r;
  if (is_inside_workspace(r, workspace_root)) return r;

  if (!token_text || text::is_blank(*token_text)) {
    // A bare approval flag without a token is refused with its own message rather than the generic
    // outside-workspace one.
    if (path_approved)
      return err(AppError::path_policy(
                     "Unsigned path approval is not accepted.", path_text(r),
                     std::string("Approve via Path Gate in the app UI to obtain a signed approval token."))
                     .to_json());
    return err(AppError::path_policy("Path is outside workspace.", path_text(r),
                                     std::string("Approve access once or enable YOLO! in Settings."))
                   .to_json());
  }

  const std::string t = text::trim(*token_text);
  // Splits at every dot and keeps empty parts, so "pv1.a.b" gives three parts while an extra or
  // missing dot changes the count and fails the next check.
  std::vector<std::string_view> parts;
  {
    std::string_view rest = t;
    while (true) {
      auto dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (parts.size() != 3 || parts[0] != kVersion) return refuse("Malformed path approval token.");
  auto payload = token::base64url_decode(parts[1]);
  if (!payload) return refuse("Malformed path token payload.");
  if (!text::is_valid_utf8(*payload)) return refuse("Invalid path token payload.");
  auto p = token::read_payload(*payload, kHashKey);
  if (!p) return refuse("Invalid path token payload.");
  if (p->v != kVersion) return refuse("Unsupported path token version.");
  // Like the command tokens, the token is good through the expires_at second itself.
  if (clock::now_unix_secs() > p->expires_at) return refuse("Path approval token expired.");
  // The write flag picks the required scope, so a read token never authorises a write and a write
  // token never authorises a read.
  if (p->scope != (write ? kScopeWrite : kScopeRead)) return refuse("Path approval token scope mismatch.");
  if (p->hash != hash_path(r)) return refuse("Path approval token does not match this path.");

  auto secret = path_gate_signing_secret();
  if (!secret) return err(std::move(secret).error());
  // The Status error is copied into this function's result type unchanged.
  if (auto s = verify_path_signature(*secret, *payload, parts[2]); !s) return err(std::string(s.error()));
  // Spending the nonce last leaves a token that fails any earlier check unspent; an accepted token
  // fails here on its second use.
  if (auto s = consume_path_nonce(state, p->nonce); !s) return err(std::string(s.error()));
  return r;
}

namespace {

Outcome issue_path_gate_token_command(CommandCall& call) {
  // One snapshot supplies both the workspace root and the trust mode, so the issuing decision is
  // made on consistent settings.
  const AgentSettings settings = agent_settings_snapshot(call.state<AgentSettingsState>());
  auto r = issue_path_gate_token(settings, call.text("path"), call.text("scope"));
  if (!r) return Outcome::error(std::move(r).error());
  return Outcome::string(*r);
}

TARNEL_COMMAND("issue_path_gate_token", issue_path_gate_token_command);
TARNEL_MANAGED_STATE(PathTokenState, std::make_shared<PathTokenState>());

}  // namespace

}  // namespace tarnel::agent
