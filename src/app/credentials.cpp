/*
 * Forms, checks and routes every credential read, write and delete to one process-wide backend. A
 * function-local Slot holds the current backend and an optional default factory under one mutex.
 * backend() creates the current backend lazily on first use, from the factory or else as an
 * Unavailable backend whose calls all fail. Each operation first runs check_entry on the account
 * and returns its text behind the entry prefix, then calls the backend and puts the operation's
 * prefix before any backend error. The factory must be installed before the first backend() call,
 * because a created backend is kept until set_backend replaces it.
 */
#include "app/credentials.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tarnel::credentials {

namespace {
struct Slot {
  std::mutex mu;
  std::shared_ptr<Backend> current;
  std::shared_ptr<Backend> (*make_default)() = nullptr;
};
// A function-local static is built on its first call, so the slot exists whichever file's static
// initialisers run first.
Slot& slot() {
  static Slot s;
  return s;
}

class Unavailable : public Backend {
 public:
  Result<std::optional<std::string>, std::string> get(std::string_view) override { return err(text()); }
  Result<void, std::string> set(std::string_view, std::string_view) override { return err(text()); }
  Result<void, std::string> remove(std::string_view) override { return err(text()); }
  // Reaches the page with two prefixes, e.g. "Failed to retrieve credential from system keychain:
  // Couldn't access platform secure storage: no credential store is available".
  static std::string text() { return std::string(kNoAccessPrefix) + "no credential store is available"; }
};

constexpr const char* kEntryPrefix = "Failed to initialize keyring entry: ";
constexpr const char* kReadPrefix = "Failed to retrieve credential from system keychain: ";
constexpr const char* kWritePrefix = "Failed to write credential to system keychain: ";
constexpr const char* kDeletePrefix = "Failed to delete credential from system keychain: ";

// The entry's description: the client's name and version (17 characters),
// then the service and the account.
constexpr std::string_view kClientTag = "tarnel-keyring v1";
static_assert(kClientTag.size() == 17);
}  // namespace

std::shared_ptr<Backend> backend() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  // The factory runs while the lock is held, so two threads making a first call cannot each build
  // a backend.
  if (!s.current) s.current = s.make_default ? s.make_default() : std::make_shared<Unavailable>();
  return s.current;
}

// Passing nullptr clears the current backend, and the next backend() call rebuilds it from the
// factory, or as Unavailable if no factory is set.
void set_backend(std::shared_ptr<Backend> b) {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  s.current = std::move(b);
}

void set_default_backend_factory(std::shared_ptr<Backend> (*make)()) {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  s.make_default = make;
}

std::string limit_text(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

std::string entry_comment(std::string_view account) {
  return fmt::format("{} for service '{}', user '{}'", kClientTag, kService, account);
}

std::optional<std::string> check_entry(std::string_view account) {
  // The checks run in the order user name, target name, target alias, comment.
  if (account.size() > kMaxUserBytes) return limit_text("user", kMaxUserBytes);
  // The account, one separator byte and the 23-byte service: for account "a" this is 1 + 1 + 23 =
  // 25 bytes.
  const std::size_t target = account.size() + 1 + std::string_view(kService).size();
  if (target > kMaxTargetBytes) return limit_text("target", kMaxTargetBytes);
  // The comment's fixed text is 64 bytes, so any account longer than 192 bytes fails here even
  // though the user limit allows 513.
  if (entry_comment(account).size() > kMaxCommentBytes) return limit_text("comment", kMaxCommentBytes);
  // Stores keep the account as a C string: a NUL would make it name another
  // entry, and bytes that are not UTF-8 cannot be stored as an attribute.
  if (account.find('\0') != std::string_view::npos) return std::string("Attribute 'user' contains a NUL character");
  if (!text::is_valid_utf8(account)) return std::string("Attribute 'user' is not valid UTF-8");
  return std::nullopt;
}

Result<std::string, std::string> read_credential(std::string_view account) {
  // Account failures carry the entry prefix rather than the read prefix, so a malformed account
  // can be told apart from a store failure.
  if (auto bad = check_entry(account)) return err(kEntryPrefix + *bad);
  auto r = backend()->get(account);
  if (!r) return err(kReadPrefix + r.error());
  return r->value_or(std::string());
}

Result<void, std::string> store_credential(std::string_view account, std::string_view value) {
  if (auto bad = check_entry(account)) return err(kEntryPrefix + *bad);
  if (!text::is_valid_utf8(value)) return err(std::string(kWritePrefix) + kBadEncodingText);
  // The limit counts UTF-16 code units at two bytes each. 1,281 ASCII characters make 2,562 bytes
  // and fail, while 640 characters outside the Basic Multilingual Plane, two units each, make
  // exactly 2,560 and pass.
  if (text::utf16_length(value) * 2 > kMaxPasswordBytes) return err(kWritePrefix + limit_text("password", kMaxPasswordBytes));
  auto r = backend()->set(account, value);
  if (!r) return err(kWritePrefix + r.error());
  return {};
}

Result<void, std::string> delete_credential(std::string_view account) {
  if (auto bad = check_entry(account)) return err(kEntryPrefix + *bad);
  // By the backend contract, removing a missing entry succeeds, so deleting the same account twice
  // succeeds both times.
  auto r = backend()->remove(account);
  if (!r) return err(kDeletePrefix + r.error());
  return {};
}

}  // namespace tarnel::credentials
