/*
 * Reads, checks, converts and saves the agent settings, and exposes them as five dispatcher
 * commands. Text passes between file and memory as AgentSettingsDto: parse_agent_settings reads
 * the file strictly, settings_from_dto repairs a bad root or blank model, and agent_settings_dto
 * fills home_dir and sandbox_level anew each time. Each setter goes through change_and_save, which
 * checks that the file can be read, changes a copy under the state's mutex, saves it and only then
 * stores it. Every command ends in get_agent_settings, which reloads the file into
 * AgentSettingsState before answering.
 */
#include "agent/agent_settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace tarnel::agent {

namespace {

// The ten key names, read by index in both to_json and parse_agent_settings; in parsing, indexes 7
// to 9 are the optional ones.
const char* const kKeys[] = {"workspaceRoot",
                             "trustMode",
                             "homeDir",
                             "commandPlannerEnabled",
                             "commandPlannerModel",
                             "commandPlannerUseChatLocalModel",
                             "commandPlannerGgufPath",
                             "useGgufForLocalChat",
                             "sandboxShellInYolo",
                             "sandboxLevel"};

// stat follows symbolic links and succeeds for any kind of entry, so a dangling link counts as
// nothing.
bool something_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The file's text; nullopt when there is no file. Any other failure is an error.
Result<std::optional<std::string>, std::string> read_settings_file(const fs::path& path) {
  // Three outcomes: the text, nullopt for a missing file, or the error text for any other failure.
  auto r = files::read_file(path);
  if (r) return std::optional<std::string>(std::move(r).value());
  if (r.error().not_found()) return std::optional<std::string>{};
  return err(r.error().text);
}

// Refuses a change when the file is there but cannot be read: saving would
// replace settings that were never loaded.
Status check_file_readable() {
  auto path = agent_settings_path();
  // Without a data path there is no file to protect; the save reports that error itself.
  if (!path) return {};
  auto r = read_settings_file(*path);
  if (!r) return err(std::move(r).error());
  return {};
}

// Applies a change to a copy of the settings, saves the copy, and only then
// makes it the settings in memory; a failed save changes nothing.
template <class Change>
Result<AgentSettingsDto, std::string> change_and_save(AgentSettingsState& state, Change change) {
  // Checked before the lock, so an unreadable file refuses the change before memory is touched.
  if (auto ok = check_file_readable(); !ok) return err(std::string(ok.error()));
  {
    std::lock_guard lk(state.mu);
    AgentSettings next = state.settings;
    change(next);
    // The save runs under the lock, so two setters cannot interleave their saves and stores.
    if (auto saved = save_agent_settings(next); !saved) return err(std::string(saved.error()));
    state.settings = std::move(next);
  }
  // Outside the braces because get_agent_settings locks mu again and std::mutex is not recursive;
  // the answer is the file as reloaded.
  return get_agent_settings(state);
}

}  // namespace

const char* trust_mode_text(TrustMode m) { return m == TrustMode::Yolo ? "yolo" : "standard"; }

TrustMode trust_mode_from_text(std::string_view s) {
  // Example: "YOLO" gives Yolo, but " yolo" gives Standard because nothing is trimmed.
  return text::ascii_lower(s) == "yolo" ? TrustMode::Yolo : TrustMode::Standard;
}

AgentSettings AgentSettings::defaults() {
  AgentSettings s;
  s.workspace_root = home_dir();
  return s;
}

fs::path home_dir() {
  // The first variable that is set and valid UTF-8 wins; a HOME with invalid bytes falls through
  // to USERPROFILE.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v && text::is_valid_utf8(v)) return fs::path(v);
  }
  std::error_code ec;
  // The error_code overload turns a vanished current directory into "/" instead of an exception.
  fs::path cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return fs::path("/");
}

std::string default_sandbox_level() { return "workspace"; }

std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Only a leading '/' counts; an empty path is not absolute.
bool is_absolute_path(const fs::path& p) { return !p.native().empty() && p.native()[0] == '/'; }

Result<fs::path, std::string> agent_settings_path() {
  auto dir = paths::data_dir();
  if (!dir) return err(fmt::format("app data dir: {}", dir.error()));
  return *dir / kAgentSettingsFileName;
}

OJson AgentSettingsDto::to_json() const {
  OJson o = OJson::object();
  o[kKeys[0]] = workspace_root;
  o[kKeys[1]] = trust_mode;
  o[kKeys[2]] = home_dir;
  o[kKeys[3]] = command_planner_enabled;
  o[kKeys[4]] = command_planner_model;
  o[kKeys[5]] = command_planner_use_chat_local_model;
  o[kKeys[6]] = command_planner_gguf_path;
  o[kKeys[7]] = use_gguf_for_local_chat;
  o[kKeys[8]] = sandbox_shell_in_yolo;
  o[kKeys[9]] = sandbox_level;
  return o;
}

std::string AgentSettingsDto::to_file_text() const { return json::dump_pretty(to_json()); }

std::optional<AgentSettingsDto> parse_agent_settings(std::string_view text_in) {
  auto doc = json::parse_strict(text_in);
  if (!doc) return std::nullopt;
  const Json& v = doc->value;
  // check_object gives a value when the root is not an object, and the file is then rejected.
  json::RecordReader r(v, "struct AgentSettingsDto", &*doc);
  if (r.check_object()) return std::nullopt;
  AgentSettingsDto d;
  // A missing key or wrong type in any required field fails the whole parse.
  auto req_s = [&](const char* key, std::string& out) {
    auto x = r.req_string(key);
    if (!x) return false;
    out = std::move(x).value();
    return true;
  };
  auto req_b = [&](const char* key, bool& out) {
    auto x = r.req_bool(key);
    if (!x) return false;
    out = *x;
    return true;
  };
  // Optional keys may be absent, but when present they must have their type (null included).
  auto opt_b = [&](const char* key, bool& out) { return !v.contains(key) || req_b(key, out); };
  auto opt_s = [&](const char* key, std::string& out) { return !v.contains(key) || req_s(key, out); };
  // Preset so a file without sandboxLevel still reads "workspace"; the two optional booleans keep
  // their false defaults.
  d.sandbox_level = default_sandbox_level();
  // The || chain stops at the first failing key, in kKeys order.
  if (!req_s(kKeys[0], d.workspace_root) || !req_s(kKeys[1], d.trust_mode) || !req_s(kKeys[2], d.home_dir) ||
      !req_b(kKeys[3], d.command_planner_enabled) || !req_s(kKeys[4], d.command_planner_model) ||
      !req_b(kKeys[5], d.command_planner_use_chat_local_model) || !req_s(kKeys[6], d.command_planner_gguf_path) ||
      !opt_b(kKeys[7], d.use_gguf_for_local_chat) || !opt_b(kKeys[8], d.sandbox_shell_in_yolo) ||
      !opt_s(kKeys[9], d.sandbox_level))
    return std::nullopt;
  return d;
}

AgentSettings settings_from_dto(const AgentSettingsDto& d) {
  AgentSettings s;
  fs::path root(d.workspace_root);
  // Example: "proj" (relative) or "/gone" (nothing there) both become home_dir().
  s.workspace_root = is_absolute_path(root) && something_exists(root) ? root : home_dir();
  s.trust_mode = trust_mode_from_text(d.trust_mode);
  s.command_planner_enabled = d.command_planner_enabled;
  // An unknown trust mode has already become Standard; a blank model becomes the default. The
  // file's homeDir and sandboxLevel are dropped.
  s.command_planner_model = text::is_blank(d.command_planner_model) ? kDefaultPlannerModel : d.command_planner_model;
  s.command_planner_use_chat_local_model = d.command_planner_use_chat_local_model;
  s.command_planner_gguf_path = d.command_planner_gguf_path;
  s.use_gguf_for_local_chat = d.use_gguf_for_local_chat;
  s.sandbox_shell_in_yolo = d.sandbox_shell_in_yolo;
  return s;
}

AgentSettingsDto agent_settings_dto(const AgentSettings& s) {
  AgentSettingsDto d;
  d.workspace_root = path_text(s.workspace_root);
  d.trust_mode = trust_mode_text(s.trust_mode);
  // Recomputed on every call rather than stored, like sandbox_level below, which ignores the file.
  d.home_dir = path_text(home_dir());
  d.command_planner_enabled = s.command_planner_enabled;
  d.command_planner_model = s.command_planner_model;
  d.command_planner_use_chat_local_model = s.command_planner_use_chat_local_model;
  d.command_planner_gguf_path = s.command_planner_gguf_path;
  d.use_gguf_for_local_chat = s.use_gguf_for_local_chat;
  d.sandbox_shell_in_yolo = s.sandbox_shell_in_yolo;
  d.sandbox_level = default_sandbox_level();
  return d;
}

Status load_agent_settings(AgentSettingsState& state) {
  AgentSettings next = AgentSettings::defaults();
  // Without a data path the defaults are stored and no error is returned.
  if (auto path = agent_settings_path()) {
    auto content = read_settings_file(*path);
    // A read failure returns before the lock, leaving memory unchanged.
    if (!content) return err(std::move(content).error());
    // Invalid UTF-8 or a failed parse keeps the defaults without any error.
    if (*content && text::is_valid_utf8(**content)) {
      if (auto dto = parse_agent_settings(**content)) next = settings_from_dto(*dto);
    }
  }
  std::lock_guard lk(state.mu);
  state.settings = std::move(next);
  return {};
}

Status save_agent_settings(const AgentSettings& s) {
  auto path = agent_settings_path();
  if (!path) return err(std::move(path).error());
  if (auto dir = paths::ensure_data_dir(); !dir) return err(std::move(dir).error());
  // Writes the DTO's pretty text; a failed write reports the file error's text.
  if (auto w = files::write_atomic(*path, agent_settings_dto(s).to_file_text()); !w) return err(w.error().text);
  return {};
}

AgentSettings agent_settings_snapshot(AgentSettingsState& state) {
  // A full copy taken under the lock, so callers never hold mu.
  std::lock_guard lk(state.mu);
  return state.settings;
}

std::optional<fs::path> local_chat_gguf_path(const AgentSettings& s) {
  if (!s.use_gguf_for_local_chat) return std::nullopt;
  const std::string p = text::trim(s.command_planner_gguf_path);
  if (p.empty()) return std::nullopt;
  struct stat st {};
  // stat follows links; S_ISREG turns away directories and other non-regular entries.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fs::path(p);
}

Result<AgentSettingsDto, std::string> get_agent_settings(AgentSettingsState& state) {
  if (auto loaded = load_agent_settings(state); !loaded) return err(std::string(loaded.error()));
  return agent_settings_dto(agent_settings_snapshot(state));
}

Result<AgentSettingsDto, std::string> set_trust_mode(AgentSettingsState& state, std::string_view mode) {
  // Any text is accepted; anything but "yolo" sets Standard.
  const TrustMode m = trust_mode_from_text(mode);
  return change_and_save(state, [&](AgentSettings& s) { s.trust_mode = m; });
}

Result<AgentSettingsDto, std::string> set_workspace_root(AgentSettingsState& state, std::string_view path_arg) {
  const std::string trimmed = text::trim(path_arg);
  fs::path candidate(trimmed);
  // Example: "proj" becomes home_dir() / "proj"; an empty argument becomes home_dir() itself.
  if (!is_absolute_path(candidate)) candidate = trimmed.empty() ? home_dir() : home_dir() / candidate;
  // realpath resolves links and "..", and fails with errno when the path is missing; an empty
  // candidate, from an empty HOME, is reported as ENOENT.
  char* real = candidate.empty() ? nullptr : ::realpath(candidate.c_str(), nullptr);
  if (!real) return err(fmt::format("Invalid workspace path: {}", files::os_error_text(candidate.empty() ? ENOENT : errno)));
  fs::path canonical(real);
  std::free(real);
  struct stat st {};
  // A path that resolves but names a file is refused here.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(std::string("Workspace path must be an existing directory."));
  return change_and_save(state, [&](AgentSettings& s) { s.workspace_root = canonical; });
}

Result<AgentSettingsDto, std::string> set_command_planner(AgentSettingsState& state, bool enabled, std::string_view model,
                                                          bool use_chat_local_model, std::string_view gguf_path) {
  std::string m = text::trim(model);
  // Blank model text falls back to the default; the GGUF path is trimmed and may stay empty.
  if (m.empty()) m = kDefaultPlannerModel;
  const std::string gguf = text::trim(gguf_path);
  return change_and_save(state, [&](AgentSettings& s) {
    s.command_planner_enabled = enabled;
    s.command_planner_model = m;
    s.command_planner_use_chat_local_model = use_chat_local_model;
    s.command_planner_gguf_path = gguf;
  });
}

Result<AgentSettingsDto, std::string> set_agent_experimental_flags(AgentSettingsState& state,
                                                                   bool use_gguf_for_local_chat,
                                                                   bool sandbox_shell_in_yolo) {
  return change_and_save(state, [&](AgentSettings& s) {
    s.use_gguf_for_local_chat = use_gguf_for_local_chat;
    s.sandbox_shell_in_yolo = sandbox_shell_in_yolo;
  });
}

namespace {

// Maps an error to an error Outcome and a DTO to its ten-key JSON.
Outcome answer(const Result<AgentSettingsDto, std::string>& r) {
  if (!r) return Outcome::error(r.error());
  return Outcome::json(r->to_json());
}

Outcome get_agent_settings_command(CommandCall& call) { return answer(get_agent_settings(call.state<AgentSettingsState>())); }
Outcome set_trust_mode_command(CommandCall& call) {
  return answer(set_trust_mode(call.state<AgentSettingsState>(), call.text("mode")));
}
Outcome set_workspace_root_command(CommandCall& call) {
  return answer(set_workspace_root(call.state<AgentSettingsState>(), call.text("path")));
}
Outcome set_command_planner_command(CommandCall& call) {
  return answer(set_command_planner(call.state<AgentSettingsState>(), call.flag("enabled"), call.text("model"),
                                    call.flag("useChatLocalModel"), call.text("ggufPath")));
}
Outcome set_agent_experimental_flags_command(CommandCall& call) {
  return answer(set_agent_experimental_flags(call.state<AgentSettingsState>(), call.flag("useGgufForLocalChat"),
                                             call.flag("sandboxShellInYolo")));
}

// Command names the dispatcher routes to the functions above.
TARNEL_COMMAND("get_agent_settings", get_agent_settings_command);
TARNEL_COMMAND("set_trust_mode", set_trust_mode_command);
TARNEL_COMMAND("set_workspace_root", set_workspace_root_command);
TARNEL_COMMAND("set_command_planner", set_command_planner_command);
TARNEL_COMMAND("set_agent_experimental_flags", set_agent_experimental_flags_command);
// Each registry gets its own state, starting from the defaults.
TARNEL_MANAGED_STATE(AgentSettingsState, std::make_shared<AgentSettingsState>());

}  // namespace

}  // namespace tarnel::agent
