/*
 * Converts the window manager's requests, which use physical pixels and outer sizes, into GTK
 * calls on one window, and converts GTK's answers back. The constructor holds a reference on the
 * window and connects five signal handlers; `detach` drops both, after which every operation
 * returns the "not found" error. Configure, map and property events feed `learn_frame`, which
 * reads the frame extents and then re-applies the stored limits (`min_`, `max_`) and the last
 * requested size (`want_`). `size_pending_` links `resize_client`, `on_configure` and
 * `outer_size`: until GTK reports the requested size, queries answer with the request itself.
 */
#include "host/window_ops.hpp"

#include <algorithm>

namespace tarnel::host {

namespace {

constexpr const char* kGone = "main window not found";

// Rounds to the nearest logical pixel rather than truncating: physical 1201 at scale 2 gives (1201
// + 1) / 2 = 601.
int to_logical(std::int64_t physical, int scale) {
  return static_cast<int>((physical + scale / 2) / scale);
}

}  // namespace

GtkWindowOps::GtkWindowOps(GtkWindow* window) : win_(window) {
  g_object_ref(win_);
  GtkWidget* w = GTK_WIDGET(win_);
  gtk_widget_add_events(w, GDK_STRUCTURE_MASK | GDK_PROPERTY_CHANGE_MASK);
  handlers_[0] = g_signal_connect(w, "configure-event", G_CALLBACK(&GtkWindowOps::on_configure), this);
  handlers_[1] = g_signal_connect(w, "map-event", G_CALLBACK(&GtkWindowOps::on_map), this);
  handlers_[2] = g_signal_connect(w, "window-state-event", G_CALLBACK(&GtkWindowOps::on_state), this);
  handlers_[3] = g_signal_connect(w, "unmap-event", G_CALLBACK(&GtkWindowOps::on_unmap), this);
  // Property changes run the same handler as map, so a later update of the frame extents property
  // is picked up while the window is shown.
  handlers_[4] = g_signal_connect(w, "property-notify-event", G_CALLBACK(&GtkWindowOps::on_map), this);
}

GtkWindowOps::~GtkWindowOps() { detach(); }

void GtkWindowOps::detach() {
  // Safe to call twice: the destructor calls it again, and the second call returns here. Handlers
  // are disconnected before the reference is dropped, and slots holding 0 are skipped.
  if (!win_) return;
  for (gulong h : handlers_)
    if (h) g_signal_handler_disconnect(win_, h);
  g_object_unref(win_);
  win_ = nullptr;
}

// Never below 1, so the divisions in `to_logical` and `learn_frame` cannot divide by zero.
int GtkWindowOps::scale() const { return win_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(win_))) : 1; }

bool GtkWindowOps::frame_applies() const { return win_ && gtk_window_get_decorated(win_) && !fullscreen_; }

// ------------------------------------------------------------------ events

void GtkWindowOps::learn_frame() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  // The frame is learnt only from a visible, decorated, non-fullscreen and non-maximized window.
  if (!gw || !gdk_window_is_visible(gw) || !frame_applies()) return;
  if (gdk_window_get_state(gw) & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) return;
  // The window manager states its frame in _NET_FRAME_EXTENTS (left, right,
  // top, bottom); until it has, nothing is known.
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gw, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"), gdk_atom_intern_static_string("CARDINAL"),
                        0, 16, FALSE, &type, &format, &length, &data) ||
      !data)
    return;
  Frame f;
  // GDK hands 32-bit-format property data back as an array of C longs, so four values need 4 *
  // sizeof(long) bytes. The extents arrive in physical pixels and are truncated to logical ones.
  if (format == 32 && length >= static_cast<gint>(4 * sizeof(long))) {
    const long* v = reinterpret_cast<const long*>(data);
    int s = scale();
    f = {static_cast<int>(v[0]) / s, static_cast<int>(v[1]) / s, static_cast<int>(v[2]) / s, static_cast<int>(v[3]) / s};
  }
  g_free(data);
  // All zero: a window being taken over or given up by the window manager.
  if (format != 32 || f.left < 0 || f.right < 0 || f.top < 0 || f.bottom < 0 || f == frame_ || f == Frame{}) return;
  frame_ = f;
  // The frame is known now: the limits and the size asked for become what
  // they mean, outer sizes.
  apply_hints();
  if (want_) resize_client();
}

gboolean GtkWindowOps::on_configure(GtkWidget*, GdkEvent* ev, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowOps*>(self_ptr);
  if (!self->win_) return FALSE;
  // Clears the pending flag only when the configure reports exactly the client size the request
  // maps to. Example: want 1200x1840 at scale 2 with frame 1/1/30/1 gives 600 - 2 = 598 by 920 -
  // 31 = 889.
  if (self->size_pending_ && self->want_) {
    int s = self->scale();
    int cw = to_logical(self->want_->width, s) - (self->frame_applies() ? self->frame_.left + self->frame_.right : 0);
    int ch = to_logical(self->want_->height, s) - (self->frame_applies() ? self->frame_.top + self->frame_.bottom : 0);
    if (ev->configure.width == cw && ev->configure.height == ch) self->size_pending_ = false;
  }
  self->learn_frame();
  return FALSE;
}

gboolean GtkWindowOps::on_map(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowOps*>(self_ptr);
  if (self->win_) self->learn_frame();
  return FALSE;
}

gboolean GtkWindowOps::on_unmap(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  // An unmapped window gets no configure to confirm the size, so the request stops standing in for
  // the real size.
  static_cast<GtkWindowOps*>(self_ptr)->size_pending_ = false;
  return FALSE;
}

gboolean GtkWindowOps::on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self_ptr) {
  auto* self = static_cast<GtkWindowOps*>(self_ptr);
  // Only changes to the fullscreen bit matter here; the reported state overrides whatever
  // `set_fullscreen` recorded.
  if (!self->win_ || !(ev->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
  bool now = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->fullscreen_ = now;
  if (!now && self->on_left_fullscreen) self->on_left_fullscreen();
  return FALSE;
}

// ------------------------------------------------------------------ queries

bool GtkWindowOps::exists() { return win_ != nullptr; }

Result<bool> GtkWindowOps::is_fullscreen() {
  if (!win_) return err(std::string(kGone));
  return fullscreen_;
}

Result<bool> GtkWindowOps::is_visible() {
  if (!win_) return err(std::string(kGone));
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win_)));
}

Result<WindowSize> GtkWindowOps::outer_size() {
  if (!win_) return err(std::string(kGone));
  // While a resize is unconfirmed, `gtk_window_get_size` may still give the old size, so the
  // request is returned as is.
  if (size_pending_ && want_) return *want_;
  int w = 0, h = 0;
  gtk_window_get_size(win_, &w, &h);
  if (frame_applies()) {
    w += frame_.left + frame_.right;
    h += frame_.top + frame_.bottom;
  }
  int s = scale();
  // Negative sizes are clamped to 0 before scaling back to physical pixels.
  return WindowSize{static_cast<std::uint32_t>(std::max(0, w) * s), static_cast<std::uint32_t>(std::max(0, h) * s)};
}

MonitorRect GtkWindowOps::monitor_rect(GdkMonitor* m) const {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  // Each monitor uses its own scale factor, so rectangles from monitors with different scales are
  // all in physical pixels.
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return {g.x * s, g.y * s, static_cast<std::uint32_t>(std::max(0, g.width) * s),
          static_cast<std::uint32_t>(std::max(0, g.height) * s)};
}

Result<std::optional<MonitorRect>> GtkWindowOps::current_monitor() {
  if (!win_) return err(std::string(kGone));
  GtkWidget* w = GTK_WIDGET(win_);
  // Realizing creates the GdkWindow even when the window was never shown, so the monitor can be
  // found before the first show.
  gtk_widget_realize(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return std::optional<MonitorRect>();
  GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(w), gw);
  if (!m) return std::optional<MonitorRect>();
  return std::optional<MonitorRect>(monitor_rect(m));
}

Result<std::optional<MonitorRect>> GtkWindowOps::primary_monitor() {
  if (!win_) return err(std::string(kGone));
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(win_));
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // With no primary monitor set, falls back to the first one, if there is any.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::optional<MonitorRect>();
  return std::optional<MonitorRect>(monitor_rect(m));
}

std::optional<MonitorRect> GtkWindowOps::monitor_at(double x, double y) {
  if (!win_) return std::nullopt;
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(win_));
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    MonitorRect r = monitor_rect(gdk_display_get_monitor(d, i));
    // Half-open test: a point on the right or bottom edge belongs to the next monitor.
    if (x >= r.x && y >= r.y && x < static_cast<double>(r.x) + r.width && y < static_cast<double>(r.y) + r.height) return r;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ changes

Status GtkWindowOps::set_fullscreen(bool on) {
  if (!win_) return err(std::string(kGone));
  // Recorded at once, before the window-state event arrives, so `frame_applies` and
  // `is_fullscreen` reflect the request right away.
  fullscreen_ = on;
  if (on) gtk_window_fullscreen(win_);
  else gtk_window_unfullscreen(win_);
  return {};
}

Status GtkWindowOps::set_decorations(bool on) {
  if (!win_) return err(std::string(kGone));
  gtk_window_set_decorated(win_, on);
  return {};
}

Status GtkWindowOps::set_resizable(bool on) {
  if (!win_) return err(std::string(kGone));
  gtk_window_set_resizable(win_, on);
  return {};
}

Status GtkWindowOps::set_always_on_top(bool on) {
  if (!win_) return err(std::string(kGone));
  gtk_window_set_keep_above(win_, on);
  return {};
}

void GtkWindowOps::apply_hints() {
  int s = scale();
  int fw = frame_applies() ? frame_.left + frame_.right : 0;
  int fh = frame_applies() ? frame_.top + frame_.bottom : 0;
  GdkGeometry geo{};
  int mask = 0;
  if (min_) {
    // Outer limits become client limits: a physical min of 960 at scale 2 with a frame of 1 + 1
    // gives 480 - 2 = 478. The result is kept at 1 or more.
    geo.min_width = std::max(1, to_logical(min_->width, s) - fw);
    geo.min_height = std::max(1, to_logical(min_->height, s) - fh);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max_) {
    geo.max_width = std::max(1, to_logical(max_->width, s) - fw);
    geo.max_height = std::max(1, to_logical(max_->height, s) - fh);
    mask |= GDK_HINT_MAX_SIZE;
  }
  // With neither limit set, the mask is 0 and no min or max size hint is passed.
  gtk_window_set_geometry_hints(win_, nullptr, &geo, static_cast<GdkWindowHints>(mask));
}

Status GtkWindowOps::set_min_size(std::optional<WindowSize> s) {
  if (!win_) return err(std::string(kGone));
  min_ = s;
  apply_hints();
  return {};
}

Status GtkWindowOps::set_max_size(std::optional<WindowSize> s) {
  if (!win_) return err(std::string(kGone));
  max_ = s;
  apply_hints();
  return {};
}

void GtkWindowOps::resize_client() {
  int s = scale();
  // Uses the same conversion as `on_configure`, so the confirmed size compares equal to the
  // request.
  int w = to_logical(want_->width, s), h = to_logical(want_->height, s);
  if (frame_applies()) {
    w -= frame_.left + frame_.right;
    h -= frame_.top + frame_.bottom;
  }
  // Only a mapped window is expected to send a configure confirming the new size.
  size_pending_ = gtk_widget_get_mapped(GTK_WIDGET(win_));
  gtk_window_resize(win_, std::max(1, w), std::max(1, h));
  // A hidden window that was shown before would be mapped at its old size
  // (and the window manager would place it by that size): resize it now.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  if (gw && !gtk_widget_get_mapped(GTK_WIDGET(win_))) gdk_window_resize(gw, std::max(1, w), std::max(1, h));
}

Status GtkWindowOps::set_size(WindowSize size) {
  if (!win_) return err(std::string(kGone));
  want_ = size;
  resize_client();
  return {};
}

Status GtkWindowOps::set_position(WindowPosition p) {
  if (!win_) return err(std::string(kGone));
  // GTK places the frame's top-left corner (north-west gravity).
  int s = scale();
  // Only scaled, not reduced by the frame, because the position given is already that of the
  // frame's corner.
  int x = to_logical(p.x, s), y = to_logical(p.y, s);
  gtk_window_move(win_, x, y);
  // A window that was shown before keeps its old place in the X server while
  // hidden, and the window manager maps it there again: move it as well.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  if (gw && !gtk_widget_get_mapped(GTK_WIDGET(win_))) gdk_window_move(gw, x, y);
  return {};
}

Status GtkWindowOps::center() {
  if (!win_) return err(std::string(kGone));
  std::optional<MonitorRect> mon;
  // Prefers the window's own monitor, then the primary one; with no monitor at all, centering does
  // nothing and still succeeds.
  if (auto cur = current_monitor(); cur && *cur) mon = **cur;
  else if (auto pri = primary_monitor(); pri && *pri) mon = **pri;
  if (!mon) return {};
  // May be the pending request rather than the current size, so centering right after `set_size`
  // uses the new size.
  auto size = outer_size();
  if (!size) return err(size.error());
  return set_position(centered_position(*mon, *size));
}

Status GtkWindowOps::show() {
  if (!win_) return err(std::string(kGone));
  gtk_widget_show(GTK_WIDGET(win_));
  return {};
}

Status GtkWindowOps::hide() {
  if (!win_) return err(std::string(kGone));
  gtk_widget_hide(GTK_WIDGET(win_));
  return {};
}

Status GtkWindowOps::set_focus() {
  if (!win_) return err(std::string(kGone));
  guint32 t = gtk_get_current_event_time();
  // With no current event (for example when called from a queued task), the stored shortcut time
  // is used instead; if none was given, it stays GDK_CURRENT_TIME.
  if (t == GDK_CURRENT_TIME) t = focus_time_;
  gtk_window_present_with_time(win_, t);
  return {};
}

}  // namespace tarnel::host
