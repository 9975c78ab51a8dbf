#pragma once
// The credential store: secrets by account under the service
// "com.tarnelstudio.tarnel". A missing entry reads as "" (never an error).
// Other modules call read_credential / store_credential / delete_credential;
// the storage itself is a backend (the Secret Service in the program, an
// in-memory map in unit tests).
//
// The front forms every entry the same way whatever the backend: it checks
// the account and value limits (so entries stay portable to stores with the
// strictest limits) and puts the operation's prefix before every backend
// error ("Failed to retrieve credential from system keychain: ...").
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnel::credentials {

inline constexpr const char* kService = "com.tarnelstudio.tarnel";

// Backends answer with the store's own error text (without the operation's
// prefix), e.g. "Couldn't access platform secure storage: ...".
class Backend {
 public:
  virtual ~Backend() = default;
  // nullopt for a missing entry; an error text for a store failure.
  virtual Result<std::optional<std::string>, std::string> get(std::string_view account) = 0;
  virtual Result<void, std::string> set(std::string_view account, std::string_view secret) = 0;
  // Removing a missing entry succeeds.
  virtual Result<void, std::string> remove(std::string_view account) = 0;
};

// A map in memory, for tests; fail_with makes every call fail with that text.
class MemoryBackend : public Backend {
 public:
  Result<std::optional<std::string>, std::string> get(std::string_view account) override {
    std::lock_guard lk(mu);
    if (fail_with) return err(*fail_with);
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Result<void, std::string> set(std::string_view account, std::string_view secret) override {
    std::lock_guard lk(mu);
    if (fail_with) return err(*fail_with);
    entries[std::string(account)] = std::string(secret);
    return {};
  }
  Result<void, std::string> remove(std::string_view account) override {
    std::lock_guard lk(mu);
    if (fail_with) return err(*fail_with);
    entries.erase(std::string(account));
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> entries;
  std::optional<std::string> fail_with;
};

// The backend in use (the Secret Service unless replaced).
std::shared_ptr<Backend> backend();
// Replaces the backend (tests); nullptr restores the default.
void set_backend(std::shared_ptr<Backend> b);
// Installs the default backend factory (the platform layer does this).
void set_default_backend_factory(std::shared_ptr<Backend> (*make)());

// The limits checked whenever an entry is formed.
inline constexpr std::size_t kMaxUserBytes = 513;
inline constexpr std::size_t kMaxTargetBytes = 32767;
inline constexpr std::size_t kMaxTargetAliasBytes = 256;
inline constexpr std::size_t kMaxCommentBytes = 256;
inline constexpr std::size_t kMaxPasswordBytes = 2560;  // UTF-16: 1,280 code units

// Client error texts.
inline constexpr const char* kNoAccessPrefix = "Couldn't access platform secure storage: ";
inline constexpr const char* kPlatformFailurePrefix = "Platform secure storage failure: ";
inline constexpr const char* kNoEntryText = "No matching entry found in secure storage";
inline constexpr const char* kBadEncodingText = "Password cannot be UTF-8 encoded";
// "Attribute '{name}' is longer than platform limit of {limit} chars"
std::string limit_text(std::string_view attribute, std::size_t limit);

// The entry's description (the client, the service and the account); the
// Secret Service backend uses it as the item's label.
std::string entry_comment(std::string_view account);

// The account checks of forming an entry: an error text (without prefix) or
// nothing. The account is used exactly as given (not trimmed, case kept).
std::optional<std::string> check_entry(std::string_view account);

// "" for a missing entry; the value exactly as stored. Errors:
// "Failed to initialize keyring entry: ...",
// "Failed to retrieve credential from system keychain: ...".
Result<std::string, std::string> read_credential(std::string_view account);
// Creates or overwrites the entry ("" is stored as an empty value). Errors:
// "Failed to initialize keyring entry: ...",
// "Failed to write credential to system keychain: ...".
Result<void, std::string> store_credential(std::string_view account, std::string_view value);
// Deleting a missing entry succeeds. Errors:
// "Failed to initialize keyring entry: ...",
// "Failed to delete credential from system keychain: ...".
Result<void, std::string> delete_credential(std::string_view account);

}  // namespace tarnel::credentials
