#pragma once
// The menus' words and actions: the menu bar and tray menu as data (ids,
// labels, accelerators), the one handler of every menu selection, the quitting
// flag and its exit rule, and the platform labels the page reads.
//
// Portable: the windowed program builds the real menus from these tables and
// provides AppControl (opening the maker's page, ending the program) and
// WindowOps (window_manager.hpp) as host services.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/window_manager.hpp"

namespace tarnel {

// The maker's web page and the site name the "Visit" items show.
inline constexpr std::string_view kMakerWebsite = "https://tarnelstudio.com";
inline constexpr std::string_view kMakerSiteName = "tarnelstudio.com";

// The exit code of the restart that follows an installed update.
inline constexpr int kRestartExitCode = 2147483647;

struct AppLifecycleState {
  static constexpr StateKind kKind = StateKind::Lifecycle;
  std::mutex mu;
  bool quitting = false;
  bool get_quitting();
  void set_quitting();
};

// What menu actions need of the windowed program besides the window
// (host service; callable from any thread).
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Opens a web address with the system's default handler; failures ignored.
  virtual void open_url(const std::string& url) = 0;
  // Asks the program to end with this code (an exit request).
  virtual void exit(int code) = 0;
};

// An exit request: goes ahead when the user chose Quit or when it is the
// restart after an update; otherwise it is refused. The window is hidden
// whenever the quitting flag is not set. True: the exit goes ahead.
bool on_exit_requested(AppHandle& app, std::optional<int> code);

// Sets the quitting flag and asks to exit with code 0.
void quit_app(AppHandle& app);

// One menu selection (menu bar or tray), by the item's id.
void on_menu_event(AppHandle& app, AppTrayState& tray, std::string_view id);

// ---- menus as data

enum class MenuEntryKind { Item, Separator, About, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string id;           // items only
  std::string label;        // items and About
  std::string accelerator;  // "CmdOrCtrl+Q"; empty for none
};

struct Submenu {
  std::string label;
  std::vector<MenuEntry> entries;
};

struct AboutMetadata {
  std::string name = "Tarnel";
  std::string version = "0.1.0";
  std::string credits;
};
AboutMetadata about_metadata();

std::vector<Submenu> app_menu_spec();
std::vector<MenuEntry> tray_menu_spec();

// ---- platform labels

struct PlatformInfo {
  std::string os;
  std::string tray_region_label;
  std::string panel_mode_menu_label;
  std::string hide_to_tray_label;
  std::string tray_tooltip;
  bool uses_overlay_titlebar = false;
  bool hide_in_app_titlebar_when_windowed = true;
  bool supports_active_window_context = true;
  bool supports_clipboard_context = true;
  bool supports_accessibility_settings = false;
  std::optional<std::string> linux_session_type;
  bool tray_left_click_opens_menu = false;

  OJson to_json() const;  // the twelve keys in their fixed order
};
PlatformInfo platform_labels();

}  // namespace tarnel
