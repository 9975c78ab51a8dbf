// Round trip of a trivial command through shell_session_run on a warm
// session (dispatcher, validation, approval check, wrapped line, markers,
// events, parsing, audit line), beside a bare round trip to the same bash:
// one line written to its pty and the echo of a token seen in its output.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/shell_session.hpp"
#include "app/dispatcher.hpp"

using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the recent terminal output and wakes a waiter looking for a token.
class WatchSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    if (event != "shell-output") return;
    std::lock_guard lk(mu_);
    seen_ += payload;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }
  bool wait_for(const std::string& token) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return seen_.find(token) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarnel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::filesystem::path home(tmpl);
  setenv("HOME", tmpl, 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  int rc = 0;
  {
    // The states go before the handle and the sink their reader thread uses.
    WatchSink sink;
    StateRegistry states;
    AppHandle app(states, sink);
    register_managed_states(states);
    {
      Dispatcher dispatcher(app);
      Json args = {{"command", "true"}, {"cwd", home.string()}};
      auto run = [&] {
        std::promise<Outcome> p;
        auto f = p.get_future();
        dispatcher.invoke("shell_session_run", CallArgs(args), [&p](Outcome o) { p.set_value(std::move(o)); });
        return f.get();
      };
      for (int i = 0; i < 20; ++i) {
        Outcome o = run();
        if (!o.ok || o.text.find("\"completed\"") == std::string::npos) {
          std::fprintf(stderr, "warm-up run failed: %s\n", o.text.c_str());
          return 1;
        }
      }
      auto terminal = states.get<ShellSessionState>()->session->terminal;

      const int rounds = 5, per_round = 200;
      std::vector<double> bare, full;
      int token = 0;
      for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < per_round; ++i) {
          std::string mark = "<b" + std::to_string(++token) + ">";
          sink.clear();
          auto t0 = Clock::now();
          if (!terminal->write_line("echo '" + mark + "'\n") || !sink.wait_for(mark)) {
            std::fprintf(stderr, "bare round trip failed\n");
            return 1;
          }
          bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        for (int i = 0; i < per_round; ++i) {
          auto t0 = Clock::now();
          Outcome o = run();
          full.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (!o.ok) {
            std::fprintf(stderr, "run failed: %s\n", o.text.c_str());
            return 1;
          }
        }
      }
      double b = median(bare), f = median(full);
      std::printf("bare pty round trip (median):         %9.1f us\n", b);
      std::printf("shell_session_run round trip (median): %9.1f us\n", f);
      std::printf("shell_session_run / bare pty ratio:    %9.2f\n", f / b);
      states.get<ShellSessionState>()->session.reset();
      terminal.reset();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
