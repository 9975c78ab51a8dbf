/*
 * Decides which built-in operations the page may call and which addresses the opener may open,
 * both through wildcard_match. operation_granted first requires the window label to match
 * kMainWindowLabel, then looks the full name up in kGranted by exact comparison. opener_allows
 * tries each kOpenerScope pattern in turn. The two refusal builders only format the message a
 * caller returns when a check fails.
 */
#include "host/access.hpp"

#include <array>

namespace tarnel::host {

namespace {

// Full names as the page sends them, module and operation joined by '|'; matching is exact and
// case-sensitive, so any operation not spelled here verbatim is refused.
constexpr std::array<std::string_view, 105> kGranted = {
    // app
    "plugin:app|version", "plugin:app|name", "plugin:app|shell_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    // event
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
    // window: queries, then the five operations
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
    "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "plugin:window|minimize",
    "plugin:window|toggle_maximize", "plugin:window|hide",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // image
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba",
    "plugin:image|size",
    // path
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // dialog
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // opener
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // updater
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
    "plugin:updater|download_and_install",
};

constexpr std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // star holds the position of the last '*' seen and mark the text position where its run began;
  // while star is npos, any mismatch ends the match.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Backtrack: let the last '*' swallow one more character and retry the pattern from just
      // after it. For pattern "*b" and text "aab" the star grows over "a", then "aa", before 'b'
      // matches the final character.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Reached once the text is used up and trailing stars are skipped, since they match an empty
  // run: "a*" matches "a", and an empty pattern matches only empty text.
  return p == pattern.size();
}

std::span<const std::string_view> granted_operations() { return kGranted; }

bool operation_granted(std::string_view full_name, std::string_view window_label) {
  // kMainWindowLabel holds no '*', so this is an exact comparison: only the window labelled "main"
  // gets any operation.
  if (!wildcard_match(kMainWindowLabel, window_label)) return false;
  // Linear scan, so the order of kGranted does not matter.
  for (auto g : kGranted)
    if (g == full_name) return true;
  return false;
}

std::string acl_refusal(std::string_view full_name) {
  return "Command " + std::string(full_name) + " not allowed by ACL";
}

bool opener_allows(std::string_view url) {
  for (auto pattern : kOpenerScope)
    if (wildcard_match(pattern, url)) return true;
  return false;
}

std::string opener_refusal(std::string_view url) { return "Not allowed to open url " + std::string(url); }

}  // namespace tarnel::host
