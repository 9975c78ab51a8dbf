/*
 * Turns menu selections and exit requests into window actions, page events and program exit. It
 * also describes the menu bar and tray menu as data and reports platform labels to the page. The
 * quitting flag in AppLifecycleState links quit_app to on_exit_requested: quit_app sets the flag
 * before asking to exit, so the exit request that follows goes ahead. Window work goes through
 * with_window, which does nothing when there is no window.
 */
#include "app/menu.hpp"

#include <cstdlib>

namespace tarnel {

// The flag only ever changes from false to true; the mutex lets menu handlers and exit requests
// read and write it from different threads.
bool AppLifecycleState::get_quitting() {
  std::lock_guard lk(mu);
  return quitting;
}

void AppLifecycleState::set_quitting() {
  std::lock_guard lk(mu);
  quitting = true;
}

namespace {

// Runs fn with the window context when the program has a window.
template <class F>
void with_window(AppHandle& app, F fn) {
  // With no window context, as in headless use, fn is never called.
  if (auto w = window_context(app)) fn(*w);
}

// Menu events carry a null payload; only the event name reaches the page.
void emit_menu_event(AppHandle& app, std::string_view event) { app.emit(event, Json()); }

}  // namespace

bool on_exit_requested(AppHandle& app, std::optional<int> code) {
  auto life = app.states().get<AppLifecycleState>();
  // Once Quit has been chosen, every exit request proceeds and the window is left alone. Otherwise
  // the window is hidden and only the restart code is allowed: no code gives false, and
  // kRestartExitCode gives true.
  if (life && life->get_quitting()) return true;
  with_window(app, [](WindowContext& w) { hide_main_window(w); });
  return code && *code == kRestartExitCode;
}

void quit_app(AppHandle& app) {
  // The flag is set before the exit is requested, so on_exit_requested accepts the resulting
  // request. Without AppControl, only the flag changes.
  if (auto life = app.states().get<AppLifecycleState>()) life->set_quitting();
  if (auto* control = app.service<AppControl>()) control->exit(0);
}

void on_menu_event(AppHandle& app, AppTrayState& tray, std::string_view id) {
  // Taken once per selection and passed to the panel and floating modes; windowed and fullscreen
  // ignore the tray position.
  auto anchor = tray_anchor_snapshot(tray);
  auto show = [&](WindowMode m, std::optional<TrayAnchorRect> a) {
    with_window(app, [&](WindowContext& w) { show_main_window(w, m, a); });
  };
  if (id == "show" || id == "show_overlay" || id == "mode_panel") {
    show(WindowMode::Panel, anchor);
  } else if (id == "mode_floating") {
    show(WindowMode::Floating, anchor);
  } else if (id == "mode_windowed") {
    show(WindowMode::Windowed, std::nullopt);
  } else if (id == "mode_fullscreen") {
    show(WindowMode::Fullscreen, std::nullopt);
  } else if (id == "toggle_overlay") {
    with_window(app, [&](WindowContext& w) { toggle_main_window(w, anchor); });
  } else if (id == "hide_to_tray") {
    with_window(app, [](WindowContext& w) { hide_main_window(w); });
  } else if (id == "settings" || id == "open_settings") {
    // A fresh snapshot is taken here, and the window is shown in panel mode before the page is
    // told to open its settings.
    show(WindowMode::Panel, tray_anchor_snapshot(tray));
    emit_menu_event(app, "menu-open-settings");
  } else if (id == "open_knowledge") {
    emit_menu_event(app, "menu-open-knowledge");
  } else if (id == "new_chat") {
    emit_menu_event(app, "menu-new-chat");
  } else if (id == "about") {
    emit_menu_event(app, "menu-show-about");
  } else if (id == "cycle_theme") {
    emit_menu_event(app, "menu-cycle-theme");
  } else if (id == "visit_website" || id == "visit_website_help") {
    // Both visit ids open the maker's page; nothing happens when AppControl is not provided.
    if (auto* control = app.service<AppControl>()) control->open_url(std::string(kMakerWebsite));
  } else if (id == "quit") {
    // Ids not listed above are ignored.
    quit_app(app);
  }
}

// ------------------------------------------------------------------ menus

AboutMetadata about_metadata() {
  AboutMetadata m;
  // Only the credits are filled in; name and version keep the struct's defaults.
  m.credits = std::string(kMakerWebsite) + "\n\n\U0001F999 Local llama models \u00B7 \U0001F344 Desktop assistant";
  return m;
}

// Each item id here must be one that on_menu_event handles. hide_to_tray appears under both File
// and Window with the same accelerator, and About appears in both the first menu and Help.
// Standard edit entries carry only their kind.
std::vector<Submenu> app_menu_spec() {
  using K = MenuEntryKind;
  auto item = [](const char* id, std::string label, const char* accel = "") {
    return MenuEntry{K::Item, id, std::move(label), accel};
  };
  MenuEntry sep{K::Separator};
  std::string visit = "Visit " + std::string(kMakerSiteName);
  MenuEntry about{K::About, "", "About Tarnel"};
  return {
      {"Tarnel", {about, item("visit_website", visit), sep, item("quit", "Quit Tarnel", "CmdOrCtrl+Q")}},
      {"File",
       {item("new_chat", "New Chat", "CmdOrCtrl+N"), sep, item("show_overlay", "Show Tarnel", "CmdOrCtrl+Shift+Space"),
        item("hide_to_tray", "Hide to System Tray", "CmdOrCtrl+W"), sep,
        item("open_knowledge", "Knowledge & Skills\u2026"), item("open_settings", "Settings\u2026", "CmdOrCtrl+,")}},
      {"Edit",
       {{K::Undo}, {K::Redo}, sep, {K::Cut}, {K::Copy}, {K::Paste}, sep, {K::SelectAll}}},
      {"View",
       {item("mode_panel", "System Tray Panel"), item("mode_floating", "Pop Out (Floating)"),
        item("mode_windowed", "Windowed"), item("mode_fullscreen", "Fullscreen"), sep,
        item("toggle_overlay", "Toggle Visibility"), sep, item("cycle_theme", "Cycle Theme")}},
      {"Window", {item("hide_to_tray", "Hide to System Tray", "CmdOrCtrl+W"), sep, {K::Minimize}}},
      {"Help", {item("visit_website_help", visit), about}},
  };
}

std::vector<MenuEntry> tray_menu_spec() {
  using K = MenuEntryKind;
  // The first tray item's label comes from platform_labels, so it names the tray region the same
  // way the page does.
  PlatformInfo labels = platform_labels();
  MenuEntry sep{K::Separator};
  return {
      {K::Item, "show", "\U0001F999 Show " + labels.tray_region_label},
      {K::Item, "mode_floating", "Pop Out Window"},
      {K::Item, "settings", "\U0001F344 Settings"},
      sep,
      {K::Item, "visit_website", "Visit " + std::string(kMakerSiteName)},
      {K::Item, "about", "About Tarnel"},
      sep,
      {K::Item, "quit", "Quit Tarnel"},
  };
}

// ------------------------------------------------------------------ platform labels

OJson PlatformInfo::to_json() const {
  OJson o = OJson::object();
  o["os"] = os;
  o["trayRegionLabel"] = tray_region_label;
  o["panelModeMenuLabel"] = panel_mode_menu_label;
  o["hideToTrayLabel"] = hide_to_tray_label;
  o["trayTooltip"] = tray_tooltip;
  o["usesOverlayTitlebar"] = uses_overlay_titlebar;
  o["hideInAppTitlebarWhenWindowed"] = hide_in_app_titlebar_when_windowed;
  o["supportsActiveWindowContext"] = supports_active_window_context;
  o["supportsClipboardContext"] = supports_clipboard_context;
  o["supportsAccessibilitySettings"] = supports_accessibility_settings;
  // An unset session type is written as JSON null instead of being left out, so all twelve keys
  // are present.
  o["linuxSessionType"] = linux_session_type ? OJson(*linux_session_type) : OJson();
  o["trayLeftClickOpensMenu"] = tray_left_click_opens_menu;
  return o;
}

PlatformInfo platform_labels() {
  PlatformInfo p;
  p.os = "linux";
  p.tray_region_label = "System tray";
  p.panel_mode_menu_label = "System Tray Panel";
  p.hide_to_tray_label = "Hide to System Tray";
  p.tray_tooltip = "Tarnel \u2014 click to open from the system tray";
  // The session type is recorded only when XDG_SESSION_TYPE is set and non-empty; the other fields
  // keep their defaults, except the left-click flag set below.
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && *session) p.linux_session_type = std::string(session);
  // The tray icon's host opens the menu on a left click.
  p.tray_left_click_opens_menu = true;
  return p;
}

namespace {

// Computed again on each call, so it reflects the environment at call time.
Outcome cmd_get_platform_info(CommandCall&) { return Outcome::json(platform_labels().to_json()); }

}  // namespace

TARNEL_MANAGED_STATE(AppLifecycleState, std::make_shared<AppLifecycleState>());
TARNEL_COMMAND("get_platform_info", cmd_get_platform_info);

}  // namespace tarnel
