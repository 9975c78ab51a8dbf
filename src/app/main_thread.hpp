#pragma once
// The window's thread, as a host service: command bodies that touch windows,
// menus or the tray post their work to it. Provided by the windowed program
// (app.service<MainThread>()); absent in headless tools and tests.
#include <functional>

namespace tarnel {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Runs fn later on the main thread, in the same first-in first-out order as
  // the replies and events sent to the page.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits until it has run. Runs it at once
  // when called on the main thread. Returns false (fn not run) when the
  // program is shutting down.
  virtual bool run_sync(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
};

}  // namespace tarnel
