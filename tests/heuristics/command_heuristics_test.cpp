// The native plausibility check against the table of texts it shares with
// the page's command test, and the texts on which the two deliberately differ.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "agent/command_check.hpp"

namespace {

using tarnel::agent::is_plausible_shell_command;

std::string case_text(const nlohmann::json& c) {
  if (c.contains("text")) return c.at("text").get<std::string>();
  std::string out;
  for (const auto& part : c.at("parts")) {
    const auto piece = part.at(0).get<std::string>();
    for (int i = 0, n = part.at(1).get<int>(); i < n; ++i) out += piece;
  }
  return out;
}

nlohmann::json shared_cases() {
  std::ifstream in(std::string(TARNEL_SOURCE_DIR) + "/tests/fixtures/command_heuristics.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str()).at("cases");
}

TEST(CommandHeuristics, SharedTableMatchesThePage) {
  const auto cases = shared_cases();
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    const std::string text = case_text(c);
    EXPECT_EQ(is_plausible_shell_command(text), c.at("valid").get<bool>()) << "text: " << nlohmann::json(text).dump();
  }
}

// Where the native check differs from the page's: lengths in UTF-8 bytes, no
// blank-line rule, and of the runner's markers only the "__tarnel" prefix.
TEST(CommandHeuristics, DifferencesFromThePage) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_multibyte = "echo ";
  for (int i = 0; i < 1000; ++i) long_multibyte += e_acute;  // 1005 characters, 2005 bytes
  EXPECT_FALSE(is_plausible_shell_command(long_multibyte));

  EXPECT_TRUE(is_plausible_shell_command("echo a\n\necho -n b"));
  EXPECT_TRUE(is_plausible_shell_command("printf '%s' x"));
  EXPECT_TRUE(is_plausible_shell_command("foo 2>/dev/null || true;"));
}

}  // namespace
