/*
 * Ties the application to the Linux desktop through GTK: the menu bar above the web view, the tray
 * indicator and its menu, the X11 global shortcut and Unix signal handlers, with menu choices
 * passed on to on_menu_event. Desktop is built around the main window, web view and shared window
 * operations, and setup() wires these together on the window's thread. open_url and exit move
 * themselves to that thread when called elsewhere; restart blocks a command's thread until
 * exec_restart or end_restarts fills restart_failure_ under restart_mu_.
 */
#include "host/desktop.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
// Xlib names a type "Status"; ours is tarnel::Status.
#undef Status

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include "agent/agent_settings.hpp"
#include "app/main_thread.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "llm/dotenv.hpp"
#include "store/knowledge.hpp"

namespace tarnel::host {

namespace {

// Key under which each ordinary menu item keeps its own copy of the entry id.
constexpr const char* kMenuIdKey = "tarnel-menu-id";
constexpr const char* kIndicatorId = "tarnel";
constexpr const char* kTrayIconName = "tarnel-tray";

// "CmdOrCtrl+Shift+Space" -> GTK's key and modifiers.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  // Builds GTK's accelerator text part by part: every part before a '+' is a modifier, the last is
  // the key. "CmdOrCtrl+Shift+Space" becomes "<Control><Shift>space"; an unknown modifier such as
  // "Super" is dropped.
  std::string gtk;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    // A trailing "+" would be the key itself; none of ours is.
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      if (part == "Space") gtk += "space";
      else if (part == ",") gtk += "comma";
      else if (part.size() == 1) gtk += static_cast<char>(g_ascii_tolower(part[0]));
      else gtk += part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control") gtk += "<Control>";
    else if (part == "Shift") gtk += "<Shift>";
    else if (part == "Alt") gtk += "<Alt>";
    start = plus + 1;
  }
  // gtk_accelerator_parse leaves key at 0 for text it cannot read, which is what the result
  // reports.
  gtk_accelerator_parse(gtk.c_str(), &key, &mods);
  return key != 0;
}

// The tray icon: a 32 x 32 RGBA picture drawn here (a rounded square with a
// white "T").
std::vector<std::uint8_t> tray_icon_pixels() {
  constexpr int n = 32;
  std::vector<std::uint8_t> px(n * n * 4);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      auto* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
      int dx = std::min(x, n - 1 - x), dy = std::min(y, n - 1 - y);
      // Near a corner, pixels further than 3 from the point (3, 3) are cut: (0, 0) gives 18 and
      // (2, 0) gives 10, both transparent, while (2, 1) gives 5 and stays opaque.
      bool outside = dx < 3 && dy < 3 && (3 - dx) * (3 - dx) + (3 - dy) * (3 - dy) > 9;
      // The white T: a bar over rows 7-10, columns 7-24, and a stem over columns 14-17, rows 7-25.
      bool mark = (y >= 7 && y <= 10 && x >= 7 && x <= 24) || (x >= 14 && x <= 17 && y >= 7 && y <= 25);
      p[0] = mark ? 255 : 59;
      p[1] = mark ? 255 : 76;
      p[2] = mark ? 255 : 202;
      p[3] = outside ? 0 : 255;
    }
  return px;
}

// Writes the tray icon where the tray host can read it; the folder, or none.
std::optional<std::filesystem::path> write_tray_icon() {
  std::filesystem::path dir;
  if (auto cache = paths::cache_dir()) dir = *cache / "tray";
  else dir = std::filesystem::path(g_get_tmp_dir()) / fmt::format("tarnel-tray-{}", getuid());
  if (!files::create_dirs(dir)) return std::nullopt;
  auto pixels = tray_icon_pixels();
  // The pixbuf uses the pixels without copying and with no free function, so the vector must stay
  // alive until the pixbuf is released below.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  std::string file = (dir / (std::string(kTrayIconName) + ".png")).string();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &error, nullptr);
  if (error) g_error_free(error);
  g_object_unref(pb);
  if (!ok) return std::nullopt;
  return dir;
}

// The page sees every key first; the window's accelerators get only the keys
// it left alone (the web view hands those back to the window).
gboolean on_window_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  // The focused widget, the web view, gets the key first; only if it declines do the window's
  // accelerators and then key bindings see it. Returning TRUE keeps GTK's default handler from
  // running the accelerators first.
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

struct EditAction {
  MenuEntryKind kind;
  const char* label;
  const char* accel;
  const char* command;  // WebKit editing command; nullptr: not an edit
};
constexpr EditAction kEditActions[] = {
    {MenuEntryKind::Undo, "Undo", "<Control>z", WEBKIT_EDITING_COMMAND_UNDO},
    {MenuEntryKind::Redo, "Redo", "<Control><Shift>z", WEBKIT_EDITING_COMMAND_REDO},
    {MenuEntryKind::Cut, "Cut", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
    {MenuEntryKind::Copy, "Copy", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
    {MenuEntryKind::Paste, "Paste", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
    {MenuEntryKind::SelectAll, "Select All", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    {MenuEntryKind::Minimize, "Minimize", "<Control>m", nullptr},
};

}  // namespace

// Marks every descriptor from 3 up as close-on-exec, so a following exec hands only standard
// input, output and error to the new program.
void close_files_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and ".." (strtol stops at the dot), the standard descriptors and the directory's
    // own descriptor.
    if (*e->d_name == '\0' || *end != '\0' || fd < 3 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

Desktop::Desktop(AppHandle& app, GtkWindow* window, WebKitWebView* view, std::shared_ptr<GtkWindowOps> ops)
    : app_(app), window_(window), view_(view), ops_(std::move(ops)) {
  // ops_ is shared and may outlive this object; the destructor clears this callback so it never
  // reaches a destroyed Desktop.
  ops_->on_left_fullscreen = [this] {
    if (auto w = window_context(app_)) on_main_window_resized(*w);
  };
}

Desktop::~Desktop() {
  // Removing the signal sources and unbinding the shortcut first keeps their callbacks, which hold
  // this, from firing after destruction.
  for (guint id : signal_sources_) g_source_remove(id);
  if (shortcut_bound_) keybinder_unbind_all("<Ctrl><Shift>space");
  ops_->on_left_fullscreen = nullptr;
  if (indicator_) g_object_unref(indicator_);
  if (tray_menu_) g_object_unref(tray_menu_);
  if (accel_) g_object_unref(accel_);
}

// ------------------------------------------------------------------ setup

Status Desktop::setup() {
  // The environment, knowledge folder and agent settings load first and their failures are
  // ignored; a failing menu bar or tray stops setup with that error before the window mode is
  // applied.
  llm::load_dotenv();
  (void)knowledge::ensure_knowledge_root();
  if (auto settings = app_.states().get<agent::AgentSettingsState>()) (void)agent::load_agent_settings(*settings);
  register_global_shortcut();
  if (auto st = build_app_menu(); !st) return st;
  if (auto st = build_tray(); !st) return st;
  if (auto w = window_context(app_)) {
    (void)apply_window_mode(*w, WindowMode::Panel, std::nullopt);
    // Without a tray host nothing could bring the window up: show it now.
    if (!tray_host_present()) show_main_window(*w, WindowMode::Panel, std::nullopt);
  }
  return {};
}

void Desktop::install_signal_handlers() {
  // g_unix_signal_add runs the callback from the main loop rather than in signal context, so
  // quitting through GTK is allowed there; G_SOURCE_CONTINUE keeps the source for later signals
  // until the destructor removes it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    signal_sources_.push_back(g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
      quit_app(static_cast<Desktop*>(self)->app_);
      return G_SOURCE_CONTINUE;
    }, this));
}

// ------------------------------------------------------------------ lifecycle

// Both may be asked for from a command's thread: the work is done on the
// window's thread.
bool Desktop::hop_to_main(std::function<void()> fn) {
  auto* main = app_.service<MainThread>();
  // Returns false, so the caller runs the work itself, when already on the window's thread or when
  // no MainThread service exists; otherwise the work is queued and the caller returns at once.
  if (!main || main->on_main_thread()) return false;
  main->post(std::move(fn));
  return true;
}

void Desktop::open_url(const std::string& url) {
  if (hop_to_main([this, url] { open_url(url); })) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) && error) g_error_free(error);
}

void Desktop::exit(int code) {
  if (hop_to_main([this, code] { exit(code); })) return;
  // on_exit_requested may refuse, in which case the loop keeps running and exit_code_ is
  // untouched.
  if (!on_exit_requested(app_, code)) return;
  exit_code_ = code;
  gtk_main_quit();
}

std::string Desktop::restart(const std::filesystem::path& executable) {
  auto* main = app_.service<MainThread>();
  // From the window's thread the wait below would block on work only that thread can do, so the
  // call is refused.
  if (!main || main->on_main_thread()) return "the restart must be asked for from a command's thread";
  {
    std::lock_guard lk(restart_mu_);
    if (restarts_ended_) return "the program is ending";
    restart_target_ = executable;
    restart_failure_.reset();
  }
  // The posted exit asks the main loop to end with kRestartExitCode; exec_restart or end_restarts
  // then fills restart_failure_ and wakes this thread, which returns that text.
  main->post([this] { exit(kRestartExitCode); });
  std::unique_lock lk(restart_mu_);
  restart_cv_.wait(lk, [this] { return restart_failure_.has_value(); });
  return *restart_failure_;
}

void Desktop::exec_restart() {
  std::filesystem::path target;
  {
    std::lock_guard lk(restart_mu_);
    target = restart_target_;
  }
  // The new program opens what it needs itself: nothing of this one's open
  // files (web engine, terminal, sockets) passes to it.
  if (!target.empty()) close_files_on_exec();
  // close_files_on_exec only marks descriptors, so if the exec fails this program still has them;
  // the text updater::exec_program returns becomes restart()'s result, and an empty target reports
  // "no program to start".
  std::string failure = target.empty() ? "no program to start" : updater::exec_program(target);
  std::lock_guard lk(restart_mu_);
  restart_failure_ = failure;
  restart_cv_.notify_all();
}

void Desktop::end_restarts() {
  std::lock_guard lk(restart_mu_);
  // Later restart calls return at once, and a thread already waiting is released with "the program
  // is ending" unless a result was already set.
  restarts_ended_ = true;
  if (!restart_failure_) restart_failure_ = "the program is ending";
  restart_cv_.notify_all();
}

bool Desktop::tray_host_present() {
  bool present = false;
  // Asks the session bus whether anything owns org.kde.StatusNotifierWatcher, waiting at most 2000
  // ms; a missing bus or a failed call leaves present false.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) {
      gboolean has = FALSE;
      g_variant_get(r, "(b)", &has);
      present = has;
      g_variant_unref(r);
    }
    g_object_unref(bus);
  }
  GdkDisplay* display = gdk_display_get_default();
  // On X11 only, an owner of the selection _NET_SYSTEM_TRAY_S plus the screen number, for example
  // _NET_SYSTEM_TRAY_S0, also counts as a tray host.
  if (!present && display && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    present = XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
  }
  return present;
}

// ------------------------------------------------------------------ shortcut

void Desktop::register_global_shortcut() {
  GdkDisplay* display = gdk_display_get_default();
  // The shortcut is bound only on an X11 display; elsewhere the program runs without it.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  keybinder_init();
  // A shortcut another program holds is not ours to take: the program runs
  // without it.
  shortcut_bound_ = keybinder_bind("<Ctrl><Shift>space", +[](const char*, void* self_ptr) {
    auto* self = static_cast<Desktop*>(self_ptr);
    // The key event's time goes to the window operations for focusing, and the tray's anchor
    // snapshot, when the tray state exists, goes along to toggle_main_window.
    self->ops_->set_focus_time(keybinder_get_current_event_time());
    auto tray = self->app_.states().get<AppTrayState>();
    std::optional<TrayAnchorRect> anchor;
    if (tray) anchor = tray_anchor_snapshot(*tray);
    if (auto w = window_context(self->app_)) toggle_main_window(*w, anchor);
  }, this);
}

// ------------------------------------------------------------------ menus

void Desktop::menu_selected(const std::string& id, bool from_tray) {
  auto tray = app_.states().get<AppTrayState>();
  if (!tray) return;
  if (from_tray) {
    // The tray host tells nothing of where its icon is: the pointer, which
    // just chose from the icon's menu, stands for the tray point.
    GdkDisplay* display = gdk_display_get_default();
    if (GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      // GDK reports the pointer in logical pixels; multiplying by the window's scale factor, at
      // least 1, gives device pixels: (100, 20) at scale 2 is recorded as (200, 40).
      int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
      record_tray_point(*tray, static_cast<double>(x) * scale, static_cast<double>(y) * scale);
    }
  }
  on_menu_event(app_, *tray, id);
}

void Desktop::show_about() {
  AboutMetadata m = about_metadata();
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, m.name.c_str());
  gtk_about_dialog_set_version(about, m.version.c_str());
  gtk_about_dialog_set_comments(about, m.credits.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), window_);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

GtkWidget* Desktop::menu_item(const MenuEntry& e, GtkAccelGroup* accel, bool from_tray) {
  if (e.kind == MenuEntryKind::Separator) return gtk_separator_menu_item_new();
  if (e.kind == MenuEntryKind::About) {
    GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
    g_signal_connect_swapped(item, "activate", G_CALLBACK(+[](gpointer self) { static_cast<Desktop*>(self)->show_about(); }),
                             this);
    return item;
  }
  // Every kind other than Item, Separator and About must appear in kEditActions; one that does not
  // yields nullptr, which both callers treat as an error.
  if (e.kind != MenuEntryKind::Item) {
    for (const auto& a : kEditActions) {
      if (a.kind != e.kind) continue;
      GtkWidget* item = gtk_menu_item_new_with_label(a.label);
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(a.accel, &key, &mods);
      // Shown, not bound: these keys belong to the page's own editing.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
      if (a.command) {
        // The command is a static string stored without a copy; the handler reads it back from the
        // item and runs it in the web view.
        g_object_set_data(G_OBJECT(item), "tarnel-edit", const_cast<char*>(a.command));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer view) {
                           auto* cmd = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "tarnel-edit"));
                           webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), cmd);
                         }),
                         view_);
      } else {
        g_signal_connect_swapped(item, "activate", G_CALLBACK(gtk_window_iconify), window_);
      }
      return item;
    }
    return nullptr;
  }
  GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
  // The item owns a copy of the id, freed with it, so the spec entry need not outlive the menu.
  g_object_set_data_full(G_OBJECT(item), kMenuIdKey, g_strdup(e.id.c_str()), g_free);
  g_object_set_data(G_OBJECT(item), "tarnel-from-tray", GINT_TO_POINTER(from_tray ? 1 : 0));
  // One handler per item: a selection is handled once.
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                     std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(it), kMenuIdKey));
                     bool tray = g_object_get_data(G_OBJECT(it), "tarnel-from-tray") != nullptr;
                     static_cast<Desktop*>(self)->menu_selected(id, tray);
                   }),
                   this);
  guint key = 0;
  GdkModifierType mods{};
  // Only the app menu passes an accel group, so tray items never get keys; an accelerator text
  // that does not parse is skipped.
  if (accel && !e.accelerator.empty() && parse_accelerator(e.accelerator, key, mods))
    gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  return item;
}

Status Desktop::build_app_menu() {
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : app_menu_spec()) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
    for (const auto& e : sub.entries) {
      GtkWidget* item = menu_item(e, accel_, false);
      if (!item) {
        // The bar and the submenu are still floating: ref_sink then unref destroys them together
        // with the items already added.
        g_object_ref_sink(bar);
        g_object_unref(bar);
        g_object_ref_sink(menu);
        g_object_unref(menu);
        return err(std::string("a menu item could not be created"));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    gtk_widget_show_all(menu);
  }
  // The menu bar goes above the page.
  GtkWidget* view = GTK_WIDGET(view_);
  // The extra reference keeps the view alive while it is out of the window, since removal could
  // otherwise destroy it.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(window_), view);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  g_object_unref(view);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(bar);
  gtk_widget_show(view);
  gtk_widget_show(box);
  // on_window_key reorders key handling so the page sees keys before the menu accelerators.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_window_key), nullptr);
  return {};
}

Status Desktop::build_tray() {
  tray_menu_ = gtk_menu_new();
  g_object_ref_sink(tray_menu_);
  GtkWidget* show_item = nullptr;
  for (const auto& e : tray_menu_spec()) {
    GtkWidget* item = menu_item(e, nullptr, true);
    if (!item) return err(std::string("a tray menu item could not be created"));
    if (e.id == "show") show_item = item;
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), item);
  }
  gtk_widget_show_all(tray_menu_);

  auto dir = write_tray_icon();
  // With the icon written, the indicator loads tarnel-tray from that folder; otherwise it falls
  // back to the themed applications-system icon.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  indicator_ = dir ? app_indicator_new_with_path(kIndicatorId, kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 dir->c_str())
                   : app_indicator_new(kIndicatorId, "applications-system", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return err(std::string("the tray icon could not be created"));
  app_indicator_set_title(indicator_, platform_labels().tray_tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
  // The tray host opens the menu on a left click; a middle click shows the
  // window in panel mode, as the menu's first entry does.
  if (show_item) app_indicator_set_secondary_activate_target(indicator_, show_item);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {};
}

}  // namespace tarnel::host
