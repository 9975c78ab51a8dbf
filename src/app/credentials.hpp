#pragma once
// The credential store: secrets by account under the service
// "com.tarnelstudio.tarnel". A missing entry reads as "" (never an error).
// Other modules call read_credential / store_credential / delete_credential;
// the storage itself is a backend (the Secret Service in the program, an
// in-memory map in unit tests).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnel::credentials {

inline constexpr const char* kService = "com.tarnelstudio.tarnel";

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

// "" for a missing entry; error texts as the store reports them.
Result<std::string, std::string> read_credential(std::string_view account);
Result<void, std::string> store_credential(std::string_view account, std::string_view value);
Result<void, std::string> delete_credential(std::string_view account);

}  // namespace tarnel::credentials
