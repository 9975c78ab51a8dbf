// The command set between the page and the native side: each command's name,
// the states and arguments it reads (in order), how it runs and how it fails.
#include "app/command_table.hpp"

namespace tarnel {
namespace {
// Each array lists one command's parameters in the order the command reads them. Handle rows name
// the app handle, State rows add a StateKind, and Arg rows an ArgType; the Opt types mark
// arguments a caller may leave out. set_window_mode needs mode as text, and anchorTray may be
// omitted.
constexpr ParamDecl p_set_window_mode[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "mode", ArgType::Text}, {ParamKind::Arg, "anchorTray", ArgType::OptFlag}};
// Only the app handle; the mode is read here, not set.
constexpr ParamDecl p_get_window_mode[] = {{ParamKind::Handle, "handle"}};
// Both content sizes are required unsigned 32-bit values; force is an optional flag.
constexpr ParamDecl p_fit_window_to_content[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "contentWidth", ArgType::U32}, {ParamKind::Arg, "contentHeight", ArgType::U32}, {ParamKind::Arg, "force", ArgType::OptFlag}};
// Takes nothing but the handle.
constexpr ParamDecl p_mark_window_user_resized[] = {{ParamKind::Handle, "handle"}};
// The credential commands take no handle and no state, only text keys; store_credential also needs
// the value.
constexpr ParamDecl p_store_credential[] = {{ParamKind::Arg, "key", ArgType::Text}, {ParamKind::Arg, "value", ArgType::Text}};
constexpr ParamDecl p_get_credential[] = {{ParamKind::Arg, "key", ArgType::Text}};
constexpr ParamDecl p_has_credential[] = {{ParamKind::Arg, "key", ArgType::Text}};
// delete_credential has the same single key argument as get_credential and has_credential.
constexpr ParamDecl p_delete_credential[] = {{ParamKind::Arg, "key", ArgType::Text}};
// channel is optional text. check_for_updates and install_update have identical parameter lists
// and are both async pool-lane rows in kCommands.
constexpr ParamDecl p_check_for_updates[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "channel", ArgType::OptText}};
constexpr ParamDecl p_install_update[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "channel", ArgType::OptText}};
// capture_screen uses the handle and has no arguments.
constexpr ParamDecl p_capture_screen[] = {{ParamKind::Handle, "handle"}};
// The coordinates are signed 32-bit values, so negative x and y fit the declared type.
constexpr ParamDecl p_simulate_click[] = {{ParamKind::Arg, "x", ArgType::I32}, {ParamKind::Arg, "y", ArgType::I32}};
// simulate_typing takes one required text.
constexpr ParamDecl p_simulate_typing[] = {{ParamKind::Arg, "text", ArgType::Text}};
// code and message are required, while detail and source may be omitted. Its command row declares
// ErrorForm::None.
constexpr ParamDecl p_append_error_log[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "code", ArgType::Text}, {ParamKind::Arg, "message", ArgType::Text}, {ParamKind::Arg, "detail", ArgType::OptText}, {ParamKind::Arg, "source", ArgType::OptText}};
// Settings-backed commands name their settings state settingsState with StateKind::Settings. Every
// State row in this table declares ArgType::Text next to its StateKind.
constexpr ParamDecl p_get_agent_settings[] = {{ParamKind::Handle, "handle"}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}};
// set_trust_mode and set_workspace_root each add one required text after the handle and the
// settings state.
constexpr ParamDecl p_set_trust_mode[] = {{ParamKind::Handle, "handle"}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "mode", ArgType::Text}};
constexpr ParamDecl p_set_workspace_root[] = {{ParamKind::Handle, "handle"}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "path", ArgType::Text}};
// Every planner argument is required, including the two flags, which use Flag rather than OptFlag.
constexpr ParamDecl p_set_command_planner[] = {{ParamKind::Handle, "handle"}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "enabled", ArgType::Flag}, {ParamKind::Arg, "model", ArgType::Text}, {ParamKind::Arg, "useChatLocalModel", ArgType::Flag}, {ParamKind::Arg, "ggufPath", ArgType::Text}};
// Both experimental flags are required.
constexpr ParamDecl p_set_agent_experimental_flags[] = {{ParamKind::Handle, "handle"}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "useGgufForLocalChat", ArgType::Flag}, {ParamKind::Arg, "sandboxShellInYolo", ArgType::Flag}};
// issue_hitl_approval_token reads no state, only the command and scope texts.
constexpr ParamDecl p_issue_hitl_approval_token[] = {{ParamKind::Arg, "command", ArgType::Text}, {ParamKind::Arg, "scope", ArgType::Text}};
// issue_path_gate_token reads the path-token state and then the settings state, before the path
// and scope texts.
constexpr ParamDecl p_issue_path_gate_token[] = {{ParamKind::State, "pathState", ArgType::Text, StateKind::Path}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "path", ArgType::Text}, {ParamKind::Arg, "scope", ArgType::Text}};
// check_command_safety takes the command text only, and its row declares ErrorForm::None.
constexpr ParamDecl p_check_command_safety[] = {{ParamKind::Arg, "command", ArgType::Text}};
// Uses the HITL state with the command. approvalToken and hitlApproved are optional and come in
// that order here.
constexpr ParamDecl p_execute_elevated_command[] = {{ParamKind::State, "hitlState", ArgType::Text, StateKind::Hitl}, {ParamKind::Arg, "command", ArgType::Text}, {ParamKind::Arg, "approvalToken", ArgType::OptText}, {ParamKind::Arg, "hitlApproved", ArgType::OptFlag}};
// The states come in the order shell, settings, HITL, the same order in which run_shell_command
// receives them from the tool executor. timeoutMs and stallMs are optional 64-bit values, and cwd,
// hitlApproved and approvalToken may be omitted too.
constexpr ParamDecl p_shell_session_run[] = {{ParamKind::Handle, "handle"}, {ParamKind::State, "shellState", ArgType::Text, StateKind::Shell}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::State, "hitlState", ArgType::Text, StateKind::Hitl}, {ParamKind::Arg, "command", ArgType::Text}, {ParamKind::Arg, "cwd", ArgType::OptText}, {ParamKind::Arg, "timeoutMs", ArgType::OptU64}, {ParamKind::Arg, "stallMs", ArgType::OptU64}, {ParamKind::Arg, "hitlApproved", ArgType::OptFlag}, {ParamKind::Arg, "approvalToken", ArgType::OptText}};
// status, reset and interrupt read only the shell state. In kCommands, status and interrupt run on
// Lane::Immediate and reset on Lane::Serial.
constexpr ParamDecl p_shell_session_status[] = {{ParamKind::State, "shellState", ArgType::Text, StateKind::Shell}};
constexpr ParamDecl p_shell_session_reset[] = {{ParamKind::State, "shellState", ArgType::Text, StateKind::Shell}};
constexpr ParamDecl p_shell_session_interrupt[] = {{ParamKind::State, "shellState", ArgType::Text, StateKind::Shell}};
// validate_shell_command takes only the command text.
constexpr ParamDecl p_validate_shell_command[] = {{ParamKind::Arg, "command", ArgType::Text}};
// path is optional for agent_fs_list, as in the tool executor, which passes nullopt when fs_list
// gets no path.
constexpr ParamDecl p_agent_fs_list[] = {{ParamKind::State, "pathState", ArgType::Text, StateKind::Path}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "path", ArgType::OptText}, {ParamKind::Arg, "pathApprovalToken", ArgType::OptText}, {ParamKind::Arg, "pathApproved", ArgType::OptFlag}};
// agent_fs_read requires path; as in all four fs commands, the approval token and flag are
// optional.
constexpr ParamDecl p_agent_fs_read[] = {{ParamKind::State, "pathState", ArgType::Text, StateKind::Path}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "path", ArgType::Text}, {ParamKind::Arg, "pathApprovalToken", ArgType::OptText}, {ParamKind::Arg, "pathApproved", ArgType::OptFlag}};
// agent_fs_write is the only fs command here that also takes the handle. content is required text
// at this level, while the fs_write tool fills in an empty string when content is absent.
constexpr ParamDecl p_agent_fs_write[] = {{ParamKind::Handle, "handle"}, {ParamKind::State, "pathState", ArgType::Text, StateKind::Path}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "path", ArgType::Text}, {ParamKind::Arg, "content", ArgType::Text}, {ParamKind::Arg, "pathApprovalToken", ArgType::OptText}, {ParamKind::Arg, "pathApproved", ArgType::OptFlag}};
// query is required and path optional, the same split that the fs_search tool applies.
constexpr ParamDecl p_agent_fs_search[] = {{ParamKind::State, "pathState", ArgType::Text, StateKind::Path}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "query", ArgType::Text}, {ParamKind::Arg, "path", ArgType::OptText}, {ParamKind::Arg, "pathApprovalToken", ArgType::OptText}, {ParamKind::Arg, "pathApproved", ArgType::OptFlag}};
// kind and detail are both required text.
constexpr ParamDecl p_append_agent_audit[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "kind", ArgType::Text}, {ParamKind::Arg, "detail", ArgType::Text}};
// The states are declared in the order shell, HITL, path, settings, matching agent_execute_tool's
// parameters. The arguments are the ones agent_execute_tool_command reads, and only name and
// arguments are required.
constexpr ParamDecl p_agent_execute_tool[] = {{ParamKind::Handle, "handle"}, {ParamKind::State, "shellState", ArgType::Text, StateKind::Shell}, {ParamKind::State, "hitlState", ArgType::Text, StateKind::Hitl}, {ParamKind::State, "pathState", ArgType::Text, StateKind::Path}, {ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::Arg, "name", ArgType::Text}, {ParamKind::Arg, "arguments", ArgType::Text}, {ParamKind::Arg, "hitlApproved", ArgType::OptFlag}, {ParamKind::Arg, "approvalToken", ArgType::OptText}, {ParamKind::Arg, "pathApprovalToken", ArgType::OptText}, {ParamKind::Arg, "pathApproved", ArgType::OptFlag}, {ParamKind::Arg, "cwd", ArgType::OptText}};
// status and unload read only the embedded-model state.
constexpr ParamDecl p_embedded_llm_status[] = {{ParamKind::State, "embeddedState", ArgType::Text, StateKind::Embedded}};
constexpr ParamDecl p_embedded_llm_unload[] = {{ParamKind::State, "embeddedState", ArgType::Text, StateKind::Embedded}};
// ggufPath and prompt are required; maxTokens is an optional unsigned 32-bit value.
constexpr ParamDecl p_embedded_llm_complete[] = {{ParamKind::State, "embeddedState", ArgType::Text, StateKind::Embedded}, {ParamKind::Arg, "ggufPath", ArgType::Text}, {ParamKind::Arg, "prompt", ArgType::Text}, {ParamKind::Arg, "maxTokens", ArgType::OptU32}};
// chat_completion reads the settings and embedded states and uses ArgType::Messages for messages;
// ollamaUrl and systemContext may be omitted.
constexpr ParamDecl p_chat_completion[] = {{ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::State, "embeddedState", ArgType::Text, StateKind::Embedded}, {ParamKind::Arg, "provider", ArgType::Text}, {ParamKind::Arg, "model", ArgType::Text}, {ParamKind::Arg, "messages", ArgType::Messages}, {ParamKind::Arg, "ollamaUrl", ArgType::OptText}, {ParamKind::Arg, "systemContext", ArgType::OptText}};
// Same as chat_completion, plus an optional enableTools flag at the end.
constexpr ParamDecl p_chat_completion_turn[] = {{ParamKind::State, "settingsState", ArgType::Text, StateKind::Settings}, {ParamKind::State, "embeddedState", ArgType::Text, StateKind::Embedded}, {ParamKind::Arg, "provider", ArgType::Text}, {ParamKind::Arg, "model", ArgType::Text}, {ParamKind::Arg, "messages", ArgType::Messages}, {ParamKind::Arg, "ollamaUrl", ArgType::OptText}, {ParamKind::Arg, "systemContext", ArgType::OptText}, {ParamKind::Arg, "enableTools", ArgType::OptFlag}};
// plan_shell_command reads no state: intent and model are required, while ollamaUrl and ggufPath
// are optional.
constexpr ParamDecl p_plan_shell_command[] = {{ParamKind::Arg, "intent", ArgType::Text}, {ParamKind::Arg, "model", ArgType::Text}, {ParamKind::Arg, "ollamaUrl", ArgType::OptText}, {ParamKind::Arg, "ggufPath", ArgType::OptText}};
// get_chat_store and create_chat_session need only the handle.
constexpr ParamDecl p_get_chat_store[] = {{ParamKind::Handle, "handle"}};
// load, delete and set-active each take one required session id.
constexpr ParamDecl p_load_chat_session[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "id", ArgType::Text}};
// save_chat_session uses ArgType::StoredMessages for its messages, not the Messages type of the
// chat completion commands.
constexpr ParamDecl p_save_chat_session[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "id", ArgType::Text}, {ParamKind::Arg, "messages", ArgType::StoredMessages}};
constexpr ParamDecl p_create_chat_session[] = {{ParamKind::Handle, "handle"}};
constexpr ParamDecl p_delete_chat_session[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "id", ArgType::Text}};
constexpr ParamDecl p_set_active_chat_session[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "id", ArgType::Text}};
// get_knowledge_root takes only the handle.
constexpr ParamDecl p_get_knowledge_root[] = {{ParamKind::Handle, "handle"}};
// category is optional when listing knowledge files.
constexpr ParamDecl p_list_knowledge_files[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "category", ArgType::OptText}};
constexpr ParamDecl p_read_knowledge_file[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "id", ArgType::Text}};
// Imports take a list of source paths as Texts and a required category.
constexpr ParamDecl p_import_knowledge_files[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "sourcePaths", ArgType::Texts}, {ParamKind::Arg, "category", ArgType::Text}};
constexpr ParamDecl p_delete_knowledge_file[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "id", ArgType::Text}};
// note is required; source may be omitted.
constexpr ParamDecl p_append_user_preference[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "note", ArgType::Text}, {ParamKind::Arg, "source", ArgType::OptText}};
// get_agent_context_bundle and list_skill_packs take only the handle.
constexpr ParamDecl p_get_agent_context_bundle[] = {{ParamKind::Handle, "handle"}};
constexpr ParamDecl p_list_skill_packs[] = {{ParamKind::Handle, "handle"}};
// packId is the single required argument.
constexpr ParamDecl p_install_skill_pack[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "packId", ArgType::Text}};
// stage_chat_attachments takes the handle and a list of source paths.
constexpr ParamDecl p_stage_chat_attachments[] = {{ParamKind::Handle, "handle"}, {ParamKind::Arg, "sourcePaths", ArgType::Texts}};
// remove_staged_attachments and format_attachments_for_prompt take a path list and no handle.
constexpr ParamDecl p_remove_staged_attachments[] = {{ParamKind::Arg, "paths", ArgType::Texts}};
constexpr ParamDecl p_format_attachments_for_prompt[] = {{ParamKind::Arg, "paths", ArgType::Texts}};

// One row per command: name, parameter span, Mode, ErrorForm and Lane, where an empty {} span
// means no parameters. Every Async row runs on Lane::Pool, and only shell_session_status and
// shell_session_interrupt use Lane::Immediate. ErrorForm::AppErrorOrText marks commands whose
// failures may be either AppError JSON or plain text, as agent_execute_tool's are.
constexpr CommandDecl kCommands[] = {
    {"get_platform_info", {}, Mode::Sync, ErrorForm::None, Lane::Serial},
    {"set_window_mode", std::span<const ParamDecl>(p_set_window_mode), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"get_window_mode", std::span<const ParamDecl>(p_get_window_mode), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"fit_window_to_content", std::span<const ParamDecl>(p_fit_window_to_content), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"mark_window_user_resized", std::span<const ParamDecl>(p_mark_window_user_resized), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"store_credential", std::span<const ParamDecl>(p_store_credential), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"get_credential", std::span<const ParamDecl>(p_get_credential), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"has_credential", std::span<const ParamDecl>(p_has_credential), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"delete_credential", std::span<const ParamDecl>(p_delete_credential), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"check_for_updates", std::span<const ParamDecl>(p_check_for_updates), Mode::Async, ErrorForm::Text, Lane::Pool},
    {"install_update", std::span<const ParamDecl>(p_install_update), Mode::Async, ErrorForm::Text, Lane::Pool},
    {"get_active_window", {}, Mode::Sync, ErrorForm::None, Lane::Serial},
    {"get_clipboard_text", {}, Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"capture_screen", std::span<const ParamDecl>(p_capture_screen), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"simulate_click", std::span<const ParamDecl>(p_simulate_click), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"simulate_typing", std::span<const ParamDecl>(p_simulate_typing), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"check_accessibility_permissions", {}, Mode::Sync, ErrorForm::None, Lane::Serial},
    {"request_accessibility_permissions", {}, Mode::Sync, ErrorForm::None, Lane::Serial},
    {"append_error_log", std::span<const ParamDecl>(p_append_error_log), Mode::Sync, ErrorForm::None, Lane::Serial},
    {"get_agent_settings", std::span<const ParamDecl>(p_get_agent_settings), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"set_trust_mode", std::span<const ParamDecl>(p_set_trust_mode), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"set_workspace_root", std::span<const ParamDecl>(p_set_workspace_root), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"set_command_planner", std::span<const ParamDecl>(p_set_command_planner), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"set_agent_experimental_flags", std::span<const ParamDecl>(p_set_agent_experimental_flags), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"issue_hitl_approval_token", std::span<const ParamDecl>(p_issue_hitl_approval_token), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"issue_path_gate_token", std::span<const ParamDecl>(p_issue_path_gate_token), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"check_command_safety", std::span<const ParamDecl>(p_check_command_safety), Mode::Sync, ErrorForm::None, Lane::Serial},
    {"execute_elevated_command", std::span<const ParamDecl>(p_execute_elevated_command), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"shell_session_run", std::span<const ParamDecl>(p_shell_session_run), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"shell_session_status", std::span<const ParamDecl>(p_shell_session_status), Mode::Sync, ErrorForm::Text, Lane::Immediate},
    {"shell_session_reset", std::span<const ParamDecl>(p_shell_session_reset), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"shell_session_interrupt", std::span<const ParamDecl>(p_shell_session_interrupt), Mode::Sync, ErrorForm::Text, Lane::Immediate},
    {"validate_shell_command", std::span<const ParamDecl>(p_validate_shell_command), Mode::Sync, ErrorForm::None, Lane::Serial},
    {"agent_fs_list", std::span<const ParamDecl>(p_agent_fs_list), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"agent_fs_read", std::span<const ParamDecl>(p_agent_fs_read), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"agent_fs_write", std::span<const ParamDecl>(p_agent_fs_write), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"agent_fs_search", std::span<const ParamDecl>(p_agent_fs_search), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"append_agent_audit", std::span<const ParamDecl>(p_append_agent_audit), Mode::Sync, ErrorForm::None, Lane::Serial},
    {"agent_execute_tool", std::span<const ParamDecl>(p_agent_execute_tool), Mode::Sync, ErrorForm::AppErrorOrText, Lane::Serial},
    {"get_env_llm_config", {}, Mode::Sync, ErrorForm::None, Lane::Serial},
    {"has_llm_configured", {}, Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"get_cloud_api_config", {}, Mode::Sync, ErrorForm::None, Lane::Serial},
    {"get_cloud_api_key_source", {}, Mode::Sync, ErrorForm::None, Lane::Serial},
    {"get_effective_cloud_api_key", {}, Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"embedded_llm_status", std::span<const ParamDecl>(p_embedded_llm_status), Mode::Sync, ErrorForm::None, Lane::Serial},
    {"embedded_llm_unload", std::span<const ParamDecl>(p_embedded_llm_unload), Mode::Sync, ErrorForm::None, Lane::Serial},
    {"embedded_llm_complete", std::span<const ParamDecl>(p_embedded_llm_complete), Mode::Sync, ErrorForm::AppError, Lane::Serial},
    {"chat_completion", std::span<const ParamDecl>(p_chat_completion), Mode::Async, ErrorForm::AppError, Lane::Pool},
    {"chat_completion_turn", std::span<const ParamDecl>(p_chat_completion_turn), Mode::Async, ErrorForm::AppError, Lane::Pool},
    {"plan_shell_command", std::span<const ParamDecl>(p_plan_shell_command), Mode::Async, ErrorForm::AppError, Lane::Pool},
    {"get_chat_store", std::span<const ParamDecl>(p_get_chat_store), Mode::Sync, ErrorForm::AppError, Lane::Serial},
    {"load_chat_session", std::span<const ParamDecl>(p_load_chat_session), Mode::Sync, ErrorForm::AppError, Lane::Serial},
    {"save_chat_session", std::span<const ParamDecl>(p_save_chat_session), Mode::Sync, ErrorForm::AppError, Lane::Serial},
    {"create_chat_session", std::span<const ParamDecl>(p_create_chat_session), Mode::Sync, ErrorForm::AppError, Lane::Serial},
    {"delete_chat_session", std::span<const ParamDecl>(p_delete_chat_session), Mode::Sync, ErrorForm::AppError, Lane::Serial},
    {"set_active_chat_session", std::span<const ParamDecl>(p_set_active_chat_session), Mode::Sync, ErrorForm::AppError, Lane::Serial},
    {"get_knowledge_root", std::span<const ParamDecl>(p_get_knowledge_root), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"list_knowledge_files", std::span<const ParamDecl>(p_list_knowledge_files), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"read_knowledge_file", std::span<const ParamDecl>(p_read_knowledge_file), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"import_knowledge_files", std::span<const ParamDecl>(p_import_knowledge_files), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"delete_knowledge_file", std::span<const ParamDecl>(p_delete_knowledge_file), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"append_user_preference", std::span<const ParamDecl>(p_append_user_preference), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"get_agent_context_bundle", std::span<const ParamDecl>(p_get_agent_context_bundle), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"list_skill_packs", std::span<const ParamDecl>(p_list_skill_packs), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"install_skill_pack", std::span<const ParamDecl>(p_install_skill_pack), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"stage_chat_attachments", std::span<const ParamDecl>(p_stage_chat_attachments), Mode::Sync, ErrorForm::Text, Lane::Serial},
    {"remove_staged_attachments", std::span<const ParamDecl>(p_remove_staged_attachments), Mode::Sync, ErrorForm::None, Lane::Serial},
    {"format_attachments_for_prompt", std::span<const ParamDecl>(p_format_attachments_for_prompt), Mode::Sync, ErrorForm::Text, Lane::Serial},
};
}  // namespace

// Returns a view over the static array, which stays valid for the whole program; rows keep the
// order written above.
std::span<const CommandDecl> command_table() { return kCommands; }

}  // namespace tarnel
