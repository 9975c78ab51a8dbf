// The six chat-store commands. Each loads the whole store, works on the
// records in memory and writes the store back when it changed it.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app/commands.hpp"
#include "common/clock.hpp"
#include "store/chat_history.hpp"

namespace tarnel::chat {

namespace {

// Each command is one read, change and rewrite of the whole file. The
// dispatcher runs them one at a time already; the lock keeps that true for
// any other caller in this process.
std::mutex& store_mutex() {
  // Function-local static, so the one mutex exists before any command first uses it.
  static std::mutex mu;
  return mu;
}

// The lock is declared first, so it is taken before dir and store are filled and, since members
// are destroyed in reverse order, released only after the store is gone; it is held for as long as
// the command keeps this value.
struct Opened {
  std::unique_lock<std::mutex> lock{store_mutex()};
  fs::path dir;
  ChatStore store;
};

Result<Opened, AppError> open_store() {
  // Constructing o takes the lock before the folder is found or the file read, so the load, change
  // and save happen under one lock.
  Opened o;
  auto dir = chat_dir();
  if (!dir) return err(dir.error());
  auto store = load_chat_store(*dir);
  if (!store) return err(store.error());
  o.dir = std::move(dir).value();
  o.store = std::move(store).value();
  return o;
}

// The first session with exactly this id, in store order.
ChatSession* find_session(ChatStore& store, std::string_view id) {
  // Linear scan; the pointer is valid only until sessions is resized.
  for (auto& s : store.sessions)
    if (s.id == id) return &s;
  return nullptr;
}

// Reported with the internal error kind, as are this file's other failures.
AppError not_found(std::string_view id) { return AppError::internal(fmt::format("Chat session not found: {}", id)); }

Outcome get_chat_store(CommandCall&) {
  auto o = open_store();
  if (!o) return Outcome::error(o.error());
  ChatStore& store = o->store;
  ensure_default_session(store);
  if (!store.active_id) store.active_id = store.sessions.front().id;
  // Saved here so a default session or active id filled in above persists, even for a read-only
  // view.
  if (auto e = save_chat_store(o->dir, store)) return Outcome::error(*e);
  ChatStoreView view;
  view.active_id = store.active_id;
  view.sessions.reserve(store.sessions.size());
  for (const auto& s : store.sessions) view.sessions.push_back(session_preview(s));
  // Newest first; stable, so sessions with equal updated_at keep their store order.
  std::stable_sort(view.sessions.begin(), view.sessions.end(),
                   [](const ChatSessionSummary& a, const ChatSessionSummary& b) { return a.updated_at > b.updated_at; });
  return Outcome::raw_json(write_compact(view));
}

Outcome load_chat_session(CommandCall& call) {
  const std::string& id = call.text("id");
  auto o = open_store();
  if (!o) return Outcome::error(o.error());
  ChatSession* s = find_session(o->store, id);
  if (!s) return Outcome::error(not_found(id));
  return Outcome::raw_json(write_compact(*s));
}

Outcome save_chat_session(CommandCall& call) {
  const std::string& id = call.text("id");
  // Already checked record by record when the arguments were read.
  auto messages = read_stored_messages(call.records("messages"));
  // Messages are read before the lock is taken; a bad record fails without touching the store.
  if (!messages) return Outcome::error(AppError::internal(messages.error()));
  auto o = open_store();
  if (!o) return Outcome::error(o.error());
  std::uint64_t now = clock::now_unix_secs();
  std::string title = derive_title(*messages);
  ChatSession* s = find_session(o->store, id);
  if (!s) return Outcome::error(not_found(id));
  // The title was derived before the lookup, because the messages are moved into the session here.
  s->messages = std::move(messages).value();
  s->title = std::move(title);
  s->updated_at = now;
  o->store.active_id = id;
  // The summary is taken before the save and returned only once the save succeeds.
  ChatSessionSummary summary = session_preview(*s);
  if (auto e = save_chat_store(o->dir, o->store)) return Outcome::error(*e);
  return Outcome::raw_json(write_compact(summary));
}

Outcome create_chat_session(CommandCall&) {
  auto o = open_store();
  if (!o) return Outcome::error(o.error());
  ChatStore& store = o->store;
  append_new_session(store);
  if (auto e = save_chat_store(o->dir, store)) return Outcome::error(*e);
  return Outcome::raw_json(write_compact(store.sessions.back()));
}

Outcome delete_chat_session(CommandCall& call) {
  const std::string& id = call.text("id");
  auto o = open_store();
  if (!o) return Outcome::error(o.error());
  ChatStore& store = o->store;
  auto it = std::find_if(store.sessions.begin(), store.sessions.end(), [&](const ChatSession& s) { return s.id == id; });
  if (it == store.sessions.end()) return Outcome::error(not_found(id));
  store.sessions.erase(it);
  // The code below reads sessions.back(), so it relies on this leaving at least one session.
  ensure_default_session(store);
  if (!store.active_id) return Outcome::error(AppError::internal("No active chat session."));
  // A deleted active session hands over to the last one in store order. Example: sessions A, B, C
  // with B active; deleting B makes C active.
  if (*store.active_id == id) store.active_id = store.sessions.back().id;
  ChatSession* active = find_session(store, *store.active_id);
  if (!active) return Outcome::error(AppError::internal("Active chat session is missing from store."));
  if (auto e = save_chat_store(o->dir, store)) return Outcome::error(*e);
  return Outcome::raw_json(write_compact(*active));
}

Outcome set_active_chat_session(CommandCall& call) {
  const std::string& id = call.text("id");
  auto o = open_store();
  if (!o) return Outcome::error(o.error());
  // An unknown id is an error, so the active id always names a stored session here.
  if (!find_session(o->store, id)) return Outcome::error(not_found(id));
  o->store.active_id = id;
  if (auto e = save_chat_store(o->dir, o->store)) return Outcome::error(*e);
  return Outcome::null();
}

// Adapter for the record check: nullopt means the record reads as a stored message, otherwise the
// error text is returned.
std::optional<std::string> check_stored_message(const Json& record) {
  auto m = read_stored_message(record);
  if (!m) return std::move(m).error();
  return std::nullopt;
}

}  // namespace

// Registers each command name with its handler for the dispatcher.
TARNEL_COMMAND("get_chat_store", get_chat_store);
TARNEL_COMMAND("load_chat_session", load_chat_session);
TARNEL_COMMAND("save_chat_session", save_chat_session);
TARNEL_COMMAND("create_chat_session", create_chat_session);
TARNEL_COMMAND("delete_chat_session", delete_chat_session);
TARNEL_COMMAND("set_active_chat_session", set_active_chat_session);
// Runs at static initialisation, attaching the per-record check that the argument reader applies
// to StoredMessages arguments.
[[maybe_unused]] static const bool kStoredMessageCheck = attach_record_check(ArgType::StoredMessages, check_stored_message);

}  // namespace tarnel::chat
