// Menu selections, the exit rule, the menus' tables and the platform labels.
#include <gtest/gtest.h>

#include "app/headless.hpp"
#include "desktop_shell/fake_window.hpp"
#include "support/support.hpp"

using namespace tarnel;
using tarnel::testing::FakeControl;
using tarnel::testing::FakeWindow;

namespace {

// Puts the recording window and control into a headless app, so menu handlers run against them.
struct MenuHarness {
  HeadlessApp h;
  std::shared_ptr<FakeWindow> win = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  MenuHarness() {
    h.app.provide<WindowOps>(win);
    h.app.provide<AppControl>(control);
  }
  AppTrayState& tray() { return *h.states.get<AppTrayState>(); }
  // What one selection did: the window's operations, the events and the
  // program-level actions, in one line.
  std::string select(std::string_view id) {
    // Clears all three records first, so the line describes this selection alone.
    win->calls.clear();
    control->calls.clear();
    h.sink.clear();
    on_menu_event(h.app, tray(), id);
    // Only the last window operation counts. For a show that is "focus", after the mode's
    // sequence; "-" means no window call was made.
    std::string out = win->calls.empty() ? "-" : win->calls.back();
    for (const auto& e : h.sink.events())
      if (e.name != "window-mode-changed" && e.name != "window-fit-requested") out += " | " + e.name + " " + e.payload;
    for (const auto& c : control->calls) out += " | " + c;
    return out;
  }
};

}  // namespace

TEST(MenuEvents, EachIdDoesItsOneAction) {
  MenuHarness m;
  record_tray_point(m.tray(), 700, 5);  // panel and floating open under it
  struct Case {
    const char* id;
    const char* result;
  };
  // The last four ids show that matching is exact and case-sensitive: unknown ids do nothing at
  // all.
  const Case cases[] = {
      {"show", "focus"},
      {"show_overlay", "focus"},
      {"mode_panel", "focus"},
      {"mode_floating", "focus"},
      {"mode_windowed", "focus"},
      {"mode_fullscreen", "focus"},
      {"hide_to_tray", "hide"},
      {"settings", "focus | menu-open-settings null"},
      {"open_settings", "focus | menu-open-settings null"},
      {"open_knowledge", "- | menu-open-knowledge null"},
      {"new_chat", "- | menu-new-chat null"},
      {"about", "- | menu-show-about null"},
      {"cycle_theme", "- | menu-cycle-theme null"},
      {"visit_website", "- | open https://tarnelstudio.com"},
      {"visit_website_help", "- | open https://tarnelstudio.com"},
      {"Show", "-"},
      {"QUIT", "-"},
      {"", "-"},
      {"undo", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.select(c.id), c.result) << c.id;
}

TEST(MenuEvents, PlacesFollowTheModesAnchorRule) {
  MenuHarness m;
  // Before any tray event: the panel goes to the screen edge.
  m.select("show");
  // Index 6 is the seventh step of the panel sequence, after decorations, resizable, on_top, min,
  // max and size. With the default 1920x1080 monitor and a 600-wide window, the edge placement
  // lands at x 1308.
  EXPECT_EQ(m.win->calls[6], "move 1308,8");
  record_tray_point(m.tray(), 700, 5);
  m.select("show");
  // The window is now centred on the tray point: 411 + 300 = 711 is the point's centre, and 31
  // lies just below it.
  EXPECT_EQ(m.win->calls[6], "move 411,31");
  m.select("mode_floating");
  EXPECT_EQ(m.win->calls[6], "move 70,31");  // 711 - 641.5 = 69.5, halves away from zero
  // Windowed and fullscreen never use the tray point.
  m.select("mode_windowed");
  EXPECT_EQ(m.win->calls[6], "center");
  m.select("mode_fullscreen");
  // Fullscreen first drops on_top and the maximum size. The show and focus of the menu action then
  // follow its five steps.
  EXPECT_EQ(m.win->log(), "on_top false; max none; decorations true; resizable true; fullscreen true; show; focus");
  // Toggle uses it too.
  m.win->visible = false;
  // toggle_overlay reads the visibility: a hidden window is shown and a visible one hidden, so two
  // selections return to the start.
  m.select("toggle_overlay");
  EXPECT_TRUE(m.win->visible);
  m.select("toggle_overlay");
  EXPECT_FALSE(m.win->visible);
}

TEST(Lifecycle, QuitSetsTheFlagThenExitsWithZero) {
  MenuHarness m;
  // Quit touches no window; it marks the lifecycle state, then asks the control to exit with 0.
  EXPECT_EQ(m.select("quit"), "- | exit 0");
  EXPECT_TRUE(m.h.states.get<AppLifecycleState>()->get_quitting());
}

TEST(Lifecycle, ExitRequestsPassOnlyAfterQuitOrForTheRestart) {
  MenuHarness m;
  m.win->visible = true;
  // Before quit, an exit request with code 0 or with none is refused, and the window is hidden
  // instead, once per request.
  EXPECT_FALSE(on_exit_requested(m.h.app, 0));
  EXPECT_FALSE(on_exit_requested(m.h.app, std::nullopt));
  EXPECT_EQ(m.win->log(), "hide; hide");
  m.win->calls.clear();
  // The restart code passes without the quitting flag, but the window is still hidden first.
  EXPECT_TRUE(on_exit_requested(m.h.app, kRestartExitCode));
  EXPECT_EQ(m.win->log(), "hide");  // hidden for the restart as well
  m.win->calls.clear();
  m.h.states.get<AppLifecycleState>()->set_quitting();
  // Once quitting is set, the request passes and the window is left alone.
  EXPECT_TRUE(on_exit_requested(m.h.app, 0));
  EXPECT_TRUE(m.win->calls.empty());
}

TEST(Menus, TheMenuBar) {
  std::string text;
  for (const auto& sub : app_menu_spec()) {
    text += sub.label + ":";
    for (const auto& e : sub.entries) {
      switch (e.kind) {
        // Items print as id=label, with the accelerator in brackets. Every kind other than item,
        // separator and about prints as (edit), so the Edit row only counts those entries.
        case MenuEntryKind::Item: text += " " + e.id + "=" + e.label + (e.accelerator.empty() ? "" : "[" + e.accelerator + "]"); break;
        case MenuEntryKind::Separator: text += " |"; break;
        case MenuEntryKind::About: text += " (about " + e.label + ")"; break;
        default: text += " (edit)"; break;
      }
    }
    text += "\n";
  }
  EXPECT_EQ(text,
            "Tarnel: (about About Tarnel) visit_website=Visit tarnelstudio.com | quit=Quit Tarnel[CmdOrCtrl+Q]\n"
            "File: new_chat=New Chat[CmdOrCtrl+N] | show_overlay=Show Tarnel[CmdOrCtrl+Shift+Space] "
            "hide_to_tray=Hide to System Tray[CmdOrCtrl+W] | open_knowledge=Knowledge & Skills\u2026 "
            "open_settings=Settings\u2026[CmdOrCtrl+,]\n"
            "Edit: (edit) (edit) | (edit) (edit) (edit) | (edit)\n"
            "View: mode_panel=System Tray Panel mode_floating=Pop Out (Floating) mode_windowed=Windowed "
            "mode_fullscreen=Fullscreen | toggle_overlay=Toggle Visibility | cycle_theme=Cycle Theme\n"
            "Window: hide_to_tray=Hide to System Tray[CmdOrCtrl+W] | (edit)\n"
            "Help: visit_website_help=Visit tarnelstudio.com (about About Tarnel)\n");
  // The about data's name, version and credits text are checked byte for byte, emoji included.
  AboutMetadata about = about_metadata();
  EXPECT_EQ(about.name, "Tarnel");
  EXPECT_EQ(about.version, "0.1.0");
  EXPECT_EQ(about.credits, "https://tarnelstudio.com\n\n\U0001F999 Local llama models \u00B7 \U0001F344 Desktop assistant");
}

TEST(PlatformInfo, TwelveKeysInOrderWithTheSessionType) {
  {
    // The answer must list twelve keys in this order, with the session type taken from
    // XDG_SESSION_TYPE.
    tarnel::testing::ScopedEnv env("XDG_SESSION_TYPE", "x11");
    HeadlessApp h;
    auto r = h.call("get_platform_info");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text,
              "{\"os\":\"linux\",\"trayRegionLabel\":\"System tray\",\"panelModeMenuLabel\":\"System Tray Panel\","
              "\"hideToTrayLabel\":\"Hide to System Tray\","
              "\"trayTooltip\":\"Tarnel \u2014 click to open from the system tray\",\"usesOverlayTitlebar\":false,"
              "\"hideInAppTitlebarWhenWindowed\":true,\"supportsActiveWindowContext\":true,"
              "\"supportsClipboardContext\":true,\"supportsAccessibilitySettings\":false,"
              "\"linuxSessionType\":\"x11\",\"trayLeftClickOpensMenu\":true}");
  }
  // An unset variable and an empty one both give null for the session type.
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("")}) {
    tarnel::testing::ScopedEnv env("XDG_SESSION_TYPE", v);
    EXPECT_EQ(platform_labels().to_json()["linuxSessionType"], nullptr);
  }
  // The same command, run through the tool entry point, must exit 0 and still report linux.
  auto invoked = tarnel::testing::invoke_tool("get_platform_info");
  EXPECT_EQ(invoked.exit_code, 0);
  EXPECT_NE(invoked.out.find("\"os\":\"linux\""), std::string::npos);
}

TEST(Menus, TheTrayMenu) {
  std::string text;
  for (const auto& e : tray_menu_spec())
    text += e.kind == MenuEntryKind::Separator ? std::string("|") : e.id + "=" + e.label + (e.accelerator.empty() ? ";" : "!");
  EXPECT_EQ(text,
            "show=\U0001F999 Show System tray;mode_floating=Pop Out Window;settings=\U0001F344 Settings;|"
            "visit_website=Visit tarnelstudio.com;about=About Tarnel;|quit=Quit Tarnel;");
}
