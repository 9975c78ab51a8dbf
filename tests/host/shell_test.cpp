// The shell in a real WebKitGTK view (needs DISPLAY; skipped without one):
// the page's calls, their replies from other threads, and event order.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "host/shell.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace tarnel::host;

namespace {

// Brotli-compresses text at quality 5 into a buffer kept in store and returns an asset pointing at
// that buffer. The pointer comes from store.back(), so store must not reallocate while the asset
// is in use.
EmbeddedAsset compressed(const char* path, const std::string& text, std::vector<std::vector<uint8_t>>& store) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  store.push_back(std::move(out));
  return {path, store.back().data(), size, text.size()};
}

// Same as the queue test's helper, but with a 20 s default for page loads and dialogs, and a 200
// µs sleep per pass.
template <class F>
bool spin_until(F done, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The raw protocol of the page-side client, for scripts run by the tests.
const char* kPageHelpers = R"JS(
window.__call = async (cmd, args, token) => {
  const t = token === undefined ? window.__tarnelBridge.token : token;
  return JSON.parse(await window.webkit.messageHandlers.tarnel.postMessage(JSON.stringify({cmd, args, token: t})));
};
)JS";

}  // namespace

// One window and web view are shared by the whole suite. They are built once in SetUpTestSuite and
// left null without a display, which makes every test skip. The shell calls a lambda that reads
// the static invoker at call time, so each test can install its own handler.
class ShellTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<tarnel::testing::TempHome> home;
  static inline std::unique_ptr<MainQueue> queue;
  static inline std::unique_ptr<Shell> shell;
  static inline std::vector<std::vector<uint8_t>> store;
  static inline std::vector<EmbeddedAsset> table;
  static inline Invoker invoker;  // replaced by each test

  static void SetUpTestSuite() {
    // Both DISPLAY and a successful gtk_init_check are needed. Returning early leaves shell null.
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return;
    home = std::make_unique<tarnel::testing::TempHome>();
    queue = std::make_unique<MainQueue>();
    // Each EmbeddedAsset points into store, so reserving first keeps the buffers from moving as
    // entries are pushed.
    store.reserve(4);
    table.push_back(compressed("/index.html", "<!doctype html><html><body><p id=t>test page</p></body></html>", store));
    ShellOptions opts;
    opts.assets = table;
    opts.scope.roots = {home->home()};
    shell = std::make_unique<Shell>(
        *queue, [](std::string name, CallArgs args, ReplyFn reply) { return invoker(std::move(name), std::move(args), std::move(reply)); },
        opts);
    bool loaded = false;
    // Waits for WEBKIT_LOAD_FINISHED of the first load. The handler is then disconnected by
    // matching its data pointer, because &loaded is a local that goes out of scope.
    g_signal_connect(shell->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &loaded);
    shell->load();
    spin_until([&] { return loaded; });
    g_signal_handlers_disconnect_matched(shell->view(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
  }
  static void TearDownTestSuite() {
    // Stopping the queue first releases any thread still blocked in run_sync before the shell and
    // queue are destroyed.
    if (queue) queue->stop();
    shell.reset();
    queue.reset();
    home.reset();
  }
  void SetUp() override {
    if (!shell) GTEST_SKIP() << "no display";
    // Installs window.__call in the page before each test. The body returns true so that js() has
    // a result to wait for.
    js(std::string(kPageHelpers) + "return true;");
  }

  // Runs an async function body in the page and returns its result as JSON.
  static Json js(const std::string& body) {
    // Runs body as an async JavaScript function and pumps the main context until the callback sets
    // done. A value whose JSON text is null becomes "null", and an empty text becomes an empty
    // Json.
    struct Result {
      bool done = false;
      std::string json;
      std::string error;
    } r;
    webkit_web_view_call_async_javascript_function(
        shell->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          auto* out = static_cast<Result*>(p);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v) {
            char* text = jsc_value_to_json(v, 0);
            out->json = text ? text : "null";
            g_free(text);
            g_object_unref(v);
          } else {
            out->error = err ? err->message : "failed";
            if (err) g_error_free(err);
          }
          out->done = true;
        },
        &r);
    EXPECT_TRUE(spin_until([&] { return r.done; }));
    EXPECT_EQ(r.error, "");
    return r.json.empty() ? Json() : Json::parse(r.json);
  }
};

TEST_F(ShellTest, EventsEmittedBeforeTheReplyReachThePageFirst) {
  std::vector<std::thread> threads;
  // The worker emits 100 events and then replies. Events emitted before the reply must reach the
  // page first, so the log reads 0..99 followed by the reply. The second reply must be dropped,
  // and the call resolves with the first.
  invoker = [&](std::string name, CallArgs, ReplyFn reply) {
    if (name != "slow_command") return false;
    threads.emplace_back([reply] {
      for (int i = 0; i < 100; ++i) shell->emit("shell-output", json::dump_compact(Json{{"i", i}}));
      reply(Outcome::json(Json{{"done", true}}));
      reply(Outcome::error("answered twice"));  // ignored: a call is answered once
    });
    return true;
  };
  Json got = js(R"JS(
    const log = [];
    window.__tarnelEmit = (name, payload) => log.push(JSON.parse(payload).i);
    const id = (await __call('plugin:event|listen', {event: 'shell-output'})).value;
    const r = await __call('slow_command', {});
    log.push(r);
    await __call('plugin:event|unlisten', {event: 'shell-output', eventId: id});
    return log;)JS");
  // The helper threads are joined before the vector they live in goes out of scope.
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), 101u) << got.dump();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(got[100], (Json{{"ok", true}, {"value", {{"done", true}}}}));
}

TEST_F(ShellTest, ConcurrentCallsAnsweredFromManyThreadsGetTheirOwnAnswers) {
  std::vector<std::thread> threads;
  std::mutex mu;
  // Each of the 150 calls replies from its own thread after (n*7919)%3000 µs, which scrambles the
  // completion order. For example, n=1 waits 1919 µs and n=2 waits 838 µs, so call 2 answers
  // first. Every third call fails with a message containing quotes, which must survive encoding.
  invoker = [&](std::string name, CallArgs args, ReplyFn reply) {
    int n = std::get<Json>(args).value("n", -1);
    std::lock_guard lk(mu);
    threads.emplace_back([=] {
      std::this_thread::sleep_for(std::chrono::microseconds((n * 7919) % 3000));
      if (n % 3 == 0) reply(Outcome::error(name + " failed: \"" + std::to_string(n) + "\""));
      else reply(Outcome::json(Json{{"n", n}}));
    });
    return true;
  };
  Json got = js(R"JS(
    const calls = [];
    for (let n = 0; n < 150; n++) calls.push(__call('cmd', {n}));
    return await Promise.all(calls);)JS");
  {
    // Held while joining because the invoker appends to threads under the same mutex.
    std::lock_guard lk(mu);
    for (auto& t : threads) t.join();
  }
  ASSERT_EQ(got.size(), 150u);
  for (int n = 0; n < 150; ++n) {
    const Json& r = got[static_cast<std::size_t>(n)];
    if (n % 3 == 0) EXPECT_EQ(r, (Json{{"ok", false}, {"error", "cmd failed: \"" + std::to_string(n) + "\""}}));
    else EXPECT_EQ(r, (Json{{"ok", true}, {"value", {{"n", n}}}}));
  }
}

TEST_F(ShellTest, BodiesCanRunWorkOnTheWindowThreadAndWait) {
  std::vector<std::thread> threads;
  invoker = [&](std::string, CallArgs, ReplyFn reply) {
    threads.emplace_back([reply] {
      std::string title;
      // run_sync blocks the worker until the window thread runs the closure. js() keeps pumping
      // the main context meanwhile, so the wait ends and the reply carries the window title.
      bool ran = queue->run_sync([&] { title = gtk_window_get_title(shell->window()); });
      reply(Outcome::json(Json{{"ran", ran}, {"title", title}}));
    });
    return true;
  };
  Json got = js("return await __call('get_window_title_somehow', {});");
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, (Json{{"ok", true}, {"value", {{"ran", true}, {"title", "Tarnel"}}}}));
}

TEST_F(ShellTest, OnlyTheTopFrameOfOurPageCarriesTheToken) {
  int reached = 0;
  invoker = [&](std::string, CallArgs, ReplyFn reply) {
    ++reached;
    reply(Outcome::null());
    return true;
  };
  Json got = js(R"JS(
    const frame = document.createElement('iframe');
    frame.src = '/frame.html';
    await new Promise(r => { frame.onload = r; document.body.appendChild(frame); });
    const w = frame.contentWindow;
    const hasToken = w.__tarnelBridge !== undefined;
    const text = await w.webkit.messageHandlers.tarnel.postMessage(JSON.stringify({cmd: 'x', args: {}, token: ''}));
    const blocked = document.createElement('iframe');
    blocked.src = 'asset://localhost/' + encodeURIComponent('/etc/hostname');
    document.body.appendChild(blocked);
    await new Promise(r => setTimeout(r, 300));
    let blockedHref = null;
    try { blockedHref = blocked.contentWindow.location.href; } catch (e) { blockedHref = 'cross-origin'; }
    frame.remove(); blocked.remove();
    return {hasToken, reply: JSON.parse(text), blockedHref};)JS");
  EXPECT_EQ(got["hasToken"], false);
  EXPECT_EQ(got["reply"], (Json{{"ok", false}, {"error", "Calls are accepted only from the application's own page"}}));
  EXPECT_EQ(got["blockedHref"], "about:blank");
  EXPECT_EQ(reached, 0);
}

TEST_F(ShellTest, EventsNobodyListensToAreNotPushed) {
  // The 100 ms waits let any pushed event arrive before the log is read. Event 'b' has no
  // listener, and the third emit comes after unlisten, so only the single 'a' push may appear.
  Json got = js(R"JS(
    const log = [];
    window.__tarnelEmit = (name) => log.push(name);
    const id = (await __call('plugin:event|listen', {event: 'a'})).value;
    await __call('plugin:event|emit', {event: 'b', payload: 1});
    await __call('plugin:event|emit', {event: 'a', payload: 2});
    await new Promise(r => setTimeout(r, 100));
    await __call('plugin:event|unlisten', {event: 'a', eventId: id});
    await __call('plugin:event|emit', {event: 'a', payload: 3});
    await new Promise(r => setTimeout(r, 100));
    return log;)JS");
  EXPECT_EQ(got, Json::array({"a"}));
}

TEST_F(ShellTest, WindowOperationsActOnTheWindow) {
  GtkWindow* w = shell->window();
  gtk_widget_show(GTK_WIDGET(w));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  // Sends a window command with the given label. Labels other than main must give
  // window-not-found.
  auto op = [&](const char* name, const char* label = "main") {
    return js(std::string("return await __call('plugin:window|") + name + "', {label: '" + label + "'});");
  };
  auto state = [&] { return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(w))); };
  // Each toggle is sent twice, first to maximize and then to restore. The state is polled because
  // it changes asynchronously after the call returns.
  for (const char* toggle : {"toggle_maximize", "internal_toggle_maximize"}) {
    EXPECT_EQ(op(toggle), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(spin_until([&] { return gtk_window_is_maximized(w); }, 5000)) << toggle;
    op(toggle);
    EXPECT_TRUE(spin_until([&] { return !gtk_window_is_maximized(w); }, 5000)) << toggle;
  }
  EXPECT_EQ(op("minimize", "other"), (Json{{"ok", false}, {"error", "window not found: other"}}));
  op("minimize");
  EXPECT_TRUE(spin_until([&] { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }, 5000));
  gtk_window_deiconify(w);
  op("hide");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
  // Hide takes effect at once, while close is refused by the ACL.
  EXPECT_EQ(op("close"), (Json{{"ok", false}, {"error", "Command plugin:window|close not allowed by ACL"}}));
}

// Each case starts the open call without awaiting it, answers the file chooser it shows, then
// awaits the stored promise. One picked file gives a path string, multiple: true gives an array,
// and a cancel gives null.
TEST_F(ShellTest, OpenDialogAnswersWithThePickedPathsOrNull) {
  fs::path a = home->home() / "a.png", b = home->home() / "b.txt";
  tarnel::testing::write_text(a, "a");
  tarnel::testing::write_text(b, "b");
  auto find_dialog = [] {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
    g_list_free(tops);
    return found;
  };
  struct Case {
    std::string options;
    std::vector<fs::path> pick;  // empty: cancel
    Json expected;
  } cases[] = {
      {"{title: 'Pick one', filters: [{name: 'Images', extensions: ['png']}], defaultPath: '" + home->home().string() + "'}",
       {a}, Json(a.string())},
      {"{multiple: true, defaultPath: '" + home->home().string() + "'}", {b}, Json::array({b.string()})},
      {"{}", {}, Json()},
  };
  for (const auto& c : cases) {
    js(std::string("window.__picked = __call('plugin:dialog|open', {options: ") + c.options + "}); return true;");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }, 10000)) << c.options;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (c.options.find("Pick one") != std::string::npos) {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick one");
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      EXPECT_EQ(g_slist_length(filters), 1u);
      g_slist_free(filters);
    }
    // The chooser applies a selection once its folder has loaded.
    for (std::size_t i = 0; i < c.pick.size(); ++i) {
      // Selection is retried until the chooser reports i+1 selected files.
      ASSERT_TRUE(spin_until([&] {
        gtk_file_chooser_select_filename(chooser, c.pick[i].c_str());
        GSList* l = gtk_file_chooser_get_filenames(chooser);
        guint n = g_slist_length(l);
        g_slist_free_full(l, g_free);
        return n == i + 1;
      }, 10000)) << c.pick[i];
    }
    // Accepts when there is a selection and cancels when pick is empty.
    gtk_dialog_response(GTK_DIALOG(dialog), c.pick.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    Json got = js("return await window.__picked;");
    EXPECT_EQ(got, (Json{{"ok", true}, {"value", c.expected}})) << c.options;
  }
}
