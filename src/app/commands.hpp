#pragma once
// What command bodies see of the application: managed states, the event
// sink, host services, and their typed arguments. Modules attach their bodies
// and states with the macros at the end, so no central file lists them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/app_error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel {

using json::Json;
using json::OJson;

// The managed states, in the order start-up registers them.
enum class StateKind : int {
  Tray = 0,
  Lifecycle,
  WindowRuntime,
  Shell,
  Settings,
  Hitl,
  Path,
  Embedded,
  Count
};

// One instance per state type, looked up by type. A state type declares
// `static constexpr StateKind kKind`.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    slots_[static_cast<int>(T::kKind)] = std::static_pointer_cast<void>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    return std::static_pointer_cast<T>(slots_[static_cast<int>(T::kKind)]);
  }
  bool has(StateKind k) const {
    std::lock_guard lk(mu_);
    return slots_[static_cast<int>(k)] != nullptr;
  }
  void manage_raw(StateKind k, std::shared_ptr<void> v) {
    std::lock_guard lk(mu_);
    slots_[static_cast<int>(k)] = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<void> slots_[static_cast<int>(StateKind::Count)];
};

// Pushes events to the page. Implementations keep the order of emits.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload_json: the event's payload as JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// The application handle handed to bodies.
class AppHandle {
 public:
  AppHandle(StateRegistry& states, EventSink& events) : states_(states), events_(events) {}
  StateRegistry& states() { return states_; }
  EventSink& events() { return events_; }
  void emit(std::string_view event, const Json& payload) { events_.emit(event, json::dump_compact(payload)); }
  void emit(std::string_view event, const OJson& payload) { events_.emit(event, json::dump_compact(payload)); }

  // Host services (window operations, dialogs, ...) registered by the
  // windowed program; absent (nullptr) in headless tools and tests.
  template <class T>
  T* service() const {
    std::lock_guard lk(mu_);
    auto it = services_.find(std::type_index(typeid(T)));
    return it == services_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  void provide(std::shared_ptr<T> svc) {
    std::lock_guard lk(mu_);
    services_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(svc));
  }

 private:
  StateRegistry& states_;
  EventSink& events_;
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

// What a body returns: a result already written as JSON, or an error string.
struct Outcome {
  bool ok = true;
  std::string text;  // compact JSON when ok; the error text otherwise

  static Outcome json(const Json& v) { return {true, json::dump_compact(v)}; }
  static Outcome json(const OJson& v) { return {true, json::dump_compact(v)}; }
  static Outcome raw_json(std::string text) { return {true, std::move(text)}; }
  static Outcome null() { return {true, "null"}; }
  static Outcome flag(bool b) { return {true, b ? "true" : "false"}; }
  static Outcome string(std::string_view s) { return {true, json::quote(s)}; }
  static Outcome error(std::string message) { return {false, std::move(message)}; }
  static Outcome error(const AppError& e) { return {false, e.to_json()}; }
};

// Argument types of the command table.
enum class ArgType { Text, OptText, Flag, OptFlag, Texts, U32, I32, OptU32, OptU64, Messages, StoredMessages };

class CommandCall;
using Body = std::function<Outcome(CommandCall&)>;

// Checks one record of a list argument ("messages", "stored messages");
// returns the reader's error text for an ill-formed record.
using RecordCheck = std::function<std::optional<std::string>(const Json&)>;

// The arguments of one call, read and converted before the body runs.
class CommandCall {
 public:
  struct Value {
    std::string_view key;  // the declaration's key (static storage)
    ArgType type;
    Json value;  // converted value; null for an absent optional
    bool present = false;
  };

  CommandCall(AppHandle& app, std::string_view name) : app_(app), name_(name) {}

  AppHandle& app() { return app_; }
  std::string_view name() const { return name_; }
  template <class T>
  T& state() {
    auto p = app_.states().get<T>();
    return *p;
  }
  template <class T>
  std::shared_ptr<T> state_ptr() {
    return app_.states().get<T>();
  }

  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::int32_t i32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  // The list of a "messages" or "stored messages" argument, each record checked.
  const Json& records(std::string_view key) const;

  std::vector<Value>& values() { return values_; }

 private:
  const Value& find(std::string_view key) const;
  AppHandle& app_;
  std::string_view name_;
  std::vector<Value> values_;
};

// Registration hooks (static initialisers in the modules).
bool attach_body(std::string_view command, Body body);
bool attach_record_check(ArgType type, RecordCheck check);
using StateFactory = std::function<std::shared_ptr<void>()>;
bool attach_state_factory(StateKind kind, StateFactory make);

// Creates every state whose module is built, in start-up order.
void register_managed_states(StateRegistry& registry);

#define TARNEL_CONCAT_INNER(a, b) a##b
#define TARNEL_CONCAT(a, b) TARNEL_CONCAT_INNER(a, b)
// Attaches a body to a declared command: TARNEL_COMMAND("get_agent_settings", fn);
#define TARNEL_COMMAND(NAME, FN) \
  [[maybe_unused]] static const bool TARNEL_CONCAT(tarnel_cmd_, __LINE__) = ::tarnel::attach_body(NAME, FN)
// Registers how start-up creates a managed state type.
#define TARNEL_MANAGED_STATE(TYPE, MAKE)                                                       \
  [[maybe_unused]] static const bool TARNEL_CONCAT(tarnel_state_, __LINE__) =                  \
      ::tarnel::attach_state_factory(TYPE::kKind, []() -> std::shared_ptr<void> { return MAKE; })

}  // namespace tarnel
