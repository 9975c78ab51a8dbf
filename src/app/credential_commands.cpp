// The page's four credential commands. They answer with plain error texts.
// The two token-signing secrets are the native side's own: the page can
// neither read, overwrite nor delete them.
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/credentials.hpp"
#include "common/text.hpp"

namespace tarnel::credentials {

namespace {

// Exact byte comparison against the two reserved keys: a key that differs only in case or in
// surrounding spaces is not refused here and goes on to the store's own account checks.
bool is_signing_secret(std::string_view key) { return key == "oyst-qqnu-hnatdr" || key == "uwxf-ipkt-spug-zaiksw"; }

// The refusal quotes the key as given and travels as a plain error text, the same form as the
// store's own errors.
std::string refusal(std::string_view key) {
  return "The credential '" + std::string(key) + "' is kept by the application and cannot be used from the page";
}

// The reserved-key check comes before any store call, so a refused key never reaches check_entry
// or the backend.
Outcome cmd_store_credential(CommandCall& call) {
  const auto& key = call.text("key");
  if (is_signing_secret(key)) return Outcome::error(refusal(key));
  auto r = store_credential(key, call.text("value"));
  if (!r) return Outcome::error(r.error());
  return Outcome::null();
}

Outcome cmd_get_credential(CommandCall& call) {
  const auto& key = call.text("key");
  if (is_signing_secret(key)) return Outcome::error(refusal(key));
  auto r = read_credential(key);
  if (!r) return Outcome::error(r.error());
  // read_credential turns a missing entry into "", so an absent key answers with an empty JSON
  // string rather than an error.
  return Outcome::string(*r);
}

Outcome cmd_has_credential(CommandCall& call) {
  const auto& key = call.text("key");
  if (is_signing_secret(key)) return Outcome::error(refusal(key));
  auto r = read_credential(key);
  if (!r) return Outcome::error(r.error());
  // True only when the stored value is not blank by text::is_blank. A missing entry reads as ""
  // and so gives false, while a store failure is returned as an error.
  return Outcome::flag(!text::is_blank(*r));
}

Outcome cmd_delete_credential(CommandCall& call) {
  const auto& key = call.text("key");
  if (is_signing_secret(key)) return Outcome::error(refusal(key));
  auto r = delete_credential(key);
  if (!r) return Outcome::error(r.error());
  return Outcome::null();
}

}  // namespace

// Each registration runs at static initialisation, attaching the body to the declared command
// through attach_body.
TARNEL_COMMAND("store_credential", cmd_store_credential);
TARNEL_COMMAND("get_credential", cmd_get_credential);
TARNEL_COMMAND("has_credential", cmd_has_credential);
TARNEL_COMMAND("delete_credential", cmd_delete_credential);

}  // namespace tarnel::credentials
