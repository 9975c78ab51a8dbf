/*
 * Tests MainQueue, which hands closures from other threads to the thread running the default GLib
 * main context. post queues work without waiting, run_sync blocks until its closure has run, and
 * stop releases waiters and refuses later work. No main loop runs here, so spin_until drives the
 * context by hand.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/main_queue.hpp"

using namespace tarnel::host;

namespace {

// Runs the default main context until `done` or a time limit.
template <class F>
bool spin_until(F done, int ms = 5000) {
  // Gives up and returns false once ms milliseconds have passed. Each pass runs one non-blocking
  // iteration and then sleeps 100 µs.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace

TEST(MainQueue, KeepsArrivalOrderAcrossPostAndRunSync) {
  MainQueue q;
  std::vector<int> seen;  // touched on the main thread only
  std::atomic<bool> finished{false};
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Every hundredth item (i = 99, 199, …) goes through run_sync, so posted and synchronous
      // work must come out in one shared order.
      if (i % 100 == 99) {
        bool ran = q.run_sync([&, i] { seen.push_back(i); });
        EXPECT_TRUE(ran);
      } else {
        q.post([&, i] { seen.push_back(i); });
      }
    }
    finished = true;
  });
  ASSERT_TRUE(spin_until([&] { return finished.load() && seen.size() == 2000; }));
  producer.join();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(MainQueue, RunSyncOnTheMainThreadRunsAtOnce) {
  MainQueue q;
  bool ran = false;
  EXPECT_TRUE(q.on_main_thread());
  EXPECT_TRUE(q.run_sync([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(MainQueue, StopReleasesWaitersAndRefusesNewWork) {
  MainQueue q;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = q.run_sync([] {}) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);  // the main loop has not run: still waiting
  q.stop();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  bool ran = false;
  q.post([&] { ran = true; });
  std::thread([&] { EXPECT_FALSE(q.run_sync([&] { ran = true; })); }).join();
  // Pumps the context for 50 ms, giving any work queued after stop a chance to run before ran is
  // checked.
  spin_until([] { return false; }, 50);
  EXPECT_FALSE(ran);
}
