/*
 * Returns wall-clock time as Unix seconds or milliseconds, clamped to 0 before the epoch. A
 * function installed by set_for_tests can supply the seconds instead.
 */
#include "common/clock.hpp"

#include <chrono>

namespace tarnel::clock {

// A function-local static is initialised on first use, so calls from other static initialisers see
// it ready; an empty function means the system clock.
static std::function<std::int64_t()>& override_fn() {
  static std::function<std::int64_t()> fn;
  return fn;
}

std::uint64_t now_unix_secs() {
  if (auto& fn = override_fn()) {
    std::int64_t v = fn();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t now_unix_millis() {
  if (auto& fn = override_fn()) {
    std::int64_t v = fn();
    // The override gives whole seconds, so milliseconds are that value times 1000 with no
    // sub-second part; for example, 5 gives 5000.
    return v < 0 ? 0 : static_cast<std::uint64_t>(v) * 1000;
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void set_for_tests(std::function<std::int64_t()> fn) { override_fn() = std::move(fn); }

}  // namespace tarnel::clock
