/*
 * Runs commands without a window. HeadlessApp wires together a StateRegistry, an AppHandle over a
 * RecordingSink and a Dispatcher, and call turns the dispatcher's reply callback into a blocking
 * wait. RecordingSink keeps every emitted event under its mutex so callers can inspect them later.
 */
#include "app/headless.hpp"

#include <fmt/format.h>

#include <future>

namespace tarnel {

void RecordingSink::emit(std::string_view event, std::string payload_json) {
  // Printed before the lock is taken, so echoed lines are not ordered by the mutex and may
  // interleave with other output.
  if (echo) fmt::print(stderr, "event {} {}\n", event, payload_json);
  std::lock_guard lk(mu_);
  events_.push_back({std::string(event), std::move(payload_json)});
}

std::vector<RecordingSink::Event> RecordingSink::events() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the caller can read it while other threads keep emitting.
  return events_;
}

void RecordingSink::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

HeadlessApp::HeadlessApp() { register_managed_states(states); }
// Stops the worker threads and answers queued calls before any member is destroyed.
HeadlessApp::~HeadlessApp() { dispatcher.shutdown(); }

Outcome HeadlessApp::call(std::string_view name, const Json& args) {
  // The promise is held in a shared_ptr because ReplyFn is a std::function, which needs a copyable
  // callable, and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto fut = promise->get_future();
  bool handled = dispatcher.invoke(std::string(name), CallArgs(args), [promise](Outcome o) { promise->set_value(std::move(o)); });
  if (!handled) return Outcome::error(Dispatcher::not_found_text(name));
  // Blocks until the reply arrives; for an immediate command the reply was already given inside
  // invoke.
  return fut.get();
}

Outcome HeadlessApp::call_json(std::string_view name, std::string_view args_json) {
  auto parsed = json::parse_value(args_json);
  if (!parsed) return Outcome::error(parsed.error());
  return call(name, *parsed);
}

}  // namespace tarnel
