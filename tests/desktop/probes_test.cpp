// Desktop probes and input simulation on a private X server per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/desktop_probes.hpp"
#include "app/headless.hpp"
#include "common/files.hpp"
#include "desktop/xsession.hpp"
#include "support/support.hpp"

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::testing::ScopedEnv;
using tarnel::testing::TempHome;
using tarnel::testing::TestWindow;
using tarnel::testing::XSession;

namespace {

// Members are built in declaration order: the X session sets DISPLAY in its constructor before the
// headless app is created, and teardown runs in reverse, so the app goes before the display does.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb and openbox did not start"; }
  Outcome call(std::string_view command, const Json& args = Json::object()) { return h_.call(command, args); }
  std::string active_window() { return call("get_active_window").text; }
  // The JSON that get_active_window prints, with keys in the order app_name, os, window_title.
  static std::string window_json(const std::string& app, const std::string& title) {
    OJson j;
    j["app_name"] = app;
    j["os"] = "linux";
    j["window_title"] = title;
    return json::dump_compact(j);
  }
  // /proc/self/comm holds this process's command name followed by a newline. Test windows carry
  // this process's id, so their app name is expected to be this name.
  std::string own_name() {
    std::string comm = tarnel::testing::read_text("/proc/self/comm");
    return comm.substr(0, comm.find('\n'));
  }

  TempHome home_;
  XSession x_;
  HeadlessApp h_;
};

}  // namespace

TEST_F(Probes, ActiveWindowNamesTheWindowInFrontAndItsProcess) {
  // With no window in front, the app name is "Unknown" and the title empty.
  EXPECT_EQ(active_window(), window_json("Unknown", ""));  // nothing in front yet

  struct Case {
    TestWindow::Options window;
    std::string app, title;
  };
  const std::string long_title(600, 'a');
  // The title is trimmed. A Latin-1 WM_NAME (é as the single byte E9) comes back as UTF-8, and
  // without a process id the app is "Unknown". A 600-character title is cut to 511.
  const Case cases[] = {
      {{"  \xC3\x9C" "ber ||| test \xF0\x9F\xA6\x99 "}, own_name(), "\xC3\x9C" "ber ||| test \xF0\x9F\xA6\x99"},
      {{"", std::string("Caf\xE9"), false}, "Unknown", "Caf\xC3\xA9"},  // WM_NAME in Latin-1, no process id
      {{long_title}, own_name(), std::string(511, 'a')},
  };
  for (const auto& c : cases) {
    TestWindow w(c.window);
    ASSERT_TRUE(w.activate());
    const std::string want = window_json(c.app, c.title);
    // Focus changes arrive asynchronously, so the probe is polled until it matches.
    EXPECT_TRUE(TestWindow::wait_until([&] { return active_window() == want; })) << active_window() << " vs " << want;
  }
  // Every window is gone again.
  EXPECT_TRUE(TestWindow::wait_until([&] { return active_window() == window_json("Unknown", ""); })) << active_window();
}

TEST_F(Probes, ClipboardTextIsTrimmed) {
  // With no clipboard owner, the read gives an empty string rather than an error.
  EXPECT_EQ(call("get_clipboard_text").text, "\"\"");  // nobody holds the clipboard
  struct Case {
    std::string set, want;
  };
  // Trimming removes Unicode White_Space at both ends, the trailing ideographic space included,
  // but keeps the inner "\r\n". The 1 MiB case has no blanks and must arrive whole.
  const Case cases[] = {
      {"  hi  \n", "hi"},
      {"\t h\xC3\xA9llo \xE2\x9C\x93\r\nsecond line\xE3\x80\x80", "h\xC3\xA9llo \xE2\x9C\x93\r\nsecond line"},
      {std::string(1 << 20, 'x') + "end", std::string(1 << 20, 'x') + "end"},  // handed over in chunks
  };
  tarnel::testing::TempDir tmp;
  for (const auto& c : cases) {
    tarnel::testing::write_text(tmp / "clip.txt", c.set);
    // xclip keeps running in the background as the clipboard owner until another owner replaces
    // it.
    ASSERT_EQ(tarnel::testing::run_shell("xclip -selection clipboard -i < '" + (tmp / "clip.txt").string() + "'"), 0);
    const std::string want = json::quote(c.want);
    EXPECT_TRUE(TestWindow::wait_until([&] { return call("get_clipboard_text").text == want; }))
        << call("get_clipboard_text").text.substr(0, 80);
  }
}

TEST_F(Probes, ClipboardWithoutTextReadsEmpty) {
  tarnel::testing::TempDir tmp;
  ASSERT_EQ(tarnel::testing::run_shell("convert -size 2x2 xc:gray '" + (tmp / "p.png").string() + "'"), 0);
  ASSERT_EQ(tarnel::testing::run_shell("xclip -selection clipboard -t image/png -i '" + (tmp / "p.png").string() + "'"), 0);
  // Waits until xclip really offers image/png, so the read below meets an owner that holds no
  // text.
  ASSERT_TRUE(TestWindow::wait_until([] {
    return tarnel::testing::shell_output("xclip -selection clipboard -o -t TARGETS 2>/dev/null").find("image/png") !=
           std::string::npos;
  }));
  // A clipboard holding no text reads as empty and is not an error.
  auto o = call("get_clipboard_text");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "\"\"");
}

TEST_F(Probes, ClipboardOwnerThatNeverAnswersTimesOut) {
  TestWindow owner({"silent owner"});
  // The window takes the clipboard, but its reader loop never answers selection requests, so the
  // read can only time out.
  owner.own_clipboard_silently();
  const auto start = std::chrono::steady_clock::now();
  auto o = call("get_clipboard_text");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Clipboard read failed: the clipboard owner did not answer in time");
  // The read waits the whole timeout and gives up less than 3 seconds after it.
  EXPECT_GE(took, desktop::kClipboardTimeout);
  EXPECT_LT(took, desktop::kClipboardTimeout + 3s);
}

TEST_F(Probes, ClickReachesTheWindowUnderThePointer) {
  TestWindow w({"click target"});
  ASSERT_TRUE(w.activate());
  auto [x0, y0] = w.origin();
  // The point is 40, 30 inside the window, given in screen coordinates, as the window's recorded
  // clicks are.
  auto o = call("simulate_click", Json{{"x", x0 + 40}, {"y", y0 + 30}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "null");
  ASSERT_TRUE(TestWindow::wait_until([&] { return !w.clicks().empty(); }));
  EXPECT_EQ(w.clicks().front(), std::make_pair(x0 + 40, y0 + 30));

  // Positions off the screen are passed on; the pointer stops at the edge.
  o = call("simulate_click", Json{{"x", -20}, {"y", 5}});
  EXPECT_EQ(o.text, "null");
  // The pointer is clamped to the screen, so x = -20 ends up at 0 and y stays 5.
  EXPECT_EQ(tarnel::testing::shell_output("xdotool getmouselocation --shell | head -2"), "X=0\nY=5\n");
  // A fractional position is an argument error.
  EXPECT_FALSE(call("simulate_click", Json{{"x", 10.5}, {"y", 5}}).ok);
}

TEST_F(Probes, TypedTextReachesTheFocusedWindow) {
  TestWindow w({"typing target"});
  ASSERT_TRUE(w.activate());
  // Covers ASCII punctuation, Latin-1, a BMP symbol, an emoji outside the BMP and a newline, all
  // of which the reader maps back from key symbols.
  const std::string text = "Hello, World! h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80 ~\n";
  auto o = call("simulate_typing", Json{{"text", text}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_TRUE(TestWindow::wait_until([&] { return w.typed() == text; })) << w.typed();

  EXPECT_EQ(call("simulate_typing", Json{{"text", ""}}).text, "null");
  // Empty text is accepted; the short sleep gives any stray key events time to arrive before
  // checking that nothing was added.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.typed(), text);
}

TEST_F(Probes, ScreenCaptureFailsAndWritesNothing) {
  auto o = call("capture_screen");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Unsupported operating system for screen capture");
  // The cache folder is still created even though no capture is taken.
  EXPECT_TRUE(std::filesystem::is_directory(home_.home() / ".cache/com.tarnelstudio.tarnel"));
  EXPECT_FALSE(std::filesystem::exists(home_.home() / ".cache/com.tarnelstudio.tarnel/screenshot.png"));
}

TEST(ProbesWithoutDisplay, AnswerWithTheFallbacks) {
  TempHome home;
  // Runs once with no Wayland display and once with one, each with DISPLAY unset.
  for (const auto& wayland : {std::optional<std::string>(), std::optional<std::string>("wayland-0")}) {
    ScopedEnv no_x("DISPLAY", std::nullopt);
    ScopedEnv way("WAYLAND_DISPLAY", wayland);
    HeadlessApp h;
    // Without X the title falls back to "Unknown Window", not the empty title an X session gives.
    EXPECT_EQ(h.call("get_active_window").text, R"({"app_name":"Unknown","os":"linux","window_title":"Unknown Window"})");
    auto clip = h.call("get_clipboard_text");
    EXPECT_FALSE(clip.ok);
    // The clipboard message names Wayland only when WAYLAND_DISPLAY is set.
    EXPECT_EQ(clip.text, wayland ? "Clipboard read failed: no X11 display is available in this Wayland session"
                                 : "Clipboard read failed: no X11 display is available");
    for (const auto& [command, args] : {std::pair{"simulate_click", Json{{"x", 1}, {"y", 2}}},
                                        std::pair{"simulate_typing", Json{{"text", "a"}}},
                                        std::pair{"simulate_typing", Json{{"text", ""}}}}) {
      auto o = h.call(command, args);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, "Unsupported operating system for input simulation");
    }
    auto shot = h.call("capture_screen");
    EXPECT_EQ(shot.text, "Unsupported operating system for screen capture");
    EXPECT_TRUE(std::filesystem::is_directory(home.home() / ".cache/com.tarnelstudio.tarnel"));
    EXPECT_FALSE(std::filesystem::exists(home.home() / ".cache/com.tarnelstudio.tarnel/screenshot.png"));
    // Accessibility permission is always reported as granted, and requesting it does nothing.
    EXPECT_EQ(h.call("check_accessibility_permissions").text, "true");
    EXPECT_EQ(h.call("request_accessibility_permissions").text, "null");
  }
}

TEST(ProbesWithoutDisplay, CacheFolderFailures) {
  TempHome home;
  ScopedEnv no_x("DISPLAY", std::nullopt);
  // The cache folder's place is taken by a file.
  tarnel::testing::write_text(home.home() / ".cache/com.tarnelstudio.tarnel", "x");
  HeadlessApp h;
  auto o = h.call("capture_screen");
  // A file where the cache folder should be makes creating it fail with ENOTDIR, reported through
  // the OS error text.
  EXPECT_EQ(o.text, "Failed to create cache directory: " + files::os_error_text(ENOTDIR));
}
