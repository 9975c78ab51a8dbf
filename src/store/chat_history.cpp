/*
 * Reads the chat store from JSON with strict field-by-field readers, writes it back through a
 * small streaming writer, and loads and saves the store file in a private folder. Reading descends
 * read_chat_store → read_store → read_session → read_message → read_command_result, each using a
 * RecordReader over one object, and stops at the first error. Writing mirrors that nesting through
 * the write overloads, which share one Writer whose depth and comma state carry from record to
 * record. The rules section derives titles, previews and unique session ids, and
 * append_new_session relies on new_session_id and welcome_message to build a session.
 */
#include "store/chat_history.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace tarnel::chat {

using json::Document;
using json::Json;
using json::RecordReader;

std::vector<StoredChatMessage> welcome_message() {
  std::vector<StoredChatMessage> out(1);
  out[0].role = "assistant";
  out[0].text = kWelcomeText;
  return out;
}

// ================================================================ reading

namespace {

// Declares var in the enclosing scope, so each use below sits in its own braces to let the name x
// be reused.
#define CHAT_TRY(var, expr)                          \
  auto var = (expr);                                 \
  if (!var) return err(std::move(var).error())

// Type errors of a value that is not itself a container are placed at the end
// of the record or list that holds it.
const Json* anchor(const Json& value, const Json& holder) {
  return value.is_object() || value.is_array() ? &value : &holder;
}

bool has(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

// A required field is read (and type-checked) when present; missing ones are
// reported only once the whole record has been read, first in declaration
// order, like a reader that meets the fields as they come and checks for
// absent ones at the closing brace.
std::optional<std::string> first_missing(const RecordReader& r, const Json& obj,
                                         std::initializer_list<const char*> required) {
  // Calls req_value on a key already known to be absent, only to obtain the reader's own "missing
  // field" text. Because this runs after all fields are read, a type error in a present field is
  // reported before any missing field. For example, {"success":"yes"} reports the bad type of
  // success, not the missing stdout.
  for (const char* key : required)
    if (!has(obj, key)) return r.req_value(key).error();
  return std::nullopt;
}

Result<StoredCommandResult, std::string> read_command_result(const Json& v, const Document* doc,
                                                             const Json& holder) {
  // Required fields are read only when present; the opt_ fields accept absence and fail only on a
  // bad type or range.
  RecordReader r(v, "struct StoredCommandResult", doc);
  if (auto e = r.check_object()) return err(r.at(*e, anchor(v, holder)));
  StoredCommandResult out;
  if (has(v, "success")) {
    CHAT_TRY(x, r.req_bool("success"));
    out.success = *x;
  }
  if (has(v, "stdout")) {
    CHAT_TRY(x, r.req_string("stdout"));
    out.stdout_ = std::move(x).value();
  }
  if (has(v, "stderr")) {
    CHAT_TRY(x, r.req_string("stderr"));
    out.stderr_ = std::move(x).value();
  }
  {
    CHAT_TRY(x, r.opt_i32("status_code"));
    out.status_code = *x;
  }
  {
    CHAT_TRY(x, r.opt_string("cwd"));
    out.cwd = std::move(x).value();
  }
  {
    CHAT_TRY(x, r.opt_string("state"));
    out.state = std::move(x).value();
  }
  {
    CHAT_TRY(x, r.opt_string("message"));
    out.message = std::move(x).value();
  }
  {
    CHAT_TRY(x, r.opt_u64("duration_ms"));
    out.duration_ms = *x;
  }
  if (auto m = first_missing(r, v, {"success", "stdout", "stderr"})) return err(std::move(*m));
  return out;
}

Result<StoredChatMessage, std::string> read_message(const Json& v, const Document* doc, const Json& holder) {
  RecordReader r(v, "struct StoredChatMessage", doc);
  if (auto e = r.check_object()) return err(r.at(*e, anchor(v, holder)));
  StoredChatMessage out;
  if (has(v, "role")) {
    CHAT_TRY(x, r.req_string("role"));
    out.role = std::move(x).value();
  }
  if (has(v, "text")) {
    CHAT_TRY(x, r.req_string("text"));
    out.text = std::move(x).value();
  }
  {
    CHAT_TRY(x, r.opt_string("command_executed"));
    out.command_executed = std::move(x).value();
  }
  {
    CHAT_TRY(x, r.opt_value("command_result"));
    if (*x) {
      // The message, not the list, is the holder, so a scalar command_result has its error placed
      // at the end of the message.
      CHAT_TRY(cr, read_command_result(**x, doc, v));
      out.command_result = std::move(cr).value();
    }
  }
  if (auto m = first_missing(r, v, {"role", "text"})) return err(std::move(*m));
  return out;
}

// A list field: its value must be a JSON array; each element is read by `read`.
template <class T, class F>
std::optional<std::string> read_list(const RecordReader& r, const Json& holder, const char* key,
                                     std::vector<T>& out, F read) {
  // Callers check the key with has first, so this lookup finds a value.
  auto x = r.req_value(key);
  if (!x) return std::move(x).error();
  const Json& list = **x;
  // For "messages": 5 the type error is placed at the end of the session object that holds it.
  if (!list.is_array()) return r.at(json::invalid_type(list, "a sequence"), anchor(list, holder));
  out.reserve(list.size());
  for (const Json& el : list) {
    // Each element gets the list as holder, so a scalar element's error is placed at the end of
    // the list. The first bad element ends the read.
    auto item = read(el, list);
    if (!item) return std::move(item).error();
    out.push_back(std::move(item).value());
  }
  return std::nullopt;
}

Result<ChatSession, std::string> read_session(const Json& v, const Document* doc, const Json& holder) {
  RecordReader r(v, "struct ChatSession", doc);
  if (auto e = r.check_object()) return err(r.at(*e, anchor(v, holder)));
  ChatSession out;
  if (has(v, "id")) {
    CHAT_TRY(x, r.req_string("id"));
    out.id = std::move(x).value();
  }
  if (has(v, "title")) {
    CHAT_TRY(x, r.req_string("title"));
    out.title = std::move(x).value();
  }
  if (has(v, "created_at")) {
    CHAT_TRY(x, r.req_u64("created_at"));
    out.created_at = *x;
  }
  if (has(v, "updated_at")) {
    CHAT_TRY(x, r.req_u64("updated_at"));
    out.updated_at = *x;
  }
  if (has(v, "messages")) {
    if (auto e = read_list(r, v, "messages", out.messages,
                           [&](const Json& el, const Json& list) { return read_message(el, doc, list); }))
      return err(std::move(*e));
  }
  // All five fields are required, so a session without "messages" fails even though an empty list
  // would be accepted.
  if (auto m = first_missing(r, v, {"id", "title", "created_at", "updated_at", "messages"})) return err(std::move(*m));
  return out;
}

Result<ChatStore, std::string> read_store(const Json& v, const Document* doc) {
  RecordReader r(v, "struct ChatStore", doc);
  // The top-level object is its own holder, having nothing around it.
  if (auto e = r.check_object()) return err(r.at(*e, anchor(v, v)));
  ChatStore out;
  if (has(v, "version")) {
    CHAT_TRY(x, r.req_u32("version"));
    out.version = *x;
  }
  {
    CHAT_TRY(x, r.opt_string("active_id"));
    out.active_id = std::move(x).value();
  }
  if (has(v, "sessions")) {
    if (auto e = read_list(r, v, "sessions", out.sessions,
                           [&](const Json& el, const Json& list) { return read_session(el, doc, list); }))
      return err(std::move(*e));
  }
  if (auto m = first_missing(r, v, {"version", "sessions"})) return err(std::move(*m));
  return out;
}

#undef CHAT_TRY

}  // namespace

// Parses strictly first, then checks the top-level shape; the document is passed down so field
// errors can carry a line and column.
Result<ChatStore, std::string> read_chat_store(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return err(doc.error().text());
  const Json& top = doc->value;
  if (!top.is_object() && !top.is_array()) {
    // A lone scalar has no recorded end: place the error just past it.
    std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
    json::Pos p;
    for (std::size_t i = 0; i < end; ++i) {
      if (text[i] == '\n') {
        p.line++;
        p.column = 0;
      } else {
        p.column++;
      }
    }
    return err(fmt::format("{} at line {} column {}", json::invalid_type(top, "struct ChatStore"), p.line, p.column));
  }
  return read_store(top, &doc.value());
}

// Without a document, errors have no position; the value serves as its own holder.
Result<StoredChatMessage, std::string> read_stored_message(const Json& value) {
  return read_message(value, nullptr, value);
}

// A non-array fails before any element is read, and the first bad message fails the whole list.
Result<std::vector<StoredChatMessage>, std::string> read_stored_messages(const Json& list) {
  if (!list.is_array()) return err(json::invalid_type(list, "a sequence"));
  std::vector<StoredChatMessage> out;
  out.reserve(list.size());
  for (const Json& el : list) {
    auto m = read_stored_message(el);
    if (!m) return err(std::move(m).error());
    out.push_back(std::move(m).value());
  }
  return out;
}

// ================================================================ writing

namespace {

// Writes records straight into a string, in the layout of a two-space
// indented JSON dump (pretty) or with no whitespace at all (compact).
class Writer {
 public:
  // Appends to a string the caller owns, which must outlive the Writer. first_ decides whether a
  // comma is needed and depth_ sets the indent.
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() {
    out_ += '{';
    ++depth_;
    first_ = true;
  }
  void end_object() { close('}'); }
  // Starts a list; an empty one is written "[]" at once and needs no end_list.
  bool begin_list(std::size_t size) {
    if (size == 0) {
      out_ += "[]";
      // first_ is cleared so that the next key in the enclosing object is preceded by a comma.
      first_ = false;
      return false;
    }
    out_ += '[';
    ++depth_;
    first_ = true;
    return true;
  }
  void end_list() { close(']'); }
  // Callers call this before every list item; key() calls it for object members. In pretty mode
  // each item starts on its own line indented two spaces per depth.
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void key(std::string_view k) {
    element();
    string(k);
    out_ += pretty_ ? ": " : ":";
  }

  void string(std::string_view s) {
    // Invalid UTF-8, possible in any std::string field, is passed through from_utf8_lossy before
    // escaping.
    if (!text::is_valid_utf8(s)) {
      escaped(text::from_utf8_lossy(s));
    } else {
      escaped(s);
    }
  }
  void number(std::uint64_t v) {
    // 24 bytes hold any 64-bit value: at most 20 digits, or 19 digits and a sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void number(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }

  void field(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void field(std::string_view k, std::uint64_t v) {
    key(k);
    number(v);
  }
  void nullable_field(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v)
      string(*v);
    else
      null();
  }

 private:
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  // depth_ drops before the line break, so the closing bracket lines up with the line that opened
  // it.
  void close(char c) {
    --depth_;
    newline();
    out_ += c;
    first_ = false;
  }
  void escaped(std::string_view s) {
    static const char* kHex = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default: {
          char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(u, 6);
        }
      }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }

  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool first_ = true;
};

// status_code is always written, as null when absent, while the four optional fields after it are
// omitted when absent. The key order is fixed.
void write(Writer& w, const StoredCommandResult& r) {
  w.begin_object();
  w.key("success");
  w.boolean(r.success);
  w.field("stdout", r.stdout_);
  w.field("stderr", r.stderr_);
  w.key("status_code");
  if (r.status_code)
    w.number(static_cast<std::int64_t>(*r.status_code));
  else
    w.null();
  if (r.cwd) w.field("cwd", *r.cwd);
  if (r.state) w.field("state", *r.state);
  if (r.message) w.field("message", *r.message);
  if (r.duration_ms) w.field("duration_ms", *r.duration_ms);
  w.end_object();
}

// command_executed and command_result are left out when absent rather than written as null.
void write(Writer& w, const StoredChatMessage& m) {
  w.begin_object();
  w.field("role", m.role);
  w.field("text", m.text);
  if (m.command_executed) w.field("command_executed", *m.command_executed);
  if (m.command_result) {
    w.key("command_result");
    write(w, *m.command_result);
  }
  w.end_object();
}

// An empty messages list is written "[]" on the key's line, with no end_list call.
void write(Writer& w, const ChatSession& s) {
  w.begin_object();
  w.field("id", s.id);
  w.field("title", s.title);
  w.field("created_at", s.created_at);
  w.field("updated_at", s.updated_at);
  w.key("messages");
  if (w.begin_list(s.messages.size())) {
    for (const auto& m : s.messages) {
      w.element();
      write(w, m);
    }
    w.end_list();
  }
  w.end_object();
}

// active_id is always present, as null when no session is active.
void write(Writer& w, const ChatStore& st) {
  w.begin_object();
  w.key("version");
  w.number(static_cast<std::uint64_t>(st.version));
  w.nullable_field("active_id", st.active_id);
  w.key("sessions");
  if (w.begin_list(st.sessions.size())) {
    for (const auto& s : st.sessions) {
      w.element();
      write(w, s);
    }
    w.end_list();
  }
  w.end_object();
}

void write(Writer& w, const ChatSessionSummary& s) {
  w.begin_object();
  w.field("id", s.id);
  w.field("title", s.title);
  w.field("updated_at", s.updated_at);
  w.field("preview", s.preview);
  w.end_object();
}

void write(Writer& w, const ChatStoreView& v) {
  w.begin_object();
  w.nullable_field("active_id", v.active_id);
  w.key("sessions");
  if (w.begin_list(v.sessions.size())) {
    for (const auto& s : v.sessions) {
      w.element();
      write(w, s);
    }
    w.end_list();
  }
  w.end_object();
}

template <class T>
std::string written(const T& record, bool pretty) {
  std::string out;
  Writer w(out, pretty);
  write(w, record);
  return out;
}

}  // namespace

// Reserves once from a size estimate. One session with a 14-character id and an 8-character title,
// plus messages of role 4 and text 100 and role 9 and text 20, gives 64+182+168+93 = 507, so 570
// is reserved. Longer output simply grows the string.
std::string write_store_pretty(const ChatStore& store) {
  std::string out;
  // Room for the whole file at once: the text of the messages dominates.
  std::size_t guess = 64;
  for (const auto& s : store.sessions) {
    guess += 160 + s.id.size() + s.title.size();
    for (const auto& m : s.messages) guess += 64 + m.role.size() + m.text.size() + (m.command_result ? 256 : 0);
  }
  out.reserve(guess + guess / 8);
  Writer w(out, true);
  write(w, store);
  return out;
}

std::string write_compact(const ChatSession& session) { return written(session, false); }
std::string write_compact(const ChatSessionSummary& summary) { return written(summary, false); }
std::string write_compact(const ChatStoreView& view) { return written(view, false); }

// ================================================================ the file

namespace {

// Creates the folder and every missing parent, each new one private (0700).
std::optional<files::IoError> create_private_dirs(const fs::path& dir) {
  // Walks up from dir, collecting each path that does not exist, until it meets one that does. An
  // existing non-folder fails with ENOTDIR, and any stat error other than ENOENT fails at once.
  // The missing folders are then made outermost first with mode 0700. EEXIST is accepted in case
  // another process made the folder meanwhile. Folders that already existed keep their mode.
  std::vector<fs::path> missing;
  fs::path p = dir;
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return files::io_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return files::io_error(errno);
    missing.push_back(p);
    fs::path parent = p.parent_path();
    // At the root the parent is the path itself, which would otherwise loop forever; a relative
    // path ends instead when its parent becomes empty.
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return files::io_error(errno);
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path, AppError> chat_dir() {
  auto data = paths::data_dir();
  if (!data) return err(AppError::fs("Could not resolve app data directory.", data.error()));
  return *data / "chats";
}

Result<ChatStore, AppError> load_chat_store(const fs::path& dir) {
  if (auto e = create_private_dirs(dir)) return err(AppError::fs("Could not create chat storage directory.", e->text));
  auto bytes = files::read_file(dir / kStoreFileName);
  if (!bytes) {
    // Only a file that is not there means a new store. Anything else (a loop
    // of links, no permission, a folder in its place) is reported, so the
    // next save cannot replace chats that merely could not be read.
    if (bytes.error().not_found()) return ChatStore{};
    return err(AppError::fs("Could not read chat store.", bytes.error().text));
  }
  // Invalid UTF-8 is rejected before parsing, with its own message instead of "corrupted".
  if (!text::is_valid_utf8(*bytes))
    return err(AppError::fs("Could not read chat store.", std::string("stream did not contain valid UTF-8")));
  // Any reader error, e.g. a missing field or a key given twice, is reported as a corrupted file
  // together with the reader's text.
  auto store = read_chat_store(*bytes);
  if (!store) return err(AppError::fs("Chat store file is corrupted.", store.error()));
  return std::move(store).value();
}

std::optional<AppError> save_chat_store(const fs::path& dir, const ChatStore& store) {
  // The folder is made, or checked, before each save, so a save works even when the folder was
  // removed after loading.
  if (auto e = create_private_dirs(dir)) return AppError::fs("Could not create chat storage directory.", e->text);
  std::string text = write_store_pretty(store);
  // A temporary file renamed over the old one: a save that fails or is cut
  // short leaves the previous store whole.
  if (auto r = files::write_atomic(dir / kStoreFileName, text, 0600); !r)
    return AppError::fs("Could not save chat store.", r.error().text);
  return std::nullopt;
}

// ================================================================ rules

std::string first_line(std::string_view text) {
  std::string t = text::trim(text);
  auto lf = t.find('\n');
  if (lf == std::string::npos) return t;
  std::size_t end = lf;
  if (end > 0 && t[end - 1] == '\r') --end;
  t.resize(end);
  return t;
}

std::string cut_line(std::string_view line, std::size_t limit) {
  // Counts characters, not bytes. With limit 48, a 50-character line keeps 48 characters plus "…",
  // while a 48-character line is returned unchanged.
  if (text::count_chars(line) <= limit) return std::string(line);
  return text::take_chars(line, limit) + "\u2026";
}

std::string derive_title(const std::vector<StoredChatMessage>& messages) {
  // Only user messages count: a session holding the welcome message alone keeps "New chat".
  for (const auto& m : messages)
    if (m.role == "user" && !text::is_blank(m.text)) return cut_line(first_line(m.text), 48);
  return kNewChatTitle;
}

// Takes the newest non-blank message whose role is "user" or "assistant", cut to 60 characters;
// other roles are passed over. The preview stays empty when there is none.
ChatSessionSummary session_preview(const ChatSession& session) {
  ChatSessionSummary out{session.id, session.title, session.updated_at, ""};
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if ((it->role == "user" || it->role == "assistant") && !text::is_blank(it->text)) {
      out.preview = cut_line(first_line(it->text), 60);
      break;
    }
  }
  return out;
}

// Each candidate is checked against every session. With now 1000 and "chat-1000" taken, the result
// is "chat-1000-2", then "-3" and so on. The loop ends because there are only finitely many
// sessions.
std::string new_session_id(const ChatStore& store, std::uint64_t now) {
  auto taken = [&](const std::string& id) {
    for (const auto& s : store.sessions)
      if (s.id == id) return true;
    return false;
  };
  std::string base = fmt::format("chat-{}", now);
  if (!taken(base)) return base;
  for (std::size_t n = 2;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!taken(id)) return id;
  }
}

ChatSession& append_new_session(ChatStore& store) {
  const std::uint64_t now = clock::now_unix_secs();
  ChatSession s;
  // Two chats started within one second (or after the clock stepped back)
  // get distinct ids, so saving one never overwrites the other.
  s.id = new_session_id(store, now);
  s.created_at = s.updated_at = now;
  s.title = kNewChatTitle;
  s.messages = welcome_message();
  // active_id is copied before s is moved into the vector, since the moved-from id can no longer
  // be used.
  store.active_id = s.id;
  store.sessions.push_back(std::move(s));
  // The reference points into store.sessions and becomes invalid when that vector next
  // reallocates.
  return store.sessions.back();
}

// Does nothing when any session exists, even if active_id names none of them.
void ensure_default_session(ChatStore& store) {
  if (store.sessions.empty()) append_new_session(store);
}

}  // namespace tarnel::chat
