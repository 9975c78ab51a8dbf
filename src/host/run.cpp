#include "host/run.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "app/dispatcher.hpp"
#include "agent/shell_session.hpp"
#include "app/main_thread.hpp"
#include "common/paths.hpp"
#include "host/app_context.hpp"
#include "host/desktop.hpp"
#include "host/shell.hpp"

namespace tarnel::host {

namespace {

bool env_is(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == value;
}

// Forwards events to the shell once it exists (the dispatcher is created first).
// The shell's reader thread may emit at any moment, so the target is atomic.
class LateSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    if (EventSink* t = target.load()) t->emit(event, std::move(payload_json));
  }
  std::atomic<EventSink*> target{nullptr};
};

// Builds the application configuration on a thread of its own with an 8 MiB
// stack and waits for it. nullopt when the build failed.
std::optional<AppContext> build_config_on_big_stack() {
  struct Job {
    std::optional<AppContext> result;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "app-context");
        try {
          j->result = build_app_context(embedded_assets());
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) fmt::print(stderr, "tarnel: the application configuration failed during creation: {}\n", job.failure);
  return std::move(job.result);
}

}  // namespace

int run() {
  gdk_set_allowed_backends("x11");
  g_set_prgname(paths::kAppIdentifier);
  g_set_application_name(paths::kProductName);
  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print(stderr, "tarnel: cannot open the display\n");
    return 1;
  }

  auto built = build_config_on_big_stack();
  if (!built) return 101;
  AppContext config = std::move(*built);

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
                                             nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  auto queue = std::make_shared<MainQueue>();
  StateRegistry states;
  register_managed_states(states);
  LateSink sink;
  AppHandle app(states, sink);
  app.provide<MainThread>(queue);
  Dispatcher dispatcher(app);

  ShellOptions options;
  options.assets = config.assets;
  options.scope = default_asset_scope();
  options.automation = env_is("TARNEL_AUTOMATION", "1");
  if (auto data = paths::ensure_data_dir()) {
    options.website_data_dir = *data / "webview";
    if (auto cache = paths::cache_dir()) options.website_cache_dir = *cache / "webview";
  } else {
    fmt::print(stderr, "tarnel: no data folder ({}); the page's storage is kept in memory\n", data.error());
  }
  auto shell = std::make_shared<Shell>(
      *queue, [&dispatcher](std::string name, CallArgs args, ReplyFn reply) {
        return dispatcher.invoke(std::move(name), std::move(args), std::move(reply));
      },
      options, config.window);
  sink.target = shell.get();
  app.provide<Shell>(shell);
  shell->on_automation_close = [] { gtk_main_quit(); };

  // The desktop side: window operations, menus, tray, shortcut, lifecycle.
  auto window_ops = std::make_shared<GtkWindowOps>(shell->window());
  app.provide<WindowOps>(window_ops);
  auto desktop = std::make_shared<Desktop>(app, shell->window(), shell->view(), window_ops);
  app.provide<AppControl>(desktop);
  app.provide<updater::RestartService>(desktop);
  desktop->install_signal_handlers();
  if (auto st = desktop->setup(); !st) {
    fmt::print(stderr, "Failed to setup app: {}\n", st.error());
    queue->stop();
    dispatcher.shutdown();
    return 1;
  }

  shell->load();
  gtk_main();

  // The restart after an installed update: the new program replaces this one
  // (before the threads are stopped: the install step waits for it). The
  // terminal session ends first, so no shell outlives the old program.
  if (desktop->restart_requested()) {
    if (auto shell_state = states.get<shell::ShellSessionState>()) shell::shell_session_reset(*shell_state);
    desktop->exec_restart();
  }
  // A restart asked for while the loop ended otherwise is answered now.
  desktop->end_restarts();

  // Release every command thread that waits for the main thread, then stop them.
  queue->stop();
  // End the terminal session while its reader can still emit safely.
  if (auto shell_state = states.get<shell::ShellSessionState>()) shell::shell_session_reset(*shell_state);
  sink.target = nullptr;
  int code = desktop->restart_requested() ? 1 : desktop->exit_code();
  // A command that does not come back (a model server or a credential store
  // that never answers) must not keep the program from ending: after a grace
  // period the process ends without waiting for it. Files are written
  // atomically, so nothing is left half-written.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([&dispatcher, stopped] {
    dispatcher.shutdown();
    stopped->set_value();
  }).detach();
  if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  window_ops->detach();
  return code;
}

}  // namespace tarnel::host
