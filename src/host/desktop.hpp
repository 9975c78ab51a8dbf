#pragma once
// The desktop side of the windowed program: the setup step (environment,
// knowledge folder, agent settings, global shortcut, menu bar, tray icon,
// panel mode), the menu bar over the page, the tray icon with its menu
// (AppIndicator), the global shortcut Ctrl+Shift+Space (keybinder), and the
// lifecycle: exit requests pass only after Quit (or for the restart after an
// update), SIGTERM, SIGINT and SIGHUP end the program as Quit does, and
// leaving fullscreen by the window manager's means makes the mode floating.
//
// Main thread only, except open_url and exit (any thread).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "app/menu.hpp"
#include "app/updater.hpp"
#include "host/window_ops.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tarnel::host {

// Marks every open file from descriptor 3 on as closed on exec, so that a
// program started in place of this one inherits none of them.
void close_files_on_exec();

class Desktop : public AppControl, public updater::RestartService {
 public:
  Desktop(AppHandle& app, GtkWindow* window, WebKitWebView* view, std::shared_ptr<GtkWindowOps> ops);
  ~Desktop() override;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The setup step, run once when the window exists and before the page
  // loads. An error (menu bar or tray) ends the program.
  Status setup();
  // SIGTERM, SIGINT and SIGHUP: Quit.
  void install_signal_handlers();

  // AppControl
  void open_url(const std::string& url) override;
  void exit(int code) override;

  // RestartService (the install step's thread): the exit request with the
  // restart code, which no missing Quit can refuse; the window is hidden and
  // the event loop ends. Waits until run() starts the new program; returns
  // the reason when that fails.
  std::string restart(const std::filesystem::path& executable) override;

  // After the loop has ended: the code of the exit request that went ahead.
  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return exit_code_ == kRestartExitCode; }
  // Starts the new program in place of this process; returns only on failure,
  // which the waiting restart() then reports.
  void exec_restart();
  // The loop has ended for another reason (Quit): a restart that waits, or
  // one asked for from now on, is answered at once instead of waiting for a
  // loop that no longer runs.
  void end_restarts();

  // Whether something shows tray icons: a StatusNotifierWatcher on the
  // session bus or an XEmbed tray manager on the screen.
  static bool tray_host_present();

 private:
  void register_global_shortcut();
  Status build_app_menu();
  Status build_tray();
  GtkWidget* menu_item(const MenuEntry& e, GtkAccelGroup* accel, bool from_tray);
  void menu_selected(const std::string& id, bool from_tray);
  void show_about();
  // Posts fn to the window's thread when called on another; false otherwise.
  bool hop_to_main(std::function<void()> fn);

  AppHandle& app_;
  GtkWindow* window_;
  WebKitWebView* view_;
  std::shared_ptr<GtkWindowOps> ops_;
  GtkAccelGroup* accel_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::filesystem::path icon_dir_;
  int exit_code_ = 0;
  bool shortcut_bound_ = false;
  std::vector<guint> signal_sources_;
  std::mutex restart_mu_;
  std::condition_variable restart_cv_;
  std::filesystem::path restart_target_;
  std::optional<std::string> restart_failure_;
  bool restarts_ended_ = false;
};

}  // namespace tarnel::host
