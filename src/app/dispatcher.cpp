/*
 * Routes a named call from the page to its command body. match finds the declaration by name
 * length and bytes, read_params checks states and converts the JSON arguments into a CommandCall,
 * and run_here runs the body that was resolved once from the process-wide registries. invoke runs
 * immediate commands on the caller's thread and queues the rest for one serial thread or a thread
 * pool; both queues share mu_ and stopping_. Body lookup is fixed the first time resolved() runs,
 * which happens in the Dispatcher constructor or in commands_without_body. shutdown joins every
 * thread and then answers whatever is still queued.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>

namespace tarnel {

// ---------------------------------------------------------------- registries

namespace {

// Process-wide store that the attach functions fill and the dispatcher reads; its fields are
// accessed only while holding mu.
struct Registries {
  std::mutex mu;
  std::map<std::string, Body, std::less<>> bodies;
  std::vector<std::string> unknown;  // bodies attached to names nobody declared
  RecordCheck messages_check;
  RecordCheck stored_check;
  // One factory slot per StateKind, indexed by the enum's integer value; an empty std::function
  // means no factory was attached.
  StateFactory states[static_cast<int>(StateKind::Count)];
};

Registries& registries() {
  // A function-local static is constructed on first use, so attach calls made while other files
  // initialise their statics find it ready, whatever order those files initialise in.
  static Registries r;
  return r;
}

// Bodies resolved once, by index into the command table.
struct ResolvedBodies {
  std::vector<const Body*> by_index;
};

const ResolvedBodies& resolved() {
  // Built once, on the first call; by_index[i] points at the body for table entry i or stays
  // nullptr, and the pointers stay valid because std::map nodes never move.
  static const ResolvedBodies rb = [] {
    ResolvedBodies out;
    auto table = command_table();
    auto& reg = registries();
    std::lock_guard lk(reg.mu);
    out.by_index.resize(table.size(), nullptr);
    for (std::size_t i = 0; i < table.size(); ++i) {
      auto it = reg.bodies.find(table[i].name);
      if (it != reg.bodies.end()) out.by_index[i] = &it->second;
    }
    // Every attached name must be declared: a body under an unlisted name aborts the process here
    // instead of sitting unreachable.
    for (auto& [name, body] : reg.bodies) {
      bool declared = false;
      for (auto& d : table) declared = declared || d.name == name;
      if (!declared) {
        fmt::print(stderr, "tarnel: a body is attached to the undeclared command {}\n", name);
        std::abort();
      }
    }
    return out;
  }();
  return rb;
}

// Names grouped by byte length, for matching without hashing or allocation.
struct ByLength {
  // match rejects names shorter than kMin or longer than kMax before scanning any group; groups is
  // indexed by byte length, so groups[20] holds every declared name of 20 bytes.
  static constexpr std::size_t kMin = 13, kMax = 33;
  std::array<std::vector<const CommandDecl*>, kMax + 1> groups;
};

const ByLength& by_length() {
  static const ByLength bl = [] {
    ByLength out;
    for (const auto& d : command_table()) out.groups[d.name.size()].push_back(&d);
    return out;
  }();
  return bl;
}

// Returns non-null only for optional argument types; read_params uses only its nullness, to decide
// whether a missing or null value is allowed.
const char* arg_type_missing_ok(ArgType t) {
  switch (t) {
    case ArgType::OptText:
    case ArgType::OptFlag:
    case ArgType::OptU32:
    case ArgType::OptU64: return "optional";
    default: return nullptr;
  }
}

// Checks a JSON value against the declared type and returns it in the form the CommandCall
// accessors read back. Integers are widened to 64-bit JSON numbers: U32 given 7 yields Json(uint64
// 7), which u32 later reads with get<uint64_t> and narrows. Errors carry the json helper's message
// unchanged.
Result<Json, std::string> convert(ArgType t, const Json& v) {
  switch (t) {
    case ArgType::Text:
    case ArgType::OptText: {
      if (!v.is_string()) return err(json::invalid_type(v, "a string"));
      return v;
    }
    case ArgType::Flag:
    case ArgType::OptFlag: {
      if (!v.is_boolean()) return err(json::invalid_type(v, "a boolean"));
      return v;
    }
    case ArgType::Texts: {
      auto r = json::as_strings(v);
      if (!r) return err(r.error());
      // as_strings only validates here; the original array is kept and is later read as
      // vector<string> by texts.
      return v;
    }
    case ArgType::U32:
    case ArgType::OptU32: {
      auto r = json::as_u32(v);
      if (!r) return err(r.error());
      return Json(static_cast<std::uint64_t>(*r));
    }
    case ArgType::OptU64: {
      auto r = json::as_u64(v);
      if (!r) return err(r.error());
      return Json(*r);
    }
    case ArgType::I32: {
      auto r = json::as_i32(v);
      if (!r) return err(r.error());
      return Json(static_cast<std::int64_t>(*r));
    }
    case ArgType::Messages:
    case ArgType::StoredMessages: {
      if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
      // The check is copied out under the lock and run after the lock is released, so a slow check
      // does not hold the registry mutex. With no check attached, each record need only be a JSON
      // object.
      RecordCheck check;
      {
        auto& reg = registries();
        std::lock_guard lk(reg.mu);
        check = t == ArgType::Messages ? reg.messages_check : reg.stored_check;
      }
      for (const auto& rec : v) {
        if (check) {
          // The first failing record ends the conversion with that record's error.
          if (auto e = check(rec)) return err(*e);
        } else if (!rec.is_object()) {
          return err(json::invalid_type(rec, t == ArgType::Messages ? "struct ChatMessage" : "struct StoredChatMessage"));
        }
      }
      return v;
    }
  }
  // Reached only for a type value outside the cases above.
  return err(std::string("unknown argument type"));
}

std::string state_param_error(const ParamDecl& p, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      p.name, command);
}

}  // namespace

// Replaces any earlier body of the same name and always returns true; the name is checked against
// the command table only when bodies are resolved.
bool attach_body(std::string_view command, Body body) {
  auto& reg = registries();
  std::lock_guard lk(reg.mu);
  reg.bodies[std::string(command)] = std::move(body);
  return true;
}

bool attach_record_check(ArgType type, RecordCheck check) {
  auto& reg = registries();
  std::lock_guard lk(reg.mu);
  (type == ArgType::Messages ? reg.messages_check : reg.stored_check) = std::move(check);
  return true;
}

bool attach_state_factory(StateKind kind, StateFactory make) {
  auto& reg = registries();
  std::lock_guard lk(reg.mu);
  reg.states[static_cast<int>(kind)] = std::move(make);
  return true;
}

// Factories are copied out under the lock and called after it is released, so a factory may itself
// call the attach functions without deadlocking on the non-recursive mutex. States are managed in
// StateKind order, and kinds with no factory are skipped.
void register_managed_states(StateRegistry& registry) {
  std::vector<std::pair<StateKind, StateFactory>> makers;
  {
    auto& reg = registries();
    std::lock_guard lk(reg.mu);
    for (int k = 0; k < static_cast<int>(StateKind::Count); ++k)
      if (reg.states[k]) makers.emplace_back(static_cast<StateKind>(k), reg.states[k]);
  }
  for (auto& [kind, make] : makers) registry.manage_raw(kind, make());
}

// ---------------------------------------------------------------- CommandCall

const CommandCall::Value& CommandCall::find(std::string_view key) const {
  // Linear scan over the values that read_params stored in declaration order. Reading a key the
  // command never declared aborts.
  for (const auto& v : values_)
    if (v.key == key) return v;
  fmt::print(stderr, "tarnel: command {} read the undeclared argument {}\n", name_, key);
  std::abort();
}

const std::string& CommandCall::text(std::string_view key) const {
  return find(key).value.get_ref<const std::string&>();
}
std::optional<std::string> CommandCall::opt_text(std::string_view key) const {
  const auto& v = find(key);
  // An optional argument that was missing or null is stored with present false and a null value,
  // so the opt_ accessors test present before reading.
  if (!v.present) return std::nullopt;
  return v.value.get<std::string>();
}
bool CommandCall::flag(std::string_view key) const { return find(key).value.get<bool>(); }
std::optional<bool> CommandCall::opt_flag(std::string_view key) const {
  const auto& v = find(key);
  if (!v.present) return std::nullopt;
  return v.value.get<bool>();
}
std::vector<std::string> CommandCall::texts(std::string_view key) const {
  return find(key).value.get<std::vector<std::string>>();
}
std::uint32_t CommandCall::u32(std::string_view key) const {
  // convert stores this as a 64-bit number after as_u32 accepted it, so narrowing returns the
  // original value.
  return static_cast<std::uint32_t>(find(key).value.get<std::uint64_t>());
}
std::int32_t CommandCall::i32(std::string_view key) const {
  return static_cast<std::int32_t>(find(key).value.get<std::int64_t>());
}
std::optional<std::uint32_t> CommandCall::opt_u32(std::string_view key) const {
  const auto& v = find(key);
  if (!v.present) return std::nullopt;
  return static_cast<std::uint32_t>(v.value.get<std::uint64_t>());
}
std::optional<std::uint64_t> CommandCall::opt_u64(std::string_view key) const {
  const auto& v = find(key);
  if (!v.present) return std::nullopt;
  return v.value.get<std::uint64_t>();
}
const Json& CommandCall::records(std::string_view key) const { return find(key).value; }

// ---------------------------------------------------------------- Dispatcher

Dispatcher::Dispatcher(AppHandle& app, std::size_t pool_threads) : app_(app) {
  (void)resolved();
  // Bodies are resolved before any thread starts, so the workers only read the finished table. The
  // serial thread and pool_threads pool threads start here and wait on their condition variables.
  serial_ = std::thread([this] { serial_loop(); });
  for (std::size_t i = 0; i < pool_threads; ++i) pool_.emplace_back([this] { pool_loop(); });
}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::shutdown() {
  {
    std::lock_guard lk(mu_);
    // A second call, such as the destructor after an explicit shutdown, returns at once.
    if (stopping_) return;
    stopping_ = true;
  }
  serial_cv_.notify_all();
  pool_cv_.notify_all();
  // Once stopping_ is set, each worker exits at its next wake-up check even if jobs remain. Those
  // jobs are answered below, after all workers are joined, so no worker touches the queues while
  // they are drained.
  if (serial_.joinable()) serial_.join();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
  // Anything still queued is answered so no call is left pending.
  for (auto* q : {&serial_q_, &pool_q_})
    for (auto& job : *q) job.reply(Outcome::error("the application is shutting down"));
  serial_q_.clear();
  pool_q_.clear();
}

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

const CommandDecl* Dispatcher::match(std::string_view name) {
  std::size_t n = name.size();
  // Example: a 12-byte name returns nullptr without touching the table. Otherwise only
  // declarations of exactly the same length are compared byte for byte, so matching is
  // case-sensitive.
  if (n < ByLength::kMin || n > ByLength::kMax) return nullptr;
  for (const CommandDecl* d : by_length().groups[n])
    if (std::memcmp(d->name.data(), name.data(), n) == 0) return d;
  return nullptr;
}

std::vector<std::string> Dispatcher::commands_without_body() {
  std::vector<std::string> out;
  auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (!resolved().by_index[i]) out.emplace_back(table[i].name);
  return out;
}

Outcome Dispatcher::run_here(const CommandDecl& decl, const CallArgs& args) {
  CommandCall call(app_, decl.name);
  if (auto e = read_params(decl, args, call)) return std::move(*e);
  // decl must point into command_table(), as match's result does, because its index is recovered
  // by pointer subtraction: the entry at table[3] reads by_index[3].
  const Body* body = resolved().by_index[static_cast<std::size_t>(&decl - command_table().data())];
  if (!body) return Outcome::error(fmt::format("command {} is not available in this build", decl.name));
  // Exceptions derived from std::exception become an error answer instead of escaping onto a
  // worker thread.
  try {
    return (*body)(call);
  } catch (const std::exception& e) {
    return Outcome::error(fmt::format("command {} failed: {}", decl.name, e.what()));
  }
}

std::optional<Outcome> Dispatcher::read_params(const CommandDecl& decl, const CallArgs& args, CommandCall& call) {
  const Json* obj = std::get_if<Json>(&args);
  // A RawBytes payload fails only when an Arg parameter is reached; a command that declares only
  // handles and states accepts it.
  bool bytes = obj == nullptr;
  for (const ParamDecl& p : decl.params) {
    switch (p.kind) {
      case ParamKind::Handle:
        break;
      case ParamKind::State:
        // A state parameter needs its kind managed in the app's registry; nothing is stored in
        // call for it.
        if (!app_.states().has(p.state)) return Outcome::error(state_param_error(p, decl.name));
        break;
      case ParamKind::Arg: {
        auto arg_error = [&](const std::string& reason) {
          return Outcome::error(fmt::format("invalid args `{}` for command `{}`: {}", p.name, decl.name, reason));
        };
        if (bytes)
          return arg_error(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       decl.name, p.name));
        const Json* v = nullptr;
        // A payload that is not an object (an array, number or null) has no keys, so every
        // required argument reports as missing and every optional one as absent.
        if (obj->is_object()) {
          auto it = obj->find(p.name);
          if (it != obj->end()) v = &*it;
        }
        bool optional = arg_type_missing_ok(p.type) != nullptr;
        call.values().reserve(decl.params.size());
        // The key is a view of p.name, so the declaration must outlive the call.
        CommandCall::Value val{std::string_view(p.name), p.type, Json(), false};
        // Example: an OptFlag given null is treated as missing and stored as absent, while a
        // required Text given null goes to convert and fails as not a string.
        if (!v || (optional && v->is_null())) {
          if (!optional) return arg_error(fmt::format("command {} missing required key {}", decl.name, p.name));
        } else {
          auto c = convert(p.type, *v);
          if (!c) return arg_error(c.error());
          val.value = std::move(*c);
          val.present = true;
        }
        call.values().push_back(std::move(val));
        break;
      }
    }
  }
  return std::nullopt;
}

// Returns false only when no declaration matches, and reply is then never called. Every other path
// calls reply once: on this thread for immediate commands and calls refused during shutdown, or
// later on a worker.
bool Dispatcher::invoke(std::string name, CallArgs args, ReplyFn reply) {
  const CommandDecl* decl = match(name);
  if (!decl) return false;
  switch (decl->lane) {
    case Lane::Immediate:
      reply(run_here(*decl, args));
      return true;
    case Lane::Serial:
    case Lane::Pool: {
      std::unique_lock lk(mu_);
      if (stopping_) {
        // Unlocked before replying, so a reply that calls back into the dispatcher cannot deadlock
        // on mu_.
        lk.unlock();
        reply(Outcome::error("the application is shutting down"));
        return true;
      }
      auto& q = decl->lane == Lane::Serial ? serial_q_ : pool_q_;
      q.push_back(Job{decl, std::move(args), std::move(reply)});
      // Notified after unlocking, so the woken worker does not block at once on mu_.
      lk.unlock();
      (decl->lane == Lane::Serial ? serial_cv_ : pool_cv_).notify_one();
      return true;
    }
  }
  return true;
}

void Dispatcher::serial_loop() {
  while (true) {
    std::unique_lock lk(mu_);
    // A single thread drains serial_q_, so serial commands run one at a time in arrival order.
    serial_cv_.wait(lk, [this] { return stopping_ || !serial_q_.empty(); });
    if (stopping_) return;
    Job job = std::move(serial_q_.front());
    serial_q_.pop_front();
    lk.unlock();
    // The body runs without holding mu_, so invoke can keep queueing, and immediate commands keep
    // running, during a long job.
    job.reply(run_here(*job.decl, job.args));
  }
}

void Dispatcher::pool_loop() {
  while (true) {
    std::unique_lock lk(mu_);
    // Pool threads share one queue: jobs start in arrival order but can finish in any order.
    pool_cv_.wait(lk, [this] { return stopping_ || !pool_q_.empty(); });
    if (stopping_) return;
    Job job = std::move(pool_q_.front());
    pool_q_.pop_front();
    lk.unlock();
    job.reply(run_here(*job.decl, job.args));
  }
}

}  // namespace tarnel
