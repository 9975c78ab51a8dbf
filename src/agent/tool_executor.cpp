/*
 * Runs one agent tool that a model asked for. agent_execute_tool parses the argument text, writes
 * the audit entry, then picks a handler by the trimmed name and wraps that handler's record in an
 * AgentToolResult whose data has every object's keys sorted. The shell tools go through
 * shell::run_shell_command with the shell, settings and HITL state. The fs_ tools go to the file
 * functions with the path-token state, the settings state and the request's path approval, and
 * workspace_info reads snapshots of settings and shell. agent_execute_tool_command fills a
 * ToolCallRequest from a page command and turns the result into its outcome.
 */
#include "agent/tool_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent/audit_log.hpp"
#include "agent/fs_tools.hpp"
#include "app/app_error.hpp"
#include "common/text.hpp"

namespace tarnel::agent {

// Recurses into objects and arrays, building each copy by inserting keys in sorted order. The key
// pointers stay valid because v is const and is not changed while they are sorted.
json::OJson with_sorted_keys(const json::OJson& v) {
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    json::OJson out = json::OJson::object();
    for (const std::string* k : keys) out[*k] = with_sorted_keys(v.at(*k));
    return out;
  }
  if (v.is_array()) {
    json::OJson out = json::OJson::array();
    for (const auto& e : v) out.push_back(with_sorted_keys(e));
    return out;
  }
  // Scalars are returned as they are.
  return v;
}

// error is null on every result, because failures leave the executor on the error side of its
// Result instead.
json::OJson AgentToolResult::to_json() const {
  json::OJson j;
  j["tool"] = tool;
  j["success"] = success;
  j["data"] = data;
  j["error"] = nullptr;
  return j;
}

namespace {

// A text argument of the tool: present only when the arguments are an object
// holding the key with a string; anything else counts as missing.
std::optional<std::string> text_arg(const json::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class R>
Result<AgentToolResult, std::string> file_tool_result(const std::string& name, Result<R, std::string> r) {
  // Errors from the file function pass through unchanged. On success the tool always reports true,
  // with R's own to_json record as data.
  if (!r) return err(std::move(r).error());
  return AgentToolResult{name, true, with_sorted_keys(r->to_json())};
}

}  // namespace

Result<AgentToolResult, std::string> agent_execute_tool(AppHandle& app, shell::ShellSessionState& shell,
                                                        HitlTokenState& hitl, PathTokenState& paths,
                                                        AgentSettingsState& settings, const ToolCallRequest& req) {
  const std::string name = text::trim(req.name);

  // Blank argument text means an empty object, so tools whose arguments are all optional, such as
  // fs_list, can be called with no arguments.
  json::Json args = json::Json::object();
  if (!text::is_blank(req.arguments)) {
    auto doc = json::parse_strict(req.arguments);
    // Bad JSON fails here, before the audit line is written, and the error is plain text rather
    // than AppError JSON.
    if (!doc) return err(fmt::format("Invalid tool arguments JSON: {}", doc.error().text()));
    args = std::move(doc->value);
  }

  // Written after parsing but before the name check, so unknown tools and calls missing a required
  // argument are still audited with the raw argument text.
  audit::audit_tool(name, req.arguments);

  const PathApproval approval{req.path_approval_token, req.path_approved};
  // "shell" is accepted as another name for shell_run, and the result's tool field keeps whichever
  // name was sent.
  if (name == "shell_run" || name == "shell") {
    auto command = text_arg(args, "command");
    if (!command) return err(std::string("shell_run requires command"));
    shell::RunRequest run;
    run.command = std::move(*command);
    run.cwd = req.cwd;
    run.approved = req.hitl_approved;
    run.approval_token = req.approval_token;
    auto r = shell::run_shell_command(app, shell, settings, hitl, std::move(run));
    if (!r) return err(std::move(r).error());
    // Unlike the file tools, success here is the run's own flag, so a command that ran but failed
    // is still a successful Result with success false.
    return AgentToolResult{name, r->success, with_sorted_keys(r->to_json())};
  }
  // path is optional for fs_list; a missing or non-string path reaches agent_list_dir as nullopt.
  if (name == "fs_list") return file_tool_result(name, agent_list_dir(paths, settings, text_arg(args, "path"), approval));
  if (name == "fs_read") {
    auto path = text_arg(args, "path");
    if (!path) return err(std::string("fs_read requires path"));
    return file_tool_result(name, agent_fs_read(paths, settings, *path, approval));
  }
  if (name == "fs_write") {
    auto path = text_arg(args, "path");
    if (!path) return err(std::string("fs_write requires path"));
    // A missing or non-string content argument writes empty content instead of failing.
    const std::string content = text_arg(args, "content").value_or("");
    return file_tool_result(name, agent_write_file(paths, settings, *path, content, approval));
  }
  if (name == "fs_search") {
    auto query = text_arg(args, "query");
    if (!query) return err(std::string("fs_search requires query"));
    return file_tool_result(name, agent_search_files(paths, settings, *query, text_arg(args, "path"), approval));
  }
  if (name == "workspace_info") {
    const AgentSettings s = agent_settings_snapshot(settings);
    auto [cwd, active] = shell::shell_session_snapshot(shell);
    // Keys may be inserted in any order, because with_sorted_keys emits them as shellActive,
    // shellCwd, trustMode, workspaceRoot.
    json::OJson info;
    info["shellActive"] = active;
    info["shellCwd"] = cwd;
    info["trustMode"] = trust_mode_text(s.trust_mode);
    info["workspaceRoot"] = path_text(s.workspace_root);
    return AgentToolResult{name, true, with_sorted_keys(info)};
  }
  // Unknown names are the one case where this function itself returns AppError JSON text; its
  // other own errors are plain messages.
  return err(AppError::internal(fmt::format("Unknown agent tool: {}", name)).to_json());
}

namespace {

// Reads the same argument names that the agent_execute_tool row of the command table declares.
// hitlApproved is passed on still optional, while pathApproved turns unset into false.
Outcome agent_execute_tool_command(CommandCall& call) {
  ToolCallRequest req;
  req.name = call.text("name");
  req.arguments = call.text("arguments");
  req.hitl_approved = call.opt_flag("hitlApproved");
  req.approval_token = call.opt_text("approvalToken");
  req.path_approval_token = call.opt_text("pathApprovalToken");
  req.path_approved = call.opt_flag("pathApproved").value_or(false);
  req.cwd = call.opt_text("cwd");
  auto r = agent_execute_tool(call.app(), call.state<shell::ShellSessionState>(), call.state<HitlTokenState>(),
                              call.state<PathTokenState>(), call.state<AgentSettingsState>(), req);
  // The error text goes out unchanged, so the page receives either AppError JSON or a plain
  // message, which fits the command's AppErrorOrText error form.
  if (!r) return Outcome::error(std::move(r).error());
  return Outcome::json(r->to_json());
}

}  // namespace

// This name matches the agent_execute_tool table row, whose states are declared in the order
// shell, HITL, path, settings.
TARNEL_COMMAND("agent_execute_tool", agent_execute_tool_command);

}  // namespace tarnel::agent
