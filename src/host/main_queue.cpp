/*
 * Runs work on the thread that created the queue. Each batch gets one GLib idle source: post
 * appends under mu_ and schedules a source only when none is pending, and drain_cb swaps the whole
 * deque out and runs it outside the lock. run_sync queues a wrapper that flags completion and then
 * waits on done_cv_. After stop, posts are ignored and waiters wake.
 */
#include "host/main_queue.hpp"

#include <glib.h>

#include <memory>

namespace tarnel::host {

MainQueue::MainQueue() : main_id_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() {
  stop();
  std::lock_guard lk(mu_);
  if (source_id_) g_source_remove(source_id_);
}

bool MainQueue::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

void MainQueue::post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    // scheduled_ keeps at most one idle source pending, so posts made before it fires join the
    // same batch.
    source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_cb, this, nullptr);
  }
}

int MainQueue::drain_cb(void* self) {
  auto* q = static_cast<MainQueue*>(self);
  q->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(mu_);
    batch.swap(queue_);
    scheduled_ = false;
    source_id_ = 0;
  }
  // Work posted while this batch runs lands in a new batch, behind it.
  for (auto& fn : batch) {
    if (fn) fn();
  }
}

bool MainQueue::run_sync(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  struct Wait {
    bool done = false;
    bool ran = false;
  };
  auto w = std::make_shared<Wait>();
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    queue_.push_back([this, w, fn = std::move(fn)] {
      fn();
      std::lock_guard lk2(mu_);
      w->done = true;
      w->ran = true;
      done_cv_.notify_all();
    });
    if (!scheduled_) {
      scheduled_ = true;
      source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_cb, this, nullptr);
    }
  }
  std::unique_lock lk(mu_);
  // Waking on stopped_ as well means a waiter whose work stop dropped returns false instead of
  // blocking for ever.
  done_cv_.wait(lk, [&] { return w->done || stopped_; });
  return w->ran;
}

void MainQueue::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    done_cv_.notify_all();
  }
  // Destroyed outside the lock: their captures may post again (refused).
}

}  // namespace tarnel::host
