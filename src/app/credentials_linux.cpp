// The credential store on the freedesktop Secret Service (gnome-keyring,
// KWallet, KeePassXC...) through libsecret. An entry is the item whose
// attributes "service" and "account" match; it is created in the default
// collection (the login keyring), labelled with the entry's description.
// Values are stored as bytes, so a value holding U+0000 survives.
#if defined(__linux__)

#include <libsecret/secret.h>

#include <string>

#include "app/credentials.hpp"
#include "common/text.hpp"

namespace tarnel::credentials {

namespace {

const SecretSchema* schema() {
  // Items are found by service and account alone, whoever wrote them
  // (secret-tool, another build), as the entry's name is those two texts.
  static const SecretSchema s = {
      "com.tarnelstudio.tarnel.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// True when the store itself cannot be reached or used in this session: no
// session bus, no Secret Service on it, or a keyring that stayed locked.
bool is_no_access(const GError* e) {
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return true;
      default:
        return false;
    }
  }
  // Failing to connect to the session bus at all.
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_INVALID_ARGUMENT:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Turns a failed call's error into the client's error text, and frees it.
std::string client_error(GError* e) {
  std::string text = e && e->message ? text::from_utf8_lossy(e->message) : std::string("unknown error");
  std::string out = (e && is_no_access(e) ? kNoAccessPrefix : kPlatformFailurePrefix) + text;
  if (e) g_error_free(e);
  return out;
}

class SecretServiceBackend : public Backend {
 public:
  Result<std::optional<std::string>, std::string> get(std::string_view account) override {
    const std::string acc(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", kService, "account",
                                                            acc.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return err(client_error(error));
    }
    if (!value) return std::optional<std::string>{};
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string out(bytes ? bytes : "", bytes ? len : 0);
    secret_value_unref(value);
    if (!text::is_valid_utf8(out)) return err(std::string(kBadEncodingText));
    return std::optional<std::string>(std::move(out));
  }

  Result<void, std::string> set(std::string_view account, std::string_view secret) override {
    const std::string acc(account);
    const std::string label = entry_comment(account);
    SecretValue* value = secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain");
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                    &error, "service", kService, "account", acc.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok || error) return err(client_error(error));
    return {};
  }

  Result<void, std::string> remove(std::string_view account) override {
    const std::string acc(account);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account", acc.c_str(), nullptr);
    if (error) return err(client_error(error));
    return {};
  }
};

std::shared_ptr<Backend> make_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

[[maybe_unused]] const bool kInstalled = (set_default_backend_factory(&make_secret_service_backend), true);

}  // namespace

}  // namespace tarnel::credentials

#endif
