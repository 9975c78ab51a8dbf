#pragma once
// The chat store: every conversation in one JSON file, "chats/store.json" in
// the data folder. Each chat-store command loads the whole file, changes the
// records in memory and writes the file back whole (atomically).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::chat {

namespace fs = std::filesystem;

// The outcome of one shell command attached to a message. The page copies it
// from a shell run result; the native side never builds one.
struct StoredCommandResult {
  bool success = false;
  std::string stdout_;  // key "stdout"
  std::string stderr_;  // key "stderr"
  std::optional<std::int32_t> status_code;  // written as null when none
  std::optional<std::string> cwd;
  std::optional<std::string> state;
  std::optional<std::string> message;
  std::optional<std::uint64_t> duration_ms;
};

struct StoredChatMessage {
  std::string role;  // the system writes "user" or "assistant"; any text is kept
  std::string text;
  std::optional<std::string> command_executed;
  std::optional<StoredCommandResult> command_result;
};

struct ChatSession {
  std::string id;  // "chat-{unix seconds}", with "-2", "-3", ... when that id is taken
  std::string title;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::vector<StoredChatMessage> messages;  // oldest first
};

struct ChatStore {
  std::uint32_t version = 1;  // written back unchanged, never compared
  std::optional<std::string> active_id;
  std::vector<ChatSession> sessions;
};

// One row of the page's history list.
struct ChatSessionSummary {
  std::string id;
  std::string title;
  std::uint64_t updated_at = 0;
  std::string preview;
};

// The result of get_chat_store.
struct ChatStoreView {
  std::optional<std::string> active_id;
  std::vector<ChatSessionSummary> sessions;
};

inline constexpr const char* kWelcomeText =
    "Hey \u2014 I'm Tarnel \U0001F999 I watch your active window and clipboard, run safe shell commands, and "
    "help you automate. What's on your mind?";
inline constexpr const char* kNewChatTitle = "New chat";
inline constexpr const char* kStoreFileName = "store.json";

// A new list holding the welcome message alone.
std::vector<StoredChatMessage> welcome_message();

// ---------------------------------------------------------------- reading
// The store reader: unknown keys are skipped, a key given twice fails,
// missing required fields and values of the wrong type or range fail, and
// nothing may follow the top-level object. Errors are the reader's text with
// its position ("missing field `version` at line 1 column 2").
Result<ChatStore, std::string> read_chat_store(std::string_view text);
// One element of a "messages" argument (a JSON value the dispatcher already
// parsed), with the same rules; errors carry no position.
Result<StoredChatMessage, std::string> read_stored_message(const json::Json& value);
Result<std::vector<StoredChatMessage>, std::string> read_stored_messages(const json::Json& list);

// ---------------------------------------------------------------- writing
// The file's form: two-space indent, ": " after keys, raw UTF-8, no final
// line break.
std::string write_store_pretty(const ChatStore& store);
// Compact forms for command results.
std::string write_compact(const ChatSession& session);
std::string write_compact(const ChatSessionSummary& summary);
std::string write_compact(const ChatStoreView& view);

// ---------------------------------------------------------------- the file
// The chats folder: the data folder joined with "chats". Creates nothing.
Result<fs::path, AppError> chat_dir();
// Creates the folder (0700) when missing; a missing "store.json" gives the
// default store (not written). Any other failure to examine or read the file
// is reported, so a file that cannot be read is never replaced.
Result<ChatStore, AppError> load_chat_store(const fs::path& dir);
// Writes the pretty form to a temporary file beside "store.json", flushes it
// and renames it over the old file (0600).
std::optional<AppError> save_chat_store(const fs::path& dir, const ChatStore& store);

// ---------------------------------------------------------------- rules
// The first line of a text: trimmed, then up to the first line feed, without a
// carriage return directly before it.
std::string first_line(std::string_view text);
// A line cut to `limit` characters, with "…" after it when it was longer.
std::string cut_line(std::string_view line, std::size_t limit);
// The title a save derives: the first non-blank user message's first line,
// cut to 48 characters; "New chat" when there is none.
std::string derive_title(const std::vector<StoredChatMessage>& messages);
ChatSessionSummary session_preview(const ChatSession& session);
// Gives an empty store its first session, made active. Never fails.
void ensure_default_session(ChatStore& store);
// Appends a new session titled "New chat" holding the welcome message, with an
// id no other session has, and makes it active.
ChatSession& append_new_session(ChatStore& store);
// "chat-{now}", or "chat-{now}-2", "-3", ... when a session already has it.
std::string new_session_id(const ChatStore& store, std::uint64_t now);

}  // namespace tarnel::chat
