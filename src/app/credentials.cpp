#include "app/credentials.hpp"

namespace tarnel::credentials {

namespace {
struct Slot {
  std::mutex mu;
  std::shared_ptr<Backend> current;
  std::shared_ptr<Backend> (*make_default)() = nullptr;
};
Slot& slot() {
  static Slot s;
  return s;
}

class Unavailable : public Backend {
 public:
  Result<std::optional<std::string>, std::string> get(std::string_view) override { return err(std::string(kText)); }
  Result<void, std::string> set(std::string_view, std::string_view) override { return err(std::string(kText)); }
  Result<void, std::string> remove(std::string_view) override { return err(std::string(kText)); }
  static constexpr const char* kText = "no credential store is available";
};
}  // namespace

std::shared_ptr<Backend> backend() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (!s.current) s.current = s.make_default ? s.make_default() : std::make_shared<Unavailable>();
  return s.current;
}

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

Result<std::string, std::string> read_credential(std::string_view account) {
  auto r = backend()->get(account);
  if (!r) return err(r.error());
  return r->value_or(std::string());
}

Result<void, std::string> store_credential(std::string_view account, std::string_view value) {
  return backend()->set(account, value);
}

Result<void, std::string> delete_credential(std::string_view account) { return backend()->remove(account); }

}  // namespace tarnel::credentials
