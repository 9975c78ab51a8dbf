#pragma once
// The agent tool executor: runs one tool call that a model asked for (its
// name and its JSON argument text) through the code that owns the tool — the
// shell session for shell_run and shell, the file tools, or the workspace
// summary — after writing the call's "tool" audit line.
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_settings.hpp"
#include "agent/hitl_token.hpp"
#include "agent/path_token.hpp"
#include "agent/shell_session.hpp"
#include "app/commands.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::agent {

struct ToolCallRequest {
  std::string name;       // trimmed before use
  std::string arguments;  // JSON text; blank means {}
  std::optional<bool> hitl_approved;
  std::optional<std::string> approval_token;
  std::optional<std::string> path_approval_token;
  bool path_approved = false;
  std::optional<std::string> cwd;  // working folder of a shell run
};

struct AgentToolResult {
  std::string tool;    // the trimmed name
  bool success = true;  // a shell run's own success; true for every other tool
  json::OJson data;    // the tool's record, every object's keys in ascending order
  // {tool, success, data, error:null}
  json::OJson to_json() const;
};

// A copy of a JSON value with every object's keys in ascending byte order.
json::OJson with_sorted_keys(const json::OJson& v);

// The failure is the owning tool's error text unchanged (AppError JSON or a
// plain message), or this executor's own texts.
Result<AgentToolResult, std::string> agent_execute_tool(AppHandle& app, shell::ShellSessionState& shell,
                                                        HitlTokenState& hitl, PathTokenState& paths,
                                                        AgentSettingsState& settings, const ToolCallRequest& req);

}  // namespace tarnel::agent
