#pragma once
// The window manager of window "main": its four modes with their sizes,
// limits and placement, show, hide, toggle and fit to content, and the two
// managed states it reads (the tray point and the window's mode).
//
// Everything here is portable. The window itself is reached through
// WindowOps, a host service the windowed program provides
// (app.service<WindowOps>()); every operation on it runs on the window's
// thread. All sizes and positions are physical pixels; a size is the window's
// outer size (frame included), for reading and for setting alike.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "common/result.hpp"

namespace tarnel {

enum class WindowMode : std::uint8_t { Panel = 0, Floating = 1, Windowed = 2, Fullscreen = 3 };

// "panel", "floating", "windowed", "fullscreen".
std::string_view window_mode_name(WindowMode m);
// The page's text: exact, case-sensitive; anything unknown is panel.
WindowMode parse_window_mode(std::string_view text);

// Where the last tray icon event happened (screen coordinates, physical).
struct TrayAnchorRect {
  double x = 0, y = 0;
  double width = 22.0, height = 22.0;
  bool operator==(const TrayAnchorRect&) const = default;
};

struct AppTrayState {
  static constexpr StateKind kKind = StateKind::Tray;
  std::mutex mu;
  std::optional<TrayAnchorRect> anchor;
};

// A copy of the last tray point, or nothing before the first tray event.
std::optional<TrayAnchorRect> tray_anchor_snapshot(AppTrayState& state);
// Stores a tray event's point (pointer position, 22 x 22).
TrayAnchorRect record_tray_point(AppTrayState& state, double x, double y);

struct WindowRuntimeState {
  static constexpr StateKind kKind = StateKind::WindowRuntime;
  std::mutex mode_mu;
  WindowMode mode = WindowMode::Panel;
  std::mutex resized_mu;
  bool user_resized = false;

  WindowMode get_mode();
  void set_mode(WindowMode m);
  bool get_user_resized();
  void set_user_resized(bool v);
};

struct WindowSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const WindowSize&) const = default;
};
// A monitor's whole rectangle (its origin counts).
struct MonitorRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
struct WindowPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// The operations on window "main". Each returns success or an error text.
// Called on the window's thread only.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // False when window "main" does not exist (any more).
  virtual bool exists() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<WindowSize> outer_size() = 0;
  // The monitor holding the window; nullopt when none.
  virtual Result<std::optional<MonitorRect>> current_monitor() = 0;
  virtual Result<std::optional<MonitorRect>> primary_monitor() = 0;
  // The monitor holding a screen point; nullopt when none does.
  virtual std::optional<MonitorRect> monitor_at(double x, double y) = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_resizable(bool on) = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_min_size(std::optional<WindowSize> s) = 0;
  virtual Status set_max_size(std::optional<WindowSize> s) = 0;
  virtual Status set_size(WindowSize s) = 0;
  virtual Status set_position(WindowPosition p) = 0;
  virtual Status center() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
};

// ---- pure computations (sizes, limits, placement)

inline constexpr WindowSize kMinWindowSize{520, 420};
inline constexpr WindowSize kMaxWindowSize{1600, 1200};
// The size a mode sets and enforces when shown; nullopt for fullscreen.
std::optional<WindowSize> mode_size(WindowMode m);
bool mode_always_on_top(WindowMode m);
// An anchor is usable when x > 1.0 or y > 1.0.
bool anchor_usable(const std::optional<TrayAnchorRect>& anchor);
// Saturating conversion to a signed 32-bit coordinate, nearest whole number
// with halves away from zero; NaN gives 0.
std::int32_t to_coordinate(double v);
// Top-right corner of the monitor: 12 pixels from its right edge, 8 below its top.
WindowPosition screen_edge_position(const MonitorRect& mon, WindowSize window);
// Centred under the tray point, 4 pixels below it; when the window would pass
// the monitor's bottom edge it opens upwards above the point. The window stays
// on the monitor wherever it fits.
WindowPosition tray_point_position(const MonitorRect& mon, WindowSize window, const TrayAnchorRect& anchor);
WindowPosition centered_position(const MonitorRect& mon, WindowSize window);
// The size fitting a page's content: content + (16, 44), bounded by the limits.
WindowSize fit_size(std::uint32_t content_width, std::uint32_t content_height);

// ---- operations on the window (window's thread)

// Where the window manager tells the page about modes and fits.
using EmitFn = std::function<void(std::string_view event, const Json& payload)>;

struct WindowContext {
  WindowOps* ops = nullptr;  // nullptr: window "main" does not exist
  WindowRuntimeState& state;
  EmitFn emit;
};

Status apply_window_mode(WindowContext& w, WindowMode mode, std::optional<TrayAnchorRect> anchor);
void show_main_window(WindowContext& w, std::optional<WindowMode> mode, std::optional<TrayAnchorRect> anchor);
void toggle_main_window(WindowContext& w, std::optional<TrayAnchorRect> anchor);
void hide_main_window(WindowContext& w);
Status place_at_screen_edge(WindowContext& w);
Status fit_window_to_content(WindowContext& w, std::uint32_t content_width, std::uint32_t content_height, bool force);
// The window changed its fullscreen state by other means than ours: when it is
// no longer fullscreen but the stored mode still says so, the mode becomes
// floating (the page hears "floating" twice: here and from applying it).
void on_main_window_resized(WindowContext& w);

// The window context of the running program, or nullopt without a window
// service (headless tools and tests). Call on the window's thread.
std::optional<WindowContext> window_context(AppHandle& app);

}  // namespace tarnel
