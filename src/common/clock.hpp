#pragma once
// Wall clock seam: whole Unix seconds (0 before 1970). Tests may pin it.
#include <cstdint>
#include <functional>

namespace tarnel::clock {

std::uint64_t now_unix_secs();
std::uint64_t now_unix_millis();
// Replaces the clock (nullptr restores the system clock). Not thread-safe:
// set it before the code under test runs.
void set_for_tests(std::function<std::int64_t()> unix_secs);

}  // namespace tarnel::clock
