#pragma once
// The window manager's operations on the GTK window "main" (main thread only).
//
// The window manager speaks physical pixels and outer sizes (frame included);
// GTK speaks logical pixels and sizes the client area. This layer converts
// both ways: logical x scale factor, and the frame's extents, learnt when the
// window is first mapped, added to (or taken from) the client size. A size
// set before the frame is known is set again once it is, so the window ends
// up with the outer size that was asked for.
#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "app/window_manager.hpp"

namespace tarnel::host {

class GtkWindowOps : public WindowOps {
 public:
  explicit GtkWindowOps(GtkWindow* window);
  ~GtkWindowOps() override;
  GtkWindowOps(const GtkWindowOps&) = delete;
  GtkWindowOps& operator=(const GtkWindowOps&) = delete;

  // The window is going away: every later operation sees no window.
  void detach();
  // The time stamp of the event that asks for focus (the global shortcut's).
  void set_focus_time(guint32 t) { focus_time_ = t; }
  // Called when the window stops being fullscreen by any means.
  std::function<void()> on_left_fullscreen;

  bool exists() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_visible() override;
  Result<WindowSize> outer_size() override;
  Result<std::optional<MonitorRect>> current_monitor() override;
  Result<std::optional<MonitorRect>> primary_monitor() override;
  std::optional<MonitorRect> monitor_at(double x, double y) override;
  Status set_fullscreen(bool on) override;
  Status set_decorations(bool on) override;
  Status set_resizable(bool on) override;
  Status set_always_on_top(bool on) override;
  Status set_min_size(std::optional<WindowSize> s) override;
  Status set_max_size(std::optional<WindowSize> s) override;
  Status set_size(WindowSize s) override;
  Status set_position(WindowPosition p) override;
  Status center() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;

 private:
  struct Frame {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const Frame&) const = default;
  };
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer);

  int scale() const;
  bool frame_applies() const;  // decorated and not fullscreen
  void learn_frame();
  void apply_hints();
  void resize_client();
  MonitorRect monitor_rect(GdkMonitor* m) const;

  GtkWindow* win_ = nullptr;
  Frame frame_;
  std::optional<WindowSize> want_;       // last outer size asked for (physical)
  bool size_pending_ = false;            // asked for, not yet confirmed by a configure
  std::optional<WindowSize> min_, max_;  // outer limits (physical)
  bool fullscreen_ = false;              // requested or reported, whichever came last
  guint32 focus_time_ = GDK_CURRENT_TIME;
  gulong handlers_[5] = {0, 0, 0, 0, 0};
};

}  // namespace tarnel::host
