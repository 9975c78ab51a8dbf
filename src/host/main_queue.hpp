#pragma once
// One first-in first-out queue of work for the GTK main thread. Replies,
// events and window work from every thread go through it, so the page sees
// them in the order they were sent.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/main_thread.hpp"

namespace tarnel::host {

class MainQueue : public MainThread {
 public:
  // Must be created on the main thread (the thread that runs the GLib loop).
  MainQueue();
  ~MainQueue() override;

  void post(std::function<void()> fn) override;
  bool run_sync(std::function<void()> fn) override;
  bool on_main_thread() const override;

  // Refuses new work and releases every waiter of run_sync; queued work is
  // dropped. Called on the main thread when the loop ends.
  void stop();

 private:
  static int drain_cb(void* self);
  void drain();

  std::thread::id main_id_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool stopped_ = false;
  unsigned source_id_ = 0;
};

}  // namespace tarnel::host
