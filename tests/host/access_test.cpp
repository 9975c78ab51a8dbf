/*
 * Tests the host's access list. granted_operations lists every permitted plugin operation as
 * "plugin:<module>|<name>", with fixed counts per module. operation_granted needs an exact
 * operation name and the exact window label "main". wildcard_match matches a pattern against the
 * whole text, with '*' standing for any run. opener_allows admits only a few address schemes, and
 * the two refusal helpers build fixed messages.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host/access.hpp"

using namespace tarnel::host;

TEST(Access, GrantsExactlyTheHundredAndFiveOperationsOnce) {
  auto ops = granted_operations();
  // A duplicate would make the set smaller than the list, so 105 in both proves each operation
  // appears once.
  std::set<std::string_view> unique(ops.begin(), ops.end());
  EXPECT_EQ(ops.size(), 105u);
  EXPECT_EQ(unique.size(), 105u);
  std::map<std::string, int> per_module;
  for (auto op : ops) {
    ASSERT_EQ(op.substr(0, 7), "plugin:") << op;
    auto bar = op.find('|');
    ASSERT_NE(bar, std::string_view::npos) << op;
    // The module is the text between the 7-character "plugin:" prefix and the '|'.
    ++per_module[std::string(op.substr(7, bar - 7))];
  }
  std::map<std::string, int> expected = {{"app", 8},  {"event", 4}, {"window", 32}, {"webview", 4},
                                         {"menu", 22}, {"tray", 12}, {"image", 5},   {"path", 8},
                                         {"resources", 1}, {"dialog", 3}, {"opener", 2}, {"updater", 4}};
  EXPECT_EQ(per_module, expected);
}

// Matching is exact: case, trailing blanks and the label all count, and granted modules do not
// grant every operation in them.
TEST(Access, ChecksNameAndWindow) {
  struct Case {
    const char* name;
    const char* label;
    bool granted;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|minimize", "main", true},
      {"plugin:event|listen", "main", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:window|close", "main", false},
      {"plugin:window|show", "main", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:opener|open_path", "main", false},
      {"plugin:global-shortcut|register", "main", false},
      {"plugin:window|Minimize", "main", false},
      {"plugin:window|minimize ", "main", false},
      {"plugin:window|minimize", "main2", false},
      {"plugin:window|minimize", "Main", false},
      {"plugin:window|minimize", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(operation_granted(c.name, c.label), c.granted) << c.name << " / " << c.label;
  EXPECT_EQ(acl_refusal("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

// A pattern is anchored at both ends; '*' also matches an empty run, and letters are
// case-sensitive.
TEST(Access, WildcardMatchesTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},     {"main", "mainx", false},    {"main", "xmain", false},
      {"*", "", true},            {"*", "a/b/c", true},        {"a*c", "abbbc", true},
      {"a*c", "abbb", false},     {"a*b*c", "axxbyyc", true},  {"a*b*c", "axxcyyb", false},
      {"https://*", "https://", true}, {"https://*", "http://x", false}, {"*.png", "a.png.png", true},
      {"**", "x", true},          {"A*", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// Scheme prefixes are case-sensitive, a leading blank is refused, and the program's own scheme is
// not allowed.
TEST(Access, OpenerScopeAllowsFourKindsOfAddress) {
  for (const char* ok : {"https://example.org/a?b", "http://127.0.0.1:8080/", "mailto:someone@example.org",
                         "tel:+4912345"})
    EXPECT_TRUE(opener_allows(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "HTTPS://example.org", "javascript:alert(1)", "ftp://x", "",
                          " https://example.org", "tarnel://localhost/index.html"})
    EXPECT_FALSE(opener_allows(bad)) << bad;
  EXPECT_EQ(opener_refusal("file:///etc/passwd"), "Not allowed to open url file:///etc/passwd");
}
