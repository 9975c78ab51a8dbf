// Cost of matching a command name and reading its arguments, beside the cost
// of parsing the same JSON arguments alone (the floor any bridge pays).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "app/headless.hpp"
#include "timing.hpp"

using namespace tarnel;

namespace {

// Six fields of mixed types, including a null, so reading covers strings, numbers, a boolean and a
// null.
const char* kArgs =
    R"({"command":"git status --short","cwd":"/home/user/project","timeoutMs":120000,"stallMs":45000,"hitlApproved":false,"approvalToken":null})";


}  // namespace

int main() {
  HeadlessApp h;
  // A placeholder int is registered for every state kind not already managed, so no state lookup
  // during argument reading finds an empty slot.
  for (int k = 0; k < static_cast<int>(StateKind::Count); ++k)
    if (!h.states.has(static_cast<StateKind>(k))) h.states.manage_raw(static_cast<StateKind>(k), std::make_shared<int>(0));
  const int n = 200000;
  double best_parse = 1e18, best_full = 1e18, best_dispatch = 1e18;
  for (int round = 0; round < 5; ++round) {
    best_parse = std::min(best_parse, tarnel::bench::per_call<std::chrono::nanoseconds>([] { benchmark::DoNotOptimize(json::parse_value(kArgs)); }, n));
    // Parsed once per round outside the timed loop, so the dispatch figure holds only matching and
    // reading.
    const CallArgs parsed(json::parse_value(kArgs).value());
    best_dispatch = std::min(best_dispatch, tarnel::bench::per_call<std::chrono::nanoseconds>(
                                                [&] {
                                                  // Matching runs on every call, so its cost is part
                                                  // of the figure; the name is assumed to match.
                                                  const CommandDecl* d = Dispatcher::match("shell_session_run");
                                                  CommandCall call(h.app, d->name);
                                                  benchmark::DoNotOptimize(h.dispatcher.read_params(*d, parsed, call));
                                                },
                                                n));
    best_full = std::min(best_full, tarnel::bench::per_call<std::chrono::nanoseconds>(
                                        [&] {
                                          // The full figure adds parsing and moving the value into
                                          // CallArgs to the same matching and reading.
                                          Json v = json::parse_value(kArgs).value();
                                          const CommandDecl* d = Dispatcher::match("shell_session_run");
                                          CommandCall call(h.app, d->name);
                                          benchmark::DoNotOptimize(h.dispatcher.read_params(*d, CallArgs(std::move(v)), call));
                                        },
                                        n));
  }
  std::printf("parse arguments alone:          %8.1f ns/call\n", best_parse);
  std::printf("match + read arguments:         %8.1f ns/call\n", best_dispatch);
  std::printf("parse + match + read arguments: %8.1f ns/call\n", best_full);
  // Compares matching and reading alone against parsing alone; below 1 means the dispatch work
  // costs less than the parse.
  std::printf("dispatch overhead / parse ratio: %.3f\n", best_dispatch / best_parse);
  return 0;
}
