#pragma once
// Timing helpers shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <functional>

namespace tarnel::bench {

// Mean time of one call over `iterations` calls, after a warm-up of a tenth
// as many (at least one), in the unit of Duration.
template <class Duration, class F>
double per_call(F&& f, int iterations) {
  for (int i = 0; i < std::max(1, iterations / 10); ++i) f();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, typename Duration::period>(t1 - t0).count() / iterations;
}

// Best of several timed rounds, in milliseconds, after one warm-up call.
inline double best_ms(const std::function<void()>& f, int rounds) {
  f();
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace tarnel::bench
