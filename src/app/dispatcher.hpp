#pragma once
// The native end of the page bridge: matches a command name, reads its
// declared arguments, runs its body on the right thread and answers once.
//
// Threads: synchronous commands run one at a time, in arrival order, on one
// serial command thread (a shell run may take minutes; the window's thread
// must stay free). `shell_session_interrupt` and `shell_session_status` run
// at once on the caller's thread, beside the queue, so Stop works during a
// run. The five asynchronous commands run on a small pool.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/command_table.hpp"
#include "app/commands.hpp"

namespace tarnel {

// The arguments as the bridge hands them over: a parsed JSON value, or a raw
// byte body (which no command accepts).
struct RawBytes {
  std::string bytes;
};
using CallArgs = std::variant<Json, RawBytes>;

// Answers the page's call once, from any thread.
using ReplyFn = std::function<void(Outcome)>;

class Dispatcher {
 public:
  explicit Dispatcher(AppHandle& app, std::size_t pool_threads = 8);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False (and no answer) when no command has this name: the caller refuses
  // the call with not_found_text(name).
  bool invoke(std::string name, CallArgs args, ReplyFn reply);
  static std::string not_found_text(std::string_view name);

  // Finds a declaration by exact, case-sensitive name; nullptr if none.
  static const CommandDecl* match(std::string_view name);

  // Reads the arguments and runs the body on the calling thread.
  Outcome run_here(const CommandDecl& decl, const CallArgs& args);

  // Reads the declared states and arguments into `call`, in order; the first
  // failure is returned as the call's answer.
  std::optional<Outcome> read_params(const CommandDecl& decl, const CallArgs& args, CommandCall& call);

  // Declared commands that have no body in this build.
  static std::vector<std::string> commands_without_body();

  // Stops accepting work and joins the threads (pending calls are answered
  // with an error).
  void shutdown();

 private:
  struct Job {
    const CommandDecl* decl;
    CallArgs args;
    ReplyFn reply;
  };
  void serial_loop();
  void pool_loop();

  AppHandle& app_;
  std::mutex mu_;
  std::condition_variable serial_cv_, pool_cv_;
  std::deque<Job> serial_q_, pool_q_;
  bool stopping_ = false;
  std::thread serial_;
  std::vector<std::thread> pool_;
};

}  // namespace tarnel
