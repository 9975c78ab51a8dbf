/*
 * Drives window "main" through four modes. Pure functions turn a mode, a monitor rectangle and a
 * tray point into sizes and positions. The operations then apply them through the WindowOps
 * service and record the mode and the user-resized flag in WindowRuntimeState. Page commands reach
 * the operations through on_window, which runs them on the window's thread and waits for them. The
 * tray point stored in AppTrayState decides where panel and floating windows open. Within
 * apply_window_mode the size is set before the window is placed, because placement reads the outer
 * size back; mode changes reach the page through the context's emit callback.
 */
#include "app/window_manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/main_thread.hpp"

namespace tarnel {

// An enum value outside the four cases is not matched by the switch and falls through to "panel",
// the same default parse_window_mode gives unknown text.
std::string_view window_mode_name(WindowMode m) {
  switch (m) {
    case WindowMode::Panel: return "panel";
    case WindowMode::Floating: return "floating";
    case WindowMode::Windowed: return "windowed";
    case WindowMode::Fullscreen: return "fullscreen";
  }
  return "panel";
}

// For each of the four modes, parse_window_mode(window_mode_name(m)) gives m back.
WindowMode parse_window_mode(std::string_view text) {
  if (text == "fullscreen") return WindowMode::Fullscreen;
  if (text == "floating") return WindowMode::Floating;
  if (text == "windowed") return WindowMode::Windowed;
  return WindowMode::Panel;
}

// A holder that failed cannot leave these mutexes in a half-written state:
// each guards one plain value that is only copied in or out.
std::optional<TrayAnchorRect> tray_anchor_snapshot(AppTrayState& state) {
  std::lock_guard lk(state.mu);
  return state.anchor;
}

// With the fixed 22 x 22 extent, placement centres on the point (x + 11, y + 11). The rect is
// built before the lock is taken, so only the copy runs under the mutex.
TrayAnchorRect record_tray_point(AppTrayState& state, double x, double y) {
  TrayAnchorRect r{x, y, 22.0, 22.0};
  std::lock_guard lk(state.mu);
  state.anchor = r;
  return r;
}

// Mode and user_resized each have their own mutex, so reading one never waits on the other; two
// separate calls do not form one snapshot.
WindowMode WindowRuntimeState::get_mode() {
  std::lock_guard lk(mode_mu);
  return mode;
}
void WindowRuntimeState::set_mode(WindowMode m) {
  std::lock_guard lk(mode_mu);
  mode = m;
}
bool WindowRuntimeState::get_user_resized() {
  std::lock_guard lk(resized_mu);
  return user_resized;
}
void WindowRuntimeState::set_user_resized(bool v) {
  std::lock_guard lk(resized_mu);
  user_resized = v;
}

// ------------------------------------------------------------------ computations

std::optional<WindowSize> mode_size(WindowMode m) {
  // Each size lies within kMinWindowSize and kMaxWindowSize, so the limits set just before in
  // apply_window_mode do not clip it. Only Fullscreen yields nullopt, which the non-fullscreen
  // branch of apply_window_mode relies on when it dereferences the result.
  switch (m) {
    case WindowMode::Panel: return WindowSize{600, 920};
    case WindowMode::Floating:
    case WindowMode::Windowed: return WindowSize{1283, 858};
    case WindowMode::Fullscreen: return std::nullopt;
  }
  return std::nullopt;
}

bool mode_always_on_top(WindowMode m) { return m == WindowMode::Panel || m == WindowMode::Floating; }

// A point with both coordinates at or below 1.0 is rejected, such as the default 0, 0 or any point
// with both coordinates negative.
bool anchor_usable(const std::optional<TrayAnchorRect>& anchor) { return anchor && (anchor->x > 1.0 || anchor->y > 1.0); }

// The comparisons use the rounded double, and both int32 bounds are exact doubles, so values at or
// beyond them saturate. Examples: 3e9 gives 2147483647, -2.5 gives -3, and infinities also
// saturate.
std::int32_t to_coordinate(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Example: a monitor at x = 1920, 1920 wide, and a 600-wide window give x = 1920 - 600 - 12 =
// 1308, so the position is (3228, mon.y + 8). A window wider than width - 20 hits the floor of 8,
// so it starts 8 pixels in and may extend past the right edge.
WindowPosition screen_edge_position(const MonitorRect& mon, WindowSize window) {
  double x = std::max(static_cast<double>(mon.width) - window.width - 12.0, 8.0);
  return {to_coordinate(mon.x + x), to_coordinate(mon.y + 8.0)};
}

WindowPosition tray_point_position(const MonitorRect& mon, WindowSize window, const TrayAnchorRect& anchor) {
  double left = mon.x, top = mon.y;
  double right = left + mon.width, bottom = top + mon.height;
  double w = window.width, h = window.height;
  // Example: a monitor (0, 0, 1920, 1080), a 600 x 920 window and an anchor (1800, 0, 22, 22) give
  // centre = 1800 + 11 - 300 = 1511.
  double centre = anchor.x + anchor.width * 0.5 - w * 0.5;
  // The centre is clamped into [left + 8, right - w - 8]. In the example, min(1312, 1511) gives x
  // = 1312. When w exceeds width - 16 the min wins and x can fall left of the monitor, which the
  // next line undoes.
  double x = std::min(right - w - 8.0, std::max(centre, left + 8.0));
  x = std::max(x, left);  // a window wider than the monitor starts at its left edge
  double below = anchor.y + anchor.height + 4.0;
  double above = anchor.y - h - 4.0;
  double y;
  // In the example, below = 26 and 26 + 920 <= 1080, so y = 26. With the anchor at y = 1058, below
  // + h = 1084 + 920 passes 1080, so y = above = 1058 - 920 - 4 = 134. When neither fits, the
  // window is aligned to the bottom edge, or to the top edge if it is taller than the monitor.
  if (below + h <= bottom) y = std::max(below, top);
  else if (above >= top) y = above;  // a tray at the bottom: open upwards
  else y = std::max(top, bottom - h);
  return {to_coordinate(x), to_coordinate(y)};
}

WindowPosition centered_position(const MonitorRect& mon, WindowSize window) {
  // The halves stay as doubles until to_coordinate rounds them. A window larger than the monitor
  // is pinned to the monitor's origin instead of getting a negative offset.
  double x = mon.x + (static_cast<double>(mon.width) - window.width) / 2.0;
  double y = mon.y + (static_cast<double>(mon.height) - window.height) / 2.0;
  return {to_coordinate(std::max(x, static_cast<double>(mon.x))), to_coordinate(std::max(y, static_cast<double>(mon.y)))};
}

// The 64-bit add stops content near UINT32_MAX from wrapping to a small size; such content
// saturates and then clamps to the maximum. Example: content 700 x 500 gives 716 x 544.
WindowSize fit_size(std::uint32_t content_width, std::uint32_t content_height) {
  auto add = [](std::uint32_t a, std::uint32_t b) {
    std::uint64_t s = static_cast<std::uint64_t>(a) + b;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(s, std::numeric_limits<std::uint32_t>::max()));
  };
  return {std::clamp(add(content_width, 16), kMinWindowSize.width, kMaxWindowSize.width),
          std::clamp(add(content_height, 44), kMinWindowSize.height, kMaxWindowSize.height)};
}

// ------------------------------------------------------------------ operations

namespace {

void emit_window_mode_changed(WindowContext& w, WindowMode m) {
  if (w.emit) w.emit("window-mode-changed", Json(std::string(window_mode_name(m))));
}

// The current monitor, else the primary one; failures count as absent.
std::optional<MonitorRect> window_monitor(WindowOps& ops) {
  // The Result wraps an optional. The outer test drops an error and the inner one drops a missing
  // monitor, so an error from current_monitor still falls through to primary_monitor.
  if (auto cur = ops.current_monitor(); cur && *cur) return **cur;
  if (auto pri = ops.primary_monitor(); pri && *pri) return **pri;
  return std::nullopt;
}

Status apply_size_limits(WindowOps& ops) {
  // The minimum is set first; if it fails, the maximum is left unchanged.
  if (auto s = ops.set_min_size(kMinWindowSize); !s) return s;
  return ops.set_max_size(kMaxWindowSize);
}

Status place_under_tray_point(WindowOps& ops, const TrayAnchorRect& anchor) {
  // The monitor is looked up at the anchor's centre, so a tray on a second monitor places the
  // window there. If no monitor is found at all, the window is left where it is and success is
  // returned.
  std::optional<MonitorRect> mon = ops.monitor_at(anchor.x + anchor.width * 0.5, anchor.y + anchor.height * 0.5);
  if (!mon) mon = window_monitor(ops);
  if (!mon) return {};
  auto size = ops.outer_size();
  if (!size) return err(size.error());
  return ops.set_position(tray_point_position(*mon, *size, anchor));
}

Status place_panel_window(WindowContext& w, const std::optional<TrayAnchorRect>& anchor) {
  // An unusable anchor, including no anchor, sends the panel to the top-right screen edge instead
  // of under the tray.
  if (anchor_usable(anchor)) return place_under_tray_point(*w.ops, *anchor);
  return place_at_screen_edge(w);
}

// Returns the failing Status from the enclosing function. The do-while(0) makes it one statement,
// so it works under the unbraced if/else in the Floating branch. Macros ignore namespaces, so it
// stays usable until the #undef below.
#define TARNEL_STEP(expr)          \
  do {                             \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

}  // namespace

// With no monitor known, it falls back to the platform's centring. Otherwise it reads the current
// outer size, so it must run after the size is set.
Status place_at_screen_edge(WindowContext& w) {
  WindowOps& ops = *w.ops;
  auto mon = window_monitor(ops);
  if (!mon) return ops.center();
  auto size = ops.outer_size();
  if (!size) return err(size.error());
  return ops.set_position(screen_edge_position(*mon, *size));
}

// The state is written before any window call. A failing step returns at once, leaving the stored
// mode at the new value and emitting no event. Clearing user_resized lets fit_window_to_content
// resize again without force.
Status apply_window_mode(WindowContext& w, WindowMode mode, std::optional<TrayAnchorRect> anchor) {
  if (!w.ops || !w.ops->exists()) return {};
  WindowOps& ops = *w.ops;
  w.state.set_user_resized(false);
  w.state.set_mode(mode);
  auto fs = ops.is_fullscreen();
  if (!fs) return err(fs.error());
  // Every mode starts from a non-fullscreen window; Fullscreen is entered again as the last step
  // of its branch.
  if (*fs) TARNEL_STEP(ops.set_fullscreen(false));
  if (mode == WindowMode::Fullscreen) {
    TARNEL_STEP(ops.set_always_on_top(false));
    // Only the maximum limit is removed for fullscreen; the minimum stays as last set.
    TARNEL_STEP(ops.set_max_size(std::nullopt));
    TARNEL_STEP(ops.set_decorations(true));
    TARNEL_STEP(ops.set_resizable(true));
    TARNEL_STEP(ops.set_fullscreen(true));
  } else {
    TARNEL_STEP(ops.set_decorations(true));
    TARNEL_STEP(ops.set_resizable(true));
    TARNEL_STEP(ops.set_always_on_top(mode_always_on_top(mode)));
    TARNEL_STEP(apply_size_limits(ops));
    // This branch excludes Fullscreen, the only mode without a size, so the dereference always has
    // a value.
    TARNEL_STEP(ops.set_size(*mode_size(mode)));
    if (mode == WindowMode::Panel) {
      TARNEL_STEP(place_panel_window(w, anchor));
    } else if (mode == WindowMode::Floating) {
      // Floating opens under a usable tray point and is centred otherwise.
      if (anchor_usable(anchor)) TARNEL_STEP(place_under_tray_point(ops, *anchor));
      else TARNEL_STEP(ops.center());
    } else {
      // Only Windowed is shown and focused here. Those results are ignored, so a failed show still
      // counts as success.
      TARNEL_STEP(ops.center());
      (void)ops.show();
      (void)ops.set_focus();
    }
  }
  // Reached only when every step succeeded.
  emit_window_mode_changed(w, mode);
  return {};
}

void show_main_window(WindowContext& w, std::optional<WindowMode> mode, std::optional<TrayAnchorRect> anchor) {
  if (!w.ops || !w.ops->exists()) return;
  WindowOps& ops = *w.ops;
  // Mode defaults to Panel. The Status from apply_window_mode is discarded, so the window is shown
  // and focused even when a step failed.
  WindowMode m = mode.value_or(WindowMode::Panel);
  (void)apply_window_mode(w, m, anchor);
  // Fullscreen has no mode size, so the check is skipped there; an outer_size error also skips it.
  if (auto want = mode_size(m)) {
    auto size = ops.outer_size();
    if (size && *size != *want) (void)ops.set_size(*want);
  }
  (void)ops.show();
  (void)ops.set_focus();
  // Asks the page to report its content size, which arrives back as a fit_window_to_content
  // command.
  if (w.emit) w.emit("window-fit-requested", Json(true));
}

void toggle_main_window(WindowContext& w, std::optional<TrayAnchorRect> anchor) {
  if (!w.ops || !w.ops->exists()) return;
  auto visible = w.ops->is_visible();
  // A failed visibility query counts as hidden. Showing always goes through Panel, whatever mode
  // was in effect before.
  if (visible && *visible) (void)w.ops->hide();
  else show_main_window(w, WindowMode::Panel, anchor);
}

void hide_main_window(WindowContext& w) {
  if (!w.ops || !w.ops->exists()) return;
  (void)w.ops->hide();
}

Status fit_window_to_content(WindowContext& w, std::uint32_t content_width, std::uint32_t content_height, bool force) {
  if (!w.ops || !w.ops->exists()) return {};
  WindowOps& ops = *w.ops;
  // An is_fullscreen error does not stop the fit; only a true result does.
  if (auto fs = ops.is_fullscreen(); fs && *fs) return {};
  if (w.state.get_mode() == WindowMode::Fullscreen) return {};
  // The flag is set by cmd_mark_window_user_resized and cleared by apply_window_mode.
  if (w.state.get_user_resized() && !force) return {};
  // Example: content 700 x 500 gives 716 x 544. Without force and with an outer size of 600 x 920,
  // the result becomes 716 x 920. With force it is exactly 716 x 544, so the window can shrink.
  WindowSize size = fit_size(content_width, content_height);
  if (!force) {
    // The window never shrinks here; sizes are outer sizes on both sides, so
    // repeated calls keep the window as it is.
    if (auto outer = ops.outer_size()) {
      size.width = std::max(size.width, outer->width);
      size.height = std::max(size.height, outer->height);
    }
  }
  TARNEL_STEP(ops.set_size(size));
  // The screen-edge x depends on the width, so a panel is re-placed after resizing. It goes to the
  // screen edge, not back under the tray point.
  if (w.state.get_mode() == WindowMode::Panel) TARNEL_STEP(place_at_screen_edge(w));
  return {};
}

void on_main_window_resized(WindowContext& w) {
  if (!w.ops || !w.ops->exists()) return;
  auto fs = w.ops->is_fullscreen();
  // An is_fullscreen error ends the check, as does a window that is still fullscreen.
  if (!fs || *fs) return;
  if (w.state.get_mode() != WindowMode::Fullscreen) return;
  w.state.set_mode(WindowMode::Floating);
  emit_window_mode_changed(w, WindowMode::Floating);
  (void)apply_window_mode(w, WindowMode::Floating, std::nullopt);
}

std::optional<WindowContext> window_context(AppHandle& app) {
  auto* ops = app.service<WindowOps>();
  auto state = app.states().get<WindowRuntimeState>();
  if (!ops || !state) return std::nullopt;
  // emit captures app by reference, and state binds to the object the state store returned, so the
  // context must not outlive either.
  return WindowContext{ops, *state, [&app](std::string_view e, const Json& p) { app.emit(e, p); }};
}

#undef TARNEL_STEP

// ------------------------------------------------------------------ commands

namespace {

constexpr const char* kNoWindow = "main window not found";

// Runs fn with the window context on the window's thread and waits for it.
// nullopt: this program has no window (headless) or is shutting down.
template <class R, class F>
std::optional<R> on_window(AppHandle& app, F fn) {
  // This early check separates a missing service from fn not having run. out also stays nullopt
  // when window_context fails inside body.
  if (!app.service<WindowOps>() || !app.states().get<WindowRuntimeState>()) return std::nullopt;
  std::optional<R> out;
  auto body = [&] {
    auto w = window_context(app);
    if (w) out = fn(*w);
  };
  auto* main = app.service<MainThread>();
  // Without a MainThread service, or when already on the window's thread, body runs inline.
  // Otherwise run_sync waits, so the references body captures stay valid; a false result gives
  // nullopt.
  if (!main || main->on_main_thread()) body();
  else if (!main->run_sync(body)) return std::nullopt;
  return out;
}

Outcome cmd_set_window_mode(CommandCall& call) {
  // Unknown text is applied as panel but echoed back as received. For example, "Panel" applies
  // panel and returns "Panel".
  std::string mode = call.text("mode");
  bool anchor_tray = call.opt_flag("anchorTray").value_or(false);
  auto tray = call.app().states().get<AppTrayState>();
  auto st = on_window<Status>(call.app(), [&](WindowContext& w) {
    // With anchorTray the window opens at the stored tray point.
    std::optional<TrayAnchorRect> anchor;
    // The tray state is looked up outside the window's thread, but its point is copied under its
    // own mutex inside.
    if (anchor_tray && tray) anchor = tray_anchor_snapshot(*tray);
    return apply_window_mode(w, parse_window_mode(mode), anchor);
  });
  if (!st) return Outcome::error(kNoWindow);
  if (!*st) return Outcome::error(st->error());
  return Outcome::string(mode);
}

Outcome cmd_get_window_mode(CommandCall& call) {
  auto state = call.app().states().get<WindowRuntimeState>();
  if (!state) return Outcome::error(kNoWindow);
  // Reads the stored mode without going to the window's thread, under get_mode's mutex. It answers
  // whenever the state exists, even without WindowOps.
  return Outcome::string(window_mode_name(state->get_mode()));
}

Outcome cmd_fit_window_to_content(CommandCall& call) {
  std::uint32_t cw = call.u32("contentWidth"), ch = call.u32("contentHeight");
  bool force = call.opt_flag("force").value_or(false);
  // Failures map as in cmd_set_window_mode: no window gives kNoWindow, and a failed step gives its
  // error text.
  auto st = on_window<Status>(call.app(), [&](WindowContext& w) { return fit_window_to_content(w, cw, ch, force); });
  if (!st) return Outcome::error(kNoWindow);
  if (!*st) return Outcome::error(st->error());
  return Outcome::null();
}

Outcome cmd_mark_window_user_resized(CommandCall& call) {
  // Succeeds silently when the state is absent. Once set, the flag makes non-forced fits do
  // nothing until the next apply_window_mode.
  if (auto state = call.app().states().get<WindowRuntimeState>()) state->set_user_resized(true);
  return Outcome::null();
}

}  // namespace

// Both states start from default instances: Panel mode, not resized, and no tray point.
TARNEL_MANAGED_STATE(AppTrayState, std::make_shared<AppTrayState>());
TARNEL_MANAGED_STATE(WindowRuntimeState, std::make_shared<WindowRuntimeState>());
TARNEL_COMMAND("set_window_mode", cmd_set_window_mode);
TARNEL_COMMAND("get_window_mode", cmd_get_window_mode);
TARNEL_COMMAND("fit_window_to_content", cmd_fit_window_to_content);
TARNEL_COMMAND("mark_window_user_resized", cmd_mark_window_user_resized);

}  // namespace tarnel
