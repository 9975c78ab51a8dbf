#pragma once
// The application without a window: every managed state, the dispatcher and
// an event sink that records events. Used by tarnel-invoke and by tests that
// call commands by name.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

namespace tarnel {

class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  void emit(std::string_view event, std::string payload_json) override;
  std::vector<Event> events() const;
  void clear();
  // Also print each event to stderr as "event NAME PAYLOAD".
  bool echo = false;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class HeadlessApp {
 public:
  HeadlessApp();
  ~HeadlessApp();
  // Calls a command through the real dispatcher and waits for its answer.
  // A name that matches no command gives the not-found text as an error.
  Outcome call(std::string_view name, const Json& args = Json::object());
  Outcome call_json(std::string_view name, std::string_view args_json);

  // Declared so that the states (whose threads, such as a shell session's
  // reader, may still emit) are destroyed before the handle and the sink.
  RecordingSink sink;
  AppHandle app{states, sink};
  StateRegistry states;
  Dispatcher dispatcher{app};
};

}  // namespace tarnel
