// The credential store against the real Secret Service (gnome-keyring on the
// test session's D-Bus), through the page commands and the native functions.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "app/credentials.hpp"
#include "app/headless.hpp"
#include "common/random.hpp"
#include "support/support.hpp"

using namespace tarnel;
using tarnel::testing::ScopedEnv;

namespace {

// Each failing operation's error text starts with one of these prefixes; the rest of the text
// comes from the store.
constexpr const char* kReadPrefix = "Failed to retrieve credential from system keychain: ";
constexpr const char* kWritePrefix = "Failed to write credential to system keychain: ";
constexpr const char* kDeletePrefix = "Failed to delete credential from system keychain: ";
constexpr const char* kEntryPrefix = "Failed to initialize keyring entry: ";

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus there is no Secret Service to talk to, so the whole fixture is skipped
    // rather than failed.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a D-Bus session with a Secret Service";
    credentials::set_backend(nullptr);  // the Secret Service
  }
  void TearDown() override {
    // Every account handed out by account() is deleted after the test, whether or not the test
    // wrote it; the result is ignored because a missing entry is fine here.
    for (const auto& a : used_) (void)credentials::delete_credential(a);
  }
  // A fresh account per test, so parallel tests never share an entry.
  std::string account(const std::string& name) {
    // The random hex part makes the name unique per run, and the suffix names the test's purpose
    // for anyone inspecting the keyring.
    used_.push_back("tarnel-test-" + random::hex(6) + "-" + name);
    return used_.back();
  }
  // Sends a page command through the headless app, as the page would.
  Outcome call(std::string_view command, const Json& args) { return h_.call(command, args); }

  HeadlessApp h_;
  std::vector<std::string> used_;
};

Json key_args(const std::string& key) { return Json{{"key", key}}; }

}  // namespace

TEST_F(Credentials, MissingEntryReadsEmptyAndDeletesCleanly) {
  auto key = account("missing");
  // A missing entry is not an error: get returns the JSON empty string and has returns false.
  EXPECT_EQ(call("get_credential", key_args(key)).text, "\"\"");
  EXPECT_EQ(call("has_credential", key_args(key)).text, "false");
  // Deleting is idempotent: both the first and the repeated delete succeed and return null.
  for (int i = 0; i < 2; ++i) {
    auto d = call("delete_credential", key_args(key));
    EXPECT_TRUE(d.ok) << d.text;
    EXPECT_EQ(d.text, "null");
  }
  // The native reader agrees with the page command and gives an empty value, not an error, for a
  // missing entry.
  auto r = credentials::read_credential(key);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "");
}

TEST_F(Credentials, ValuesRoundTripExactly) {
  struct Case {
    std::string value;
    bool has;
  };
  // has is true only when the value holds something besides white space; Unicode White_Space such
  // as NBSP counts as blank, but the embedded NUL (a three-byte string) counts as content.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"\xC2\xA0\xE3\x80\x80\t\n", false},  // NBSP, ideographic space: still blank
      {"  x ", true},
      {"sk-\xF0\x9F\x98\x80-\xC3\xA9", true},  // outside the BMP, and Latin-1
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    auto key = account("value");
    auto s = call("store_credential", Json{{"key", key}, {"value", c.value}});
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.text, "null");
    // The stored value must come back byte for byte, JSON-quoted, including the leading and
    // trailing blanks.
    EXPECT_EQ(call("get_credential", key_args(key)).text, json::quote(c.value));
    EXPECT_EQ(call("has_credential", key_args(key)).text, c.has ? "true" : "false") << json::quote(c.value);
    // Overwriting keeps one entry with the new value.
    ASSERT_TRUE(credentials::store_credential(key, c.value + "2").ok());
    // The value written through the native store is visible to the native reader straight away.
    EXPECT_EQ(*credentials::read_credential(key), c.value + "2");
    EXPECT_EQ(call("delete_credential", key_args(key)).text, "null");
    // After the delete, the entry reads as empty again.
    EXPECT_EQ(call("get_credential", key_args(key)).text, "\"\"");
  }
}

TEST_F(Credentials, EntriesAreSharedWithOtherSecretServiceClients) {
  auto key = account("interop");
  ASSERT_TRUE(credentials::store_credential(key, "from tarnel \xC3\xA9").ok());
  // secret-tool finds our entry by the two attributes...
  std::string cmd = "secret-tool lookup service com.tarnelstudio.tarnel account '" + key + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  // At most 255 bytes are read; the expected value is far shorter.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), "from tarnel \xC3\xA9");
  // ...and we read an entry it wrote.
  std::string store = "printf 'written elsewhere' | secret-tool store --label=x service com.tarnelstudio.tarnel account '" + key + "'";
  // secret-tool store reads the secret from standard input, so printf pipes it in; exit status 0
  // means it was written.
  ASSERT_EQ(std::system(store.c_str()), 0);
  EXPECT_EQ(*credentials::read_credential(key), "written elsewhere");
}

// Worked boundary: 1,280 UTF-16 units are accepted and 1,281 are refused, though the message names
// 2560. The emoji counts as two units and each "é" as one, even though "é" is two bytes of UTF-8.
TEST_F(Credentials, ValueLimitCountsUtf16CodeUnits) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  const std::string limit_text = "Attribute 'password' is longer than platform limit of 2560 chars";
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {std::string(1280, 'a'), true},
      {std::string(1278, 'a') + emoji, true},
      {[] { std::string s; for (int i = 0; i < 1280; ++i) s += "\xC3\xA9"; return s; }(), true},  // 2,560 bytes of UTF-8
      {std::string(1281, 'a'), false},
      {std::string(1279, 'a') + emoji, false},
  };
  // Each case gets its own account, so a rejected write can be checked for leaving no entry.
  for (const auto& c : cases) {
    auto key = account("limit");
    auto s = call("store_credential", Json{{"key", key}, {"value", c.value}});
    if (c.ok) {
      ASSERT_TRUE(s.ok) << s.text;
      EXPECT_EQ(call("get_credential", key_args(key)).text, json::quote(c.value));
    } else {
      EXPECT_FALSE(s.ok);
      // A refused value reports the limit under the write prefix, not the entry prefix: the value,
      // not the key, is at fault.
      EXPECT_EQ(s.text, kWritePrefix + limit_text);
      EXPECT_EQ(call("get_credential", key_args(key)).text, "\"\"");  // nothing was written
    }
  }
}

// Key boundaries: 192 characters work, 193 through 513 break the 256-character comment limit, and
// 514 or more break the 513-character user limit. A key holding a NUL is refused outright.
TEST_F(Credentials, LongKeysFailEveryOperationWithTheLimitText) {
  const std::string comment = "Attribute 'comment' is longer than platform limit of 256 chars";
  const std::string user = "Attribute 'user' is longer than platform limit of 513 chars";
  struct Case {
    std::string key;
    std::string error;  // "" when the key is usable
  };
  // A random tag at the front keeps the usable 192-character key unique while the padding keeps
  // its total length fixed.
  const std::string tag = random::hex(4);
  const Case cases[] = {
      {tag + std::string(192 - tag.size(), 'k'), ""},
      {tag + std::string(193 - tag.size(), 'k'), comment},
      {std::string(513, 'k'), comment},
      {std::string(514, 'k'), user},
      {std::string(2000, 'k'), user},
      {std::string("llm_api_key\0x", 13), "Attribute 'user' contains a NUL character"},
  };
  for (const auto& c : cases) {
    // Only the usable key can create an entry, so only it is queued for cleanup in TearDown.
    if (c.error.empty()) used_.push_back(c.key);
    auto s = call("store_credential", Json{{"key", c.key}, {"value", "v"}});
    auto g = call("get_credential", key_args(c.key));
    auto hs = call("has_credential", key_args(c.key));
    auto d = call("delete_credential", key_args(c.key));
    if (c.error.empty()) {
      // All four operations on a usable key succeed, and the read sees the value just stored.
      EXPECT_TRUE(s.ok && g.ok && hs.ok && d.ok) << s.text << g.text << hs.text << d.text;
      EXPECT_EQ(g.text, "\"v\"");
      continue;
    }
    // For unusable keys, each of the four operations fails the same way: the entry cannot even be
    // initialised, so the text carries the entry prefix and the limit message.
    for (const Outcome* o : {&s, &g, &hs, &d}) {
      EXPECT_FALSE(o->ok);
      EXPECT_EQ(o->text, kEntryPrefix + c.error) << c.key.size();
    }
  }
}

TEST_F(Credentials, PageCannotTouchTheSigningSecrets) {
  // These two keys are reserved for the application itself; every page command on them must be
  // refused with the same text.
  for (const std::string key : {"oyst-qqnu-hnatdr", "uwxf-ipkt-spug-zaiksw"}) {
    // The native readers still reach the entry through the store itself.
    // (Other suites may create these secrets meanwhile: only check that the
    // page's value never lands.)
    ASSERT_TRUE(credentials::read_credential(key).ok());
    for (const auto& [command, args] : {std::pair{"get_credential", key_args(key)},
                                        std::pair{"has_credential", key_args(key)},
                                        std::pair{"delete_credential", key_args(key)},
                                        std::pair{"store_credential", Json{{"key", key}, {"value", "page"}}}}) {
      auto o = call(command, args);
      EXPECT_FALSE(o.ok) << command;
      EXPECT_EQ(o.text, "The credential '" + key + "' is kept by the application and cannot be used from the page");
    }
    // Whatever the entry holds, the page's attempted write of "page" never reached it.
    EXPECT_NE(*credentials::read_credential(key), "page");
  }
}

TEST_F(Credentials, EntryThatIsNotTextIsAReadError) {
  auto key = account("binary");
  // A schema with a different name, but the same service and account attributes.
  // SECRET_SCHEMA_DONT_MATCH_NAME keeps the schema name out of the lookup, so this entry is what
  // our store finds for the key.
  static const SecretSchema schema = {"org.example.Other", SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // Three bytes that are not valid UTF-8, stored as a binary secret, as another program might.
  SecretValue* v = secret_value_new("\xff\xfe\x41", 3, "application/octet-stream");
  GError* e = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "other program", v, nullptr, &e,
                                                "service", credentials::kService, "account", key.c_str(), nullptr));
  secret_value_unref(v);
  auto g = call("get_credential", key_args(key));
  EXPECT_FALSE(g.ok);
  // A non-UTF-8 entry is reported as a read error instead of being returned.
  EXPECT_EQ(g.text, std::string(kReadPrefix) + "Password cannot be UTF-8 encoded");
  // The page cannot make such an entry through the native writer either.
  auto s = credentials::store_credential(key, "\xff");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), std::string(kWritePrefix) + "Password cannot be UTF-8 encoded");
  // Such an entry can still be deleted through the page.
  EXPECT_EQ(call("delete_credential", key_args(key)).text, "null");
}

TEST_F(Credentials, NoSecretServiceGivesPrefixedAccessErrors) {
  // The bus address points at a socket that does not exist, so every call fails to reach the
  // Secret Service.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnel-test-bus");
  const std::string access = "Couldn't access platform secure storage: ";
  auto g = tarnel::testing::invoke_tool("get_credential", R"({"key":"llm_api_key"})");
  EXPECT_EQ(g.exit_code, 1);
  // rfind(prefix, 0) == 0 is a starts-with test; only the prefixes are pinned because the rest of
  // the text comes from the library.
  EXPECT_EQ(g.out.rfind(kReadPrefix + access, 0), 0u) << g.out;
  auto hs = tarnel::testing::invoke_tool("has_credential", R"({"key":"llm_api_key"})");
  EXPECT_EQ(hs.out.rfind(kReadPrefix + access, 0), 0u) << hs.out;
  auto s = tarnel::testing::invoke_tool("store_credential", R"({"key":"llm_api_key","value":"x"})");
  EXPECT_EQ(s.out.rfind(kWritePrefix + access, 0), 0u) << s.out;
  auto d = tarnel::testing::invoke_tool("delete_credential", R"({"key":"llm_api_key"})");
  EXPECT_EQ(d.out.rfind(kDeletePrefix + access, 0), 0u) << d.out;
}

// Runs against an in-memory backend, so no D-Bus is needed.
TEST(CredentialFront, BackendErrorsCarryTheOperationsPrefix) {
  auto mem = std::make_shared<credentials::MemoryBackend>();
  credentials::set_backend(mem);
  // Every backend call now fails with "locked", and each front function must prepend its own
  // prefix.
  mem->fail_with = "locked";
  EXPECT_EQ(credentials::read_credential("llm_api_key").error(), std::string(kReadPrefix) + "locked");
  EXPECT_EQ(credentials::store_credential("llm_api_key", "v").error(), std::string(kWritePrefix) + "locked");
  EXPECT_EQ(credentials::delete_credential("llm_api_key").error(), std::string(kDeletePrefix) + "locked");
  // The entry is checked before the store is asked.
  EXPECT_EQ(credentials::read_credential(std::string(514, 'k')).error(),
            std::string(kEntryPrefix) + "Attribute 'user' is longer than platform limit of 513 chars");
  // Puts the Secret Service back so later tests in the process do not see the memory backend.
  credentials::set_backend(nullptr);
}
