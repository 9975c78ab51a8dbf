#pragma once
// A private X server (Xvfb) with the openbox window manager for one test, and
// a test window made with raw XCB that records the clicks and keys it gets.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace tarnel::testing {

class XSession {
 public:
  // Starts Xvfb on a free display and openbox on it, and points DISPLAY at
  // it for the life of the object.
  XSession();
  ~XSession();
  const std::string& display() const { return display_; }
  bool ok() const { return ok_; }

 private:
  std::string display_;
  pid_t xvfb_ = -1, wm_ = -1;
  xcb_connection_t* conn_ = nullptr;
  bool ok_ = false;
  std::unique_ptr<ScopedEnv> env_;
};

class TestWindow {
 public:
  struct Options {
    std::string title;               // set as _NET_WM_NAME (UTF-8)
    std::optional<std::string> legacy_title = std::nullopt;  // set as WM_NAME (Latin-1 STRING) instead
    bool set_pid = true;
    std::uint32_t background = 0xff0000;
  };
  explicit TestWindow(const Options& o);
  ~TestWindow();
  xcb_window_t id() const { return win_; }
  // Asks the window manager to activate the window; true once it has focus.
  bool activate();
  // The window's top left corner on the screen.
  std::pair<int, int> origin();
  // What the window received.
  std::string typed();
  std::vector<std::pair<int, int>> clicks();  // root positions
  // Waits until pred() holds (checked every 20 ms).
  static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the window manager lists the window among its clients.
  static bool is_managed(xcb_connection_t* c, xcb_window_t w);
  // Takes the CLIPBOARD and never answers requests for it.
  void own_clipboard_silently();

 private:
  void loop();
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t win_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string typed_;
  std::vector<std::pair<int, int>> clicks_;
};

// Runs a shell command; returns its exit status.
int run_shell(const std::string& command);
// Output of a shell command.
std::string shell_output(const std::string& command);

}  // namespace tarnel::testing
