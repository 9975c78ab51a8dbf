#pragma once
// A temporary data folder with the real dispatcher, a pinned clock and helpers
// to call the knowledge, skill-pack and attachment commands by name.
#include <gtest/gtest.h>

#include <string>

#include "app/headless.hpp"
#include "common/clock.hpp"
#include "support/support.hpp"

namespace tarnel::testing {

inline constexpr std::int64_t kNow = 1700000000;

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() { clock::set_for_tests([] { return kNow; }); }
  ~StoreFixture() override { clock::set_for_tests(nullptr); }

  // The JSON result of a command that must succeed.
  Json ok(std::string_view name, const Json& args = Json::object()) {
    Outcome o = h.call(name, args);
    EXPECT_TRUE(o.ok) << name << ": " << o.text;
    auto v = json::parse_value(o.ok ? o.text : "null");
    return v ? *v : Json();
  }
  // The error text of a command that must fail.
  std::string fails(std::string_view name, const Json& args = Json::object()) {
    Outcome o = h.call(name, args);
    EXPECT_FALSE(o.ok) << name << " succeeded: " << o.text;
    return o.ok ? std::string() : o.text;
  }

  fs::path root() const { return home.data_dir() / "knowledge"; }
  fs::path staging() const { return home.data_dir() / "chat-staging"; }
  // A source file outside the data folder.
  fs::path src(const std::string& rel, const std::string& content) {
    fs::path p = sources.path() / rel;
    write_text(p, content);
    return p;
  }

  TempHome home;
  TempDir sources;
  HeadlessApp h;
};

}  // namespace tarnel::testing
