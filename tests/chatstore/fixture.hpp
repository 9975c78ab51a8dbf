#pragma once
// A temporary home with the chat-store commands reachable by name, and a
// clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/headless.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "store/chat_history.hpp"
#include "support/support.hpp"

namespace tarnel::testing {

class ChatStoreTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kT = 1700000000;

  ChatStoreTest() {
    auto now = now_;
    clock::set_for_tests([now] { return now->load(); });
  }
  ~ChatStoreTest() override { clock::set_for_tests(nullptr); }

  void set_now(std::int64_t t) { now_->store(t); }

  fs::path chats() const { return home_.data_dir() / "chats"; }
  fs::path store_path() const { return chats() / "store.json"; }
  std::string store_text() const { return read_text(store_path()); }
  void put_store(const std::string& text) { write_text(store_path(), text); }
  chat::ChatStore stored() const {
    auto r = chat::read_chat_store(store_text());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : chat::ChatStore{};
  }

  Outcome call(std::string_view name, const json::Json& args = json::Json::object()) { return app_.call(name, args); }
  // The parsed result of a command that must succeed.
  json::Json ok(std::string_view name, const json::Json& args = json::Json::object()) {
    Outcome o = call(name, args);
    EXPECT_TRUE(o.ok) << name << ": " << o.text;
    return o.ok ? json::Json::parse(o.text) : json::Json();
  }
  // The AppError object of a command that must fail with one.
  json::Json fails(std::string_view name, const json::Json& args = json::Json::object()) {
    Outcome o = call(name, args);
    EXPECT_FALSE(o.ok) << name << " succeeded: " << o.text;
    auto v = json::Json::parse(o.text, nullptr, false);
    EXPECT_TRUE(v.is_object()) << o.text;
    return v;
  }

  TempHome home_;
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(kT);
  HeadlessApp app_;
};

inline json::Json msg(const std::string& role, const std::string& text) { return {{"role", role}, {"text", text}}; }

}  // namespace tarnel::testing
