#pragma once
// The agent settings: what the agent may touch (workspace root, trust mode),
// the command planner's options and two experimental switches. They live in
// memory in AgentSettingsState and on disk in "agent-settings.json" in the
// data folder; every settings command re-reads the file.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "common/result.hpp"

namespace tarnel::agent {

namespace fs = std::filesystem;

inline constexpr const char* kAgentSettingsFileName = "agent-settings.json";
inline constexpr const char* kDefaultPlannerModel = "llama3.2:1b";
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

enum class TrustMode { Standard, Yolo };

// "standard" or "yolo".
const char* trust_mode_text(TrustMode m);
// "yolo" in any ASCII letter case is yolo (nothing trimmed); anything else standard.
TrustMode trust_mode_from_text(std::string_view s);

// The settings in memory. A snapshot is a full copy.
struct AgentSettings {
  fs::path workspace_root;
  TrustMode trust_mode = TrustMode::Standard;
  bool command_planner_enabled = false;
  std::string command_planner_model = kDefaultPlannerModel;
  bool command_planner_use_chat_local_model = false;
  std::string command_planner_gguf_path;  // empty means none
  bool use_gguf_for_local_chat = false;
  bool sandbox_shell_in_yolo = false;

  // The defaults, with the workspace root taken from home_dir() now.
  static AgentSettings defaults();
  bool operator==(const AgentSettings&) const = default;
};

// The managed state: one AgentSettings behind one mutex. Readers take a copy
// with agent_settings_snapshot; code that must hold the lock (the local chat
// route) locks `mu` itself and reads `settings`.
struct AgentSettingsState {
  static constexpr StateKind kKind = StateKind::Settings;
  AgentSettingsState() : settings(AgentSettings::defaults()) {}
  std::mutex mu;
  AgentSettings settings;
};

// The settings as written to the file and answered to the page.
struct AgentSettingsDto {
  std::string workspace_root;
  std::string trust_mode;
  std::string home_dir;
  bool command_planner_enabled = false;
  std::string command_planner_model;
  bool command_planner_use_chat_local_model = false;
  std::string command_planner_gguf_path;
  bool use_gguf_for_local_chat = false;
  bool sandbox_shell_in_yolo = false;
  std::string sandbox_level;

  // The ten keys in their fixed order.
  OJson to_json() const;
  // The file's text: two-space indent, no line break after "}".
  std::string to_file_text() const;
};

// The user's home folder: $HOME (even when empty), else $USERPROFILE, else the
// current directory, else "/". Never fails.
fs::path home_dir();
// Always "workspace".
std::string default_sandbox_level();
// A path as UTF-8 text (invalid sequences become U+FFFD).
std::string path_text(const fs::path& p);
// An absolute path names its place without reference to a current folder.
bool is_absolute_path(const fs::path& p);

// data folder / "agent-settings.json", or "app data dir: {}".
Result<fs::path, std::string> agent_settings_path();

// Reads a settings text strictly: ten known keys (the last three optional),
// no key twice, no null, nothing but white space after the object.
std::optional<AgentSettingsDto> parse_agent_settings(std::string_view text);
// The record a valid file gives (the load rules: a root that is not absolute
// or names nothing becomes home_dir(); a blank model becomes the default).
AgentSettings settings_from_dto(const AgentSettingsDto& dto);
AgentSettingsDto agent_settings_dto(const AgentSettings& s);

// Replaces the settings in memory by what the file holds (a missing or
// invalid file gives the defaults). A file that exists but cannot be read is
// reported, and memory is left as it was.
Status load_agent_settings(AgentSettingsState& state);
// Writes the file atomically (the data folder is created when missing).
Status save_agent_settings(const AgentSettings& s);
AgentSettings agent_settings_snapshot(AgentSettingsState& state);

// The model file for local chat: the trimmed planner GGUF path when the
// local-chat switch is on and it names an existing regular file.
std::optional<fs::path> local_chat_gguf_path(const AgentSettings& s);

// The five settings commands (plain error texts).
Result<AgentSettingsDto, std::string> get_agent_settings(AgentSettingsState& state);
Result<AgentSettingsDto, std::string> set_trust_mode(AgentSettingsState& state, std::string_view mode);
Result<AgentSettingsDto, std::string> set_workspace_root(AgentSettingsState& state, std::string_view path);
Result<AgentSettingsDto, std::string> set_command_planner(AgentSettingsState& state, bool enabled, std::string_view model,
                                                          bool use_chat_local_model, std::string_view gguf_path);
Result<AgentSettingsDto, std::string> set_agent_experimental_flags(AgentSettingsState& state,
                                                                   bool use_gguf_for_local_chat,
                                                                   bool sandbox_shell_in_yolo);

}  // namespace tarnel::agent
