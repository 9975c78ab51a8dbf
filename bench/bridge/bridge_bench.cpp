// Benchmark of the page bridge, each figure beside a bare WebKitGTK baseline
// measured in the same run:
//  1. round trip of a trivial command from the page through the dispatcher
//     and back, against a bare script-message reply that skips the
//     dispatcher (timed natively: the page's clock has 1 ms resolution);
//  2. start-up to the first answered call, against a bare window whose page
//     posts one message to a bare handler;
//  3. resident memory of the UI, web and network processes, against the same
//     bare window.
// Needs DISPLAY (run it under Xvfb); both sides run with the web process
// sandbox on.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/headless.hpp"
#include "common/paths.hpp"
#include "host/main_queue.hpp"
#include "host/shell.hpp"

using namespace tarnel;
using namespace tarnel::host;

namespace {

// Monotonic milliseconds as a double, e.g. 2 s and 500,000 ns give 2000.5; the parent compares
// child timestamps on this clock because CLOCK_MONOTONIC is shared by all processes of the system.
double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs the default GLib main context until done() holds; each iteration may block waiting for an
// event, so the deadline is only checked between iterations and can be overshot. Returns false on
// timeout.
template <class F>
bool spin_until(F done, int ms = 60000) {
  double end = now_ms() + ms;
  while (!done()) {
    if (now_ms() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Takes the upper middle on even sizes, e.g. {1,2,3,4} gives v[2] = 3; an empty vector gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Index is floor(p * size) clamped to the last element, e.g. 1,999 gaps at p = 0.95 give index
  // 1,899.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// The first command of this list that has a body in this build; a command
// without one is still answered by the dispatcher on its command thread.
std::string trivial_command() {
  auto missing = Dispatcher::commands_without_body();
  for (const char* c : {"get_platform_info", "check_command_safety", "validate_shell_command"})
    if (std::find(missing.begin(), missing.end(), c) == missing.end()) return c;
  return "get_platform_info";
}

// The same argument object is sent whichever of the three commands is chosen.
const char* kTrivialArgs = R"({"command":"ls -la"})";

// The body runs as an async function body, so it may use await; done lives on this frame while
// spin_until pumps the loop until the callback sets it.
void run_js(WebKitWebView* view, const std::string& body) {
  bool done = false;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) g_object_unref(v);
        if (err) {
          std::fprintf(stderr, "script failed: %s\n", err->message);
          g_error_free(err);
        }
        *static_cast<bool*>(p) = true;
      },
      &done);
  spin_until([&] { return done; });
}

// Member order matters: app is built from states and sink, which are declared before it, and shell
// is destroyed before dispatcher, whose raw pointer its invoke lambda holds.
struct ShellWithDispatcher {
  std::unique_ptr<MainQueue> queue = std::make_unique<MainQueue>();
  StateRegistry states;
  RecordingSink sink;
  AppHandle app{states, sink};
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<Shell> shell;
  explicit ShellWithDispatcher(bool persistent_data) {
    register_managed_states(states);
    dispatcher = std::make_unique<Dispatcher>(app);
    ShellOptions o;
    o.assets = embedded_assets();
    o.scope = default_asset_scope();
    // Only the start-up child asks for persistent website data, placed under the application data
    // directory when one is found; the round trip runs without it.
    if (persistent_data) {
      if (auto d = paths::app_data_dir()) o.website_data_dir = *d / "tarnel" / "webview";
    }
    Dispatcher* disp = dispatcher.get();
    shell = std::make_unique<Shell>(
        *queue, [disp](std::string n, CallArgs a, ReplyFn r) { return disp->invoke(std::move(n), std::move(a), std::move(r)); }, o);
  }
  // The queue is stopped and the dispatcher shut down before any member is destroyed, so no queued
  // work or command thread outlives the objects it uses.
  ~ShellWithDispatcher() {
    queue->stop();
    dispatcher->shutdown();
  }
};

// ---------------------------------------------------------------- round trip

struct Arrivals {
  std::vector<double> times;
};

// Records the arrival time and returns a fixed JSON reply without going through the dispatcher,
// giving the floor of a script-message round trip.
void bare_handler(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  static_cast<Arrivals*>(p)->times.push_back(now_ms());
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true,\"value\":null}");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Differences of successive timestamps: n arrivals give n - 1 gaps, fewer than two give none (and
// a median of 0).
std::vector<double> gaps(const std::vector<double>& t) {
  std::vector<double> g;
  for (std::size_t i = 1; i < t.size(); ++i) g.push_back(t[i] - t[i - 1]);
  return g;
}

void round_trip_bench() {
  ShellWithDispatcher s(false);
  std::string command = trivial_command();
  Arrivals bare, full;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(s.shell->view());
  // The "::bare" detail limits the signal to messages for that handler name; it is connected
  // before registration so no early message goes unhandled.
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(bare_handler), &bare);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  // Calls are awaited one after another, so the gap between two successive answers on the native
  // side is one full round trip.
  s.shell->on_answered = [&] { full.times.push_back(now_ms()); };
  bool loaded = false;
  g_signal_connect(s.shell->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &loaded);
  s.shell->load();
  // The loops run only once the page has finished loading, so they act on a complete page.
  spin_until([&] { return loaded; });

  const int calls = 2000, rounds = 5;
  std::string bare_loop = "for (let i = 0; i < " + std::to_string(calls) +
                          "; i++) await window.webkit.messageHandlers.bare.postMessage('{}');";
  // The message string, with the token, is built once outside the loop; each reply is parsed so
  // the page's decoding is part of the figure.
  std::string full_loop = "const h = window.webkit.messageHandlers.tarnel; const t = window.__tarnelBridge.token;"
                          "const m = JSON.stringify({cmd: '" + command + "', args: " + kTrivialArgs + ", token: t});"
                          "for (let i = 0; i < " + std::to_string(calls) + "; i++) JSON.parse(await h.postMessage(m));";
  std::vector<double> bare_p50, full_p50, bare_p95, full_p95;
  // Bare and full loops alternate within every round, so drift over the run touches both; each
  // round yields its own p50 and p95, and the medians of those five values are reported.
  for (int r = 0; r < rounds; ++r) {
    bare.times.clear();
    run_js(s.shell->view(), bare_loop);
    full.times.clear();
    run_js(s.shell->view(), full_loop);
    bare_p50.push_back(median(gaps(bare.times)));
    full_p50.push_back(median(gaps(full.times)));
    bare_p95.push_back(percentile(gaps(bare.times), 0.95));
    full_p95.push_back(percentile(gaps(full.times), 0.95));
  }
  double b = median(bare_p50), f = median(full_p50);
  std::printf("bridge round trip, %d sequential calls x %d rounds (command %s):\n", calls, rounds, command.c_str());
  std::printf("  through the dispatcher: p50 %.3f ms, p95 %.3f ms\n", f, median(full_p95));
  std::printf("  bare reply (baseline):  p50 %.3f ms, p95 %.3f ms\n", b, median(bare_p95));
  // A zero bare median (no gaps recorded) prints a ratio of 0 instead of dividing by zero.
  std::printf("  ratio (dispatcher / bare, p50): %.2f\n", b > 0 ? f / b : 0.0);
}

// ---------------------------------------------------------------- start-up and memory

struct Memory {
  double ui = 0, web = 0, network = 0;
};

// VmRSS is in kB, so "VmRSS:   204800 kB" gives 204800 / 1024 = 200 MB (atof skips the spaces and
// stops at " kB"); a vanished process or a missing line gives 0.
double rss_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

Memory measure_memory(int root) {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> comm;
  // Builds a parent-to-children map and the name of every numeric /proc entry.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // The name field in stat is parenthesised and may hold spaces or ')', so parsing starts after
    // the last ')'; close + 4 skips ") S " to the parent pid, e.g. ") S 1234".
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = std::atoi(stat.c_str() + close + 4);
    children[ppid].push_back(std::stoi(name));
    std::ifstream c(e.path() / "comm");
    // The kernel cuts comm to 15 characters, which is why the matches below use 15-character
    // prefixes.
    std::getline(c, comm[std::stoi(name)]);
  }
  Memory m;
  m.ui = rss_mb(root);
  std::vector<int> todo = {root};
  // Walks every descendant depth-first, not only direct children, summing the web and network
  // processes found anywhere below; the UI figure is the root alone.
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      if (comm[c].rfind("WebKitWebProces", 0) == 0) m.web += rss_mb(c);
      if (comm[c].rfind("WebKitNetworkPr", 0) == 0) m.network += rss_mb(c);
      todo.push_back(c);
    }
  }
  return m;
}

// In a child process: starts one kind of window, prints the time of the
// first answered call, then its memory once the page has settled.
int child_main(const std::string& kind) {
  // Same backend as the parent, so both kinds of window run on X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  double first = 0;
  std::unique_ptr<ShellWithDispatcher> s;
  GtkWidget* window = nullptr;
  if (kind == "full") {
    s = std::make_unique<ShellWithDispatcher>(true);
    // Only the first answered call sets the time; later answers leave it.
    s->shell->on_answered = [&] {
      if (first == 0) first = now_ms();
    };
    // Injected at document end in the top frame, the script posts one command with the page's
    // token without awaiting the reply; the shell's on_answered marks when it was answered.
    std::string script = "window.webkit.messageHandlers.tarnel.postMessage(JSON.stringify({cmd: '" + trivial_command() +
                         "', args: " + kTrivialArgs + ", token: window.__tarnelBridge.token}));";
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(s->shell->view()), us);
    webkit_user_script_unref(us);
    gtk_widget_show(GTK_WIDGET(s->shell->window()));
    s->shell->load();
  } else {
    WebKitWebContext* ctx = webkit_web_context_new();
    // The bare window gets its own context with the web process sandbox on, matching the full
    // shell's conditions.
    webkit_web_context_set_sandbox_enabled(ctx, TRUE);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
                       // Zero marks "not yet", so only the first message sets the time.
                       if (*static_cast<double*>(p) == 0) *static_cast<double*>(p) = now_ms();
                       JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), "ok");
                       webkit_script_message_reply_return_value(reply, v);
                       g_object_unref(v);
                     }),
                     &first);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 920);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><p>bare</p><script>"
                              "window.webkit.messageHandlers.bare.postMessage('{}');</script></body></html>",
                              "about:blank");
  }
  // On a 30 s timeout the child prints nothing and exits 1, so the parent's sscanf fails and the
  // run counts as failed.
  if (!spin_until([&] { return first != 0; }, 30000)) return 1;
  // Waits a further 1.5 s so memory is read after the page has settled; the 5 s limit only bounds
  // that wait.
  double settle = now_ms() + 1500;
  spin_until([&] { return now_ms() > settle; }, 5000);
  Memory m = measure_memory(getpid());
  // The time printed is an absolute monotonic timestamp; the parent subtracts its own start taken
  // before fork.
  std::printf("%.3f %.1f %.1f %.1f\n", first, m.ui, m.web, m.network);
  std::fflush(stdout);
  return 0;
}

struct ChildResult {
  double startup_ms = 0;
  Memory mem;
  bool ok = false;
};

ChildResult spawn_child(const char* self, const std::string& kind) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Start is taken before fork, so start-up includes fork, exec and toolkit initialisation.
  double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout becomes the pipe, so its one result line goes to the parent.
    dup2(fds[1], 1);
    close(fds[0]);
    // Re-runs this binary in child mode; _exit(127) on a failed exec skips the parent's inherited
    // exit handlers and stdio buffers.
    execl(self, self, ("--child=" + kind).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its write end so read returns 0 once the child exits and the last write end
  // is gone.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult r;
  double first = 0;
  // All four numbers must parse; otherwise the result stays not ok.
  if (std::sscanf(out.c_str(), "%lf %lf %lf %lf", &first, &r.mem.ui, &r.mem.web, &r.mem.network) == 4) {
    r.startup_ms = first - start;
    r.ok = true;
  }
  return r;
}

// Full and bare runs alternate; a failed run is only reported and skipped, so the medians may
// cover fewer than five samples.
void startup_bench(const char* self) {
  const int runs = 5;
  std::vector<double> fs, bs;
  std::vector<Memory> fm, bm;
  for (int i = 0; i < runs; ++i) {
    for (const char* kind : {"full", "bare"}) {
      ChildResult r = spawn_child(self, kind);
      if (!r.ok) {
        std::printf("  (a %s run failed)\n", kind);
        continue;
      }
      (std::string(kind) == "full" ? fs : bs).push_back(r.startup_ms);
      (std::string(kind) == "full" ? fm : bm).push_back(r.mem);
    }
  }
  // Picks one Memory field by pointer to member and takes its median across runs.
  auto med = [](const std::vector<Memory>& v, double Memory::*f) {
    std::vector<double> x;
    for (const auto& m : v) x.push_back(m.*f);
    return median(x);
  };
  double f = median(fs), b = median(bs);
  std::printf("start-up to the first answered call, median of %d runs:\n", runs);
  std::printf("  program's shell: %.0f ms; bare WebKitGTK window (baseline): %.0f ms; ratio %.2f\n", f, b, b > 0 ? f / b : 0);
  std::printf("resident memory after start-up (MB), median of %d runs:\n", runs);
  for (auto [label, field] : {std::pair{"UI process     ", &Memory::ui}, std::pair{"web process    ", &Memory::web},
                              std::pair{"network process", &Memory::network}}) {
    double mf = med(fm, field), mb = med(bm, field);
    std::printf("  %s program %.1f, bare %.1f, ratio %.2f\n", label, mf, mb, mb > 0 ? mf / mb : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // Child mode is checked first, so a re-executed child skips the display check and the temporary
  // home and inherits the parent's environment, including HOME and the XDG paths set below.
  if (mode.rfind("--child=", 0) == 0) return child_main(mode.substr(8));
  if (!std::getenv("DISPLAY")) {
    std::printf("bench_bridge needs a display (run it under Xvfb); nothing measured\n");
    return 0;
  }
  // WebKit and the website data go to a temporary home.
  char tmpl[] = "/tmp/tarnel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string home = tmpl;
  setenv("HOME", home.c_str(), 1);
  // WebKit's data and cache, and the application data directory if it follows these variables, go
  // under the temporary home.
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  round_trip_bench();
  // /proc/self/exe names this binary, so each forked child re-executes the benchmark itself.
  startup_bench("/proc/self/exe");
  std::filesystem::remove_all(home);
  return 0;
}
