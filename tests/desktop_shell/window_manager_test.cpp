// The window manager against a recording window: each mode's operations,
// failures part-way, placement, fit to content, toggling, leaving fullscreen,
// and the page's commands through the real dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/headless.hpp"
#include "desktop_shell/fake_window.hpp"

using namespace tarnel;
using tarnel::testing::FakeWindow;

namespace {

// Wires a recording window, the mode state and the page events into one context. Each event is
// stored as its name plus its compact JSON payload.
struct Harness {
  FakeWindow win;
  WindowRuntimeState state;
  std::vector<std::string> events;
  WindowContext ctx{&win, state, [this](std::string_view e, const Json& p) {
                      events.push_back(std::string(e) + " " + json::dump_compact(p));
                    }};
};

std::string events_text(const std::vector<std::string>& ev) {
  std::string out;
  for (const auto& e : ev) out += (out.empty() ? "" : "; ") + e;
  return out;
}

}  // namespace

TEST(WindowModes, EachModeRunsItsSequenceAndTellsThePage) {
  struct Case {
    WindowMode mode;
    std::optional<TrayAnchorRect> anchor;
    std::string calls;
  };
  const std::string common = "decorations true; resizable true; ";
  // The panel at the screen edge sits at 1920 - 600 - 12 = 1308 across and 8 from the top. With
  // the tray point (1500, 10, 22, 22) it goes to 1500 + 11 - 300 = 1211 across and 10 + 22 + 4 =
  // 36 down. Floating with (1.5, 0) gives 12.5 - 641.5, which is below the 8-pixel left margin, so
  // x is 8, and y is 0 + 22 + 4 = 26.
  const Case cases[] = {
      {WindowMode::Panel, std::nullopt,
       common + "on_top true; min 520x420; max 1600x1200; size 600x920; move 1308,8"},
      {WindowMode::Panel, TrayAnchorRect{1500, 10, 22, 22},
       common + "on_top true; min 520x420; max 1600x1200; size 600x920; move 1211,36"},
      {WindowMode::Floating, std::nullopt,
       common + "on_top true; min 520x420; max 1600x1200; size 1283x858; center"},
      {WindowMode::Floating, TrayAnchorRect{1.0, 1.0, 22, 22},  // not usable: centred
       common + "on_top true; min 520x420; max 1600x1200; size 1283x858; center"},
      {WindowMode::Floating, TrayAnchorRect{1.5, 0, 22, 22},  // usable
       common + "on_top true; min 520x420; max 1600x1200; size 1283x858; move 8,26"},
      {WindowMode::Windowed, TrayAnchorRect{1500, 10, 22, 22},
       common + "on_top false; min 520x420; max 1600x1200; size 1283x858; center; show; focus"},
      {WindowMode::Fullscreen, std::nullopt, "on_top false; max none; decorations true; resizable true; fullscreen true"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The panel's place depends on the size asked for: the fake takes it at once.
    ASSERT_TRUE(apply_window_mode(h.ctx, c.mode, c.anchor)) << window_mode_name(c.mode);
    // Fullscreen skips the size limits and the placement. Every other mode sets decorations and
    // resizability first.
    EXPECT_EQ(h.win.log(), c.calls) << window_mode_name(c.mode);
    EXPECT_EQ(h.state.get_mode(), c.mode);
    // Exactly one event is sent per successful mode change, carrying the mode's name.
    EXPECT_EQ(events_text(h.events), fmt::format("window-mode-changed \"{}\"", window_mode_name(c.mode)));
  }
}

TEST(WindowModes, LeavesFullscreenFirstAndClearsTheResizedFlag) {
  Harness h;
  h.win.fullscreen = true;
  h.state.set_user_resized(true);
  ASSERT_TRUE(apply_window_mode(h.ctx, WindowMode::Floating, std::nullopt));
  // A window that is still fullscreen is taken out of it before any other step.
  EXPECT_EQ(h.win.calls.front(), "fullscreen false");
  EXPECT_FALSE(h.state.get_user_resized());
}

TEST(WindowModes, AFailingStepStopsTheSequenceButTheModeIsStored) {
  Harness h;
  h.win.failing["size"] = "resize refused";
  h.state.set_user_resized(true);
  auto st = apply_window_mode(h.ctx, WindowMode::Windowed, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "resize refused");
  // The sequence stops right after the refused size, so no placement is attempted.
  EXPECT_EQ(h.win.log(), "decorations true; resizable true; on_top false; min 520x420; max 1600x1200; size 1283x858");
  // The mode is stored and the resize flag cleared even though a step failed; only the event is
  // withheld.
  EXPECT_EQ(h.state.get_mode(), WindowMode::Windowed);
  EXPECT_FALSE(h.state.get_user_resized());
  EXPECT_TRUE(h.events.empty());

  Harness q;
  q.win.failing["is_fullscreen"] = "no answer";
  // A failing fullscreen query aborts before any setter runs, so nothing is logged.
  EXPECT_FALSE(apply_window_mode(q.ctx, WindowMode::Panel, std::nullopt));
  EXPECT_TRUE(q.win.calls.empty());
}

TEST(WindowModes, WithoutTheWindowNothingHappens) {
  Harness h;
  h.win.present = false;
  // With no window, every call succeeds as a no-op and the mode keeps its default, Panel.
  EXPECT_TRUE(apply_window_mode(h.ctx, WindowMode::Fullscreen, std::nullopt));
  show_main_window(h.ctx, WindowMode::Panel, std::nullopt);
  toggle_main_window(h.ctx, std::nullopt);
  hide_main_window(h.ctx);
  EXPECT_TRUE(fit_window_to_content(h.ctx, 10, 10, true));
  EXPECT_TRUE(h.win.calls.empty());
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(h.state.get_mode(), WindowMode::Panel);
}

TEST(Placement, ScreenEdgeCountsTheMonitorsOrigin) {
  EXPECT_EQ(screen_edge_position({0, 0, 1920, 1080}, {600, 920}), (WindowPosition{1308, 8}));
  EXPECT_EQ(screen_edge_position({1920, 0, 1280, 1024}, {600, 920}), (WindowPosition{2588, 8}));
  // The same offsets hold on any monitor: -1280 + 1280 - 600 - 12 = -612, and 200 + 8 = 208.
  EXPECT_EQ(screen_edge_position({-1280, 200, 1280, 1024}, {600, 920}), (WindowPosition{-612, 208}));
  // Wider than the monitor: 8 from its left edge, never a wrapped value.
  EXPECT_EQ(screen_edge_position({0, 0, 500, 400}, {600, 920}), (WindowPosition{8, 8}));
}

TEST(Placement, UnderTheTrayPointStaysOnItsMonitor) {
  struct Case {
    MonitorRect mon;
    WindowSize win;
    TrayAnchorRect anchor;
    WindowPosition want;
  };
  // Two traces. On the second monitor the window centres at 2511 - 300 = 2211; below the point,
  // 1326 + 920 passes the monitor's bottom at 1324, so it opens upwards at 1300 - 4 - 920 = 376.
  // On the narrow monitor, 311 - 300 = 11 is raised to its left edge, 100.
  const Case cases[] = {
      // A top tray: centred under the point, 4 pixels below it.
      {{0, 0, 1920, 1080}, {600, 920}, {700, 5, 22, 22}, {411, 31}},
      // Near the right edge: the right bound wins (1920 - 600 - 8).
      {{0, 0, 1920, 1080}, {600, 920}, {1900, 5, 22, 22}, {1312, 31}},
      // Near the left edge: at least 8 from it.
      {{0, 0, 1920, 1080}, {600, 920}, {2, 5, 22, 22}, {8, 31}},
      // A bottom tray: the window opens upwards, 4 pixels above the point.
      {{0, 0, 1920, 1080}, {600, 920}, {1800, 1050, 22, 22}, {1312, 126}},
      // Too tall either way: kept on the monitor, its bottom on the monitor's bottom.
      {{0, 0, 1920, 700}, {600, 920}, {1800, 300, 22, 22}, {1312, 0}},
      // A second monitor to the right and lower: its origin counts.
      {{1920, 300, 1280, 1024}, {600, 920}, {2500, 1300, 22, 22}, {2211, 376}},
      // A monitor narrower than the window: the window starts at its left edge.
      {{100, 0, 500, 2000}, {600, 920}, {300, 5, 22, 22}, {100, 31}},
  };
  for (const auto& c : cases) {
    // The anchor is printed with a failure to tell the cases apart.
    EXPECT_EQ(tray_point_position(c.mon, c.win, c.anchor), c.want) << c.anchor.x << "," << c.anchor.y;
  }
}

TEST(Placement, AnchorsAndCoordinates) {
  EXPECT_FALSE(anchor_usable(std::nullopt));
  // (1, 1) is refused, while a coordinate past 1 on either axis is accepted.
  EXPECT_FALSE(anchor_usable(TrayAnchorRect{1.0, 1.0}));
  EXPECT_TRUE(anchor_usable(TrayAnchorRect{1.5, 0}));
  EXPECT_TRUE(anchor_usable(TrayAnchorRect{0, 1.01}));
  // Rounding is half away from zero, NaN becomes 0, and out-of-range values saturate at the int32
  // limits.
  EXPECT_EQ(to_coordinate(2.5), 3);
  EXPECT_EQ(to_coordinate(-2.5), -3);
  EXPECT_EQ(to_coordinate(std::nan("")), 0);
  EXPECT_EQ(to_coordinate(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_coordinate(-1e12), std::numeric_limits<std::int32_t>::min());
  // (1920 - 1283) / 2 = 318.5 rounds to 319, and (1200 - 858) / 2 = 171.
  EXPECT_EQ(centered_position({0, 0, 1920, 1200}, {1283, 858}), (WindowPosition{319, 171}));
}

TEST(Placement, TheTrayPointsMonitorIsChosenBeforeTheWindows) {
  Harness h;
  h.win.monitors = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  // The point at x 3800 lies on the second monitor, so its bounds apply. 3811 - 300 = 3511 is
  // capped at 3840 - 600 - 8 = 3232. Going down, 1060 + 26 + 920 overflows, so the window opens
  // upwards to 1060 - 4 - 920 = 136.
  ASSERT_TRUE(apply_window_mode(h.ctx, WindowMode::Panel, TrayAnchorRect{3800, 1060, 22, 22}));
  EXPECT_EQ(h.win.calls.back(), "move 3232,136");
  // No monitor at all: the edge placement centres, the tray placement leaves the window.
  Harness n;
  n.win.current.reset();
  n.win.primary.reset();
  n.win.monitors.clear();
  ASSERT_TRUE(apply_window_mode(n.ctx, WindowMode::Panel, std::nullopt));
  EXPECT_EQ(n.win.calls.back(), "center");
  n.win.calls.clear();
  ASSERT_TRUE(apply_window_mode(n.ctx, WindowMode::Floating, TrayAnchorRect{50, 50}));
  // With no monitor the tray placement issues no move, so the size step is the last one.
  EXPECT_EQ(n.win.calls.back(), "size 1283x858");
}

TEST(FitToContent, SizesAndLimits) {
  struct Case {
    std::uint32_t w, h;
    bool force;
    WindowSize before, after;
  };
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  // Content sizes gain 16 across and 44 down, so 700x500 asks for 716x544. Without force the
  // height stays at 920 because the window never shrinks. Sizes are clamped to 520x420 through
  // 1600x1200, except that an already larger window keeps its size without force.
  const Case cases[] = {
      {0, 0, false, {600, 920}, {600, 920}},  // never shrinks without force
      {0, 0, true, {600, 920}, {520, 420}},
      {5000, 5000, false, {600, 920}, {1600, 1200}},
      {big, big, true, {600, 920}, {1600, 1200}},  // the sum saturates
      {700, 500, false, {600, 920}, {716, 920}},
      {0, 0, false, {1700, 1300}, {1700, 1300}},  // a window already larger keeps its size
  };
  for (const auto& c : cases) {
    Harness h;
    h.win.size = c.before;
    ASSERT_TRUE(fit_window_to_content(h.ctx, c.w, c.h, c.force));
    EXPECT_EQ(h.win.size, c.after) << c.w << "x" << c.h << (c.force ? " forced" : "");
  }
}

TEST(FitToContent, RepeatedCallsDoNotGrowTheWindow) {
  Harness h;
  ASSERT_TRUE(apply_window_mode(h.ctx, WindowMode::Floating, std::nullopt));
  // Each fit of 100x100 content is smaller than the floating size, so without force nothing
  // changes however often it runs.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fit_window_to_content(h.ctx, 100, 100, false));
  EXPECT_EQ(h.win.size, (WindowSize{1283, 858}));
}

TEST(FitToContent, SkippedInFullscreenAndAfterAManualResize) {
  Harness h;
  h.win.fullscreen = true;
  // Both a window that is actually fullscreen and a stored fullscreen mode skip the fit, even when
  // forced.
  ASSERT_TRUE(fit_window_to_content(h.ctx, 900, 900, true));
  h.win.fullscreen = false;
  h.state.set_mode(WindowMode::Fullscreen);
  ASSERT_TRUE(fit_window_to_content(h.ctx, 900, 900, true));
  EXPECT_TRUE(h.win.calls.empty());

  h.state.set_mode(WindowMode::Windowed);
  h.state.set_user_resized(true);
  // After a manual resize only a forced fit goes through: 900 + 16 by 900 + 44.
  ASSERT_TRUE(fit_window_to_content(h.ctx, 900, 900, false));
  EXPECT_TRUE(h.win.calls.empty());
  ASSERT_TRUE(fit_window_to_content(h.ctx, 900, 900, true));
  EXPECT_EQ(h.win.log(), "size 916x944");  // not panel: not moved
}

TEST(FitToContent, ThePanelGoesBackToTheScreenEdgeAndErrorsAreReported) {
  Harness h;
  ASSERT_TRUE(fit_window_to_content(h.ctx, 700, 1000, false));
  // In panel mode the fitted window is put back at the edge: 1920 - 716 - 12 = 1192.
  EXPECT_EQ(h.win.log(), "size 716x1044; move 1192,8");
  h.win.failing["move"] = "cannot move";
  auto st = fit_window_to_content(h.ctx, 700, 1000, false);
  ASSERT_FALSE(st);
  // The move's error is returned even though the size step already ran.
  EXPECT_EQ(st.error(), "cannot move");
}

TEST(ShowAndToggle, ShowEnforcesTheModesSizeShowsFocusesAndAsksForAFit) {
  Harness h;
  // The size step fails inside the mode's sequence: the size is enforced afterwards.
  h.win.failing["min"] = "no limits";
  h.win.size = {640, 480};
  // No mode is given, so the panel sequence runs up to the refused min step. The panel size is
  // then set anyway, and the window is shown, focused and asked to fit with force true.
  show_main_window(h.ctx, std::nullopt, std::nullopt);
  EXPECT_EQ(h.win.log(), "decorations true; resizable true; on_top true; min 520x420; size 600x920; show; focus");
  EXPECT_EQ(events_text(h.events), "window-fit-requested true");

  Harness f;
  show_main_window(f.ctx, WindowMode::Fullscreen, std::nullopt);
  // Fullscreen keeps its own steps and still gets show and focus.
  EXPECT_EQ(f.win.log(), "on_top false; max none; decorations true; resizable true; fullscreen true; show; focus");
}

TEST(ShowAndToggle, ToggleHidesAVisibleWindowAndShowsTheOtherwise) {
  Harness h;
  h.win.visible = true;
  toggle_main_window(h.ctx, TrayAnchorRect{500, 5});
  EXPECT_EQ(h.win.log(), "hide");
  h.win.calls.clear();
  toggle_main_window(h.ctx, TrayAnchorRect{500, 5});
  EXPECT_TRUE(h.win.visible);
  // calls[6] is the move step of the panel sequence.
  EXPECT_EQ(h.win.calls[6], "move 211,31");  // panel at the tray point
  h.win.calls.clear();
  h.win.failing["is_visible"] = "no answer";
  toggle_main_window(h.ctx, std::nullopt);
  // A visibility query that fails is read as hidden, so the window is shown.
  EXPECT_EQ(h.win.calls.back(), "focus");  // shown
}

TEST(LeavingFullscreen, OnlyAWindowThatLeftFullscreenWhileTheModeSaysSoBecomesFloating) {
  Harness h;
  h.state.set_mode(WindowMode::Fullscreen);
  h.win.fullscreen = true;  // still fullscreen: nothing
  // Resizing only matters when the stored mode is fullscreen but the window no longer is.
  on_main_window_resized(h.ctx);
  h.win.fullscreen = false;
  h.state.set_mode(WindowMode::Panel);  // another mode: nothing
  on_main_window_resized(h.ctx);
  EXPECT_TRUE(h.win.calls.empty());
  EXPECT_TRUE(h.events.empty());

  h.state.set_mode(WindowMode::Fullscreen);
  on_main_window_resized(h.ctx);
  // In that case the mode falls back to floating, is announced to the page, and the window is
  // centred.
  EXPECT_EQ(h.state.get_mode(), WindowMode::Floating);
  EXPECT_EQ(events_text(h.events), "window-mode-changed \"floating\"; window-mode-changed \"floating\"");
  EXPECT_EQ(h.win.calls.back(), "center");
}

// ------------------------------------------------------------------ commands

TEST(WindowCommands, WithoutAWindowServiceTheWindowCommandsAnswerAPlainError) {
  HeadlessApp h;
  // Mode changes and fits need the window service and answer with this text. Reading the mode and
  // marking a resize work without it.
  EXPECT_EQ(h.call("set_window_mode", {{"mode", "floating"}}).text, "main window not found");
  EXPECT_EQ(h.call("fit_window_to_content", {{"contentWidth", 1}, {"contentHeight", 1}}).text, "main window not found");
  auto mode = h.call("get_window_mode");
  EXPECT_TRUE(mode.ok);
  EXPECT_EQ(mode.text, "\"panel\"");
  EXPECT_EQ(h.call("mark_window_user_resized").text, "null");
}

TEST(WindowCommands, ThroughTheDispatcher) {
  HeadlessApp h;
  auto win = std::make_shared<FakeWindow>();
  h.app.provide<WindowOps>(win);

  struct Case {
    const char* given;
    const char* stored;
  };
  // The answer echoes the mode text as given. "Floating" and "" leave the stored mode at panel.
  for (auto c : {Case{"Floating", "panel"}, Case{"", "panel"}, Case{"floating", "floating"},
                 Case{"windowed", "windowed"}, Case{"fullscreen", "fullscreen"}, Case{"panel", "panel"}}) {
    auto r = h.call("set_window_mode", {{"mode", c.given}, {"anchorTray", nullptr}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, json::quote(c.given));
    EXPECT_EQ(h.call("get_window_mode").text, json::quote(c.stored));
  }
  auto events = h.sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "window-mode-changed");
  EXPECT_EQ(events.back().payload, "\"panel\"");

  // anchorTray: the stored tray point.
  record_tray_point(*h.states.get<AppTrayState>(), 700, 5);
  win->calls.clear();
  // anchorTray true uses the recorded point, giving the same 411,31 as the menu's show.
  ASSERT_TRUE(h.call("set_window_mode", {{"mode", "panel"}, {"anchorTray", true}}).ok);
  EXPECT_EQ(win->calls.back(), "move 411,31");

  // The flag set by mark_window_user_resized holds off fits until a mode change.
  ASSERT_TRUE(h.call("mark_window_user_resized").ok);
  win->calls.clear();
  ASSERT_TRUE(h.call("fit_window_to_content", {{"contentWidth", 900}, {"contentHeight", 900}}).ok);
  // The resize flag blocks this unforced fit; the mode change that follows clears it.
  EXPECT_TRUE(win->calls.empty());
  ASSERT_TRUE(h.call("set_window_mode", {{"mode", "windowed"}}).ok);
  win->calls.clear();
  ASSERT_TRUE(h.call("fit_window_to_content", {{"contentWidth", 1300}, {"contentHeight", 900}}).ok);
  // 1300 + 16 = 1316 and 900 + 44 = 944, both within the 1600x1200 limit.
  EXPECT_EQ(win->log(), "size 1316x944");

  win->failing["size"] = "resize refused";
  // A refused size fails the command, yet the mode is stored as floating, and a forced fit reports
  // the same refusal.
  EXPECT_EQ(h.call("set_window_mode", {{"mode", "floating"}}).text, "resize refused");
  EXPECT_EQ(h.call("get_window_mode").text, "\"floating\"");
  EXPECT_EQ(h.call("fit_window_to_content", {{"contentWidth", 1}, {"contentHeight", 1}, {"force", true}}).text,
            "resize refused");
}
