#pragma once
// The path gate: resolves a path argument of the agent's file tools, lets it
// through inside the workspace or in yolo mode, and otherwise demands a signed,
// short-lived, single-use path token for exactly that resolved path.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/agent_settings.hpp"
#include "app/commands.hpp"
#include "common/result.hpp"

namespace tarnel::agent {

namespace fs = std::filesystem;

inline constexpr const char* kPathSecretAccount = "uwxf-ipkt-spug-zaiksw";
inline constexpr std::uint64_t kPathTokenLifetimeSecs = 300;

// The nonces of accepted path tokens; only grows.
struct PathTokenState {
  static constexpr StateKind kKind = StateKind::Path;
  std::mutex mu;
  std::unordered_set<std::string> used_nonces;
};

// The final path a file tool will use: the trimmed text ("" and "." mean the
// root; a relative text is joined to the root), canonicalised when it exists;
// otherwise its longest existing ancestor is canonicalised (links followed)
// and the remaining names applied, "." and ".." by text. Never fails.
fs::path resolve_gate_path(std::string_view path, const fs::path& workspace_root);
// The root's canonical form (as stored when it cannot be canonicalised).
fs::path canonical_workspace_root(const fs::path& workspace_root);
// Whether the resolved path's components begin with the canonical root's.
// An empty or relative root contains nothing.
bool is_inside_workspace(const fs::path& resolved, const fs::path& workspace_root);
// SHA-256 of the path's bytes, 64 lower-case hex digits.
std::string hash_path(const fs::path& p);

Result<std::string, std::string> path_gate_signing_secret();
Status verify_path_signature(std::string_view secret, std::string_view payload, std::string_view signature);
Status consume_path_nonce(PathTokenState& state, std::string_view nonce);

// The token for a path outside the workspace and a scope ("read", "fs_read",
// "fs_list", "fs_search"; "write", "fs_write"). Errors: AppError JSON, or the
// credential store's text.
Result<std::string, std::string> issue_path_gate_token(const AgentSettings& settings, std::string_view path,
                                                       std::string_view scope);

// The path gate for one file-tool call: the resolved path, or the refusal
// (AppError JSON, or the credential store's text).
Result<fs::path, std::string> verify_path_token(std::string_view path, const fs::path& workspace_root, bool yolo,
                                                PathTokenState& state, bool write,
                                                const std::optional<std::string>& token, bool path_approved);

}  // namespace tarnel::agent
