// The application configuration: identity, window "main", asset scope and
// the updater's section, which must agree with what the update commands use.
#include <gtest/gtest.h>

#include "app/updater.hpp"
#include "host/app_context.hpp"

using namespace tarnel;
using namespace tarnel::host;

// Pins each field of the record built from the embedded assets. The package version is compared
// with the identity version rather than a literal, so the two cannot drift apart.
TEST(AppContext, TheFixedRecord) {
  AppContext c = build_app_context(embedded_assets());
  EXPECT_EQ(c.identity.product_name, "Tarnel");
  EXPECT_EQ(c.identity.identifier, "com.tarnelstudio.tarnel");
  EXPECT_EQ(c.identity.version, "0.2.0-1");
  EXPECT_EQ(c.package.version, c.identity.version);
  EXPECT_EQ(c.package.description, "Tarnel Desktop Assistant \u2014 alpha");
  EXPECT_EQ(std::string(c.window.label), "main");
  EXPECT_EQ(std::string(c.window.title), "Tarnel");
  EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(600, 920));
  EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(480, 400));
  EXPECT_EQ(std::make_pair(c.window.max_width, c.window.max_height), std::make_pair(1600, 1200));
  EXPECT_FALSE(c.window.visible);
  EXPECT_TRUE(c.window.decorations && c.window.always_on_top && c.window.resizable);
  EXPECT_EQ(c.asset_scope_patterns, (std::vector<std::string>{"$APPDATA/**", "$TEMP/**", "$HOME/**"}));
}

// Compares the configured updater section with updater::project_settings(), the settings the
// update commands read, so changing one without the other fails here.
TEST(AppContext, TheUpdaterSectionIsWhatTheUpdateCommandsUse) {
  AppContext c = build_app_context(embedded_assets());
  updater::Settings used = updater::project_settings();
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.endpoints, used.endpoints);
  const std::string& feed = c.updater.endpoints[0];
  EXPECT_EQ(feed.substr(0, 8), "https://");
  std::string_view tail = updater::kStableFeedPath;
  ASSERT_GT(feed.size(), tail.size());
  EXPECT_EQ(feed.substr(feed.size() - tail.size()), tail);
  EXPECT_EQ(feed, used.release_page + std::string(tail));
  // The stable channel's address is the configured one.
  auto stable = updater::update_endpoint_for_channel("stable", used.release_page);
  ASSERT_TRUE(stable) << stable.error();
  EXPECT_EQ(*stable, feed);
  // The key must match the update settings, be 152 characters long and parse with
  // decode_public_key. The settings' version must equal the identity version.
  EXPECT_EQ(c.updater.pubkey, used.pubkey);
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_TRUE(updater::decode_public_key(c.updater.pubkey)) << "the configured key is a minisign public key";
  EXPECT_EQ(used.version, c.identity.version);
}
