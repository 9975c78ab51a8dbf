#pragma once
// The application configuration: one fixed record built at start-up.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/updater.hpp"
#include "host/assets.hpp"
#include "host/shell.hpp"

namespace tarnel::host {

struct AppIdentity {
  std::string product_name = "Tarnel";
  std::string version = "0.2.0-1";
  std::string identifier = "com.tarnelstudio.tarnel";
};

struct PackageInfo {
  std::string name = "Tarnel";
  std::string version = "0.2.0-1";
  std::string authors = "Tarnel Studio";
  std::string description = "Tarnel Desktop Assistant \u2014 alpha";
  std::string package_name = "corvane";
};

struct AppContext {
  AppIdentity identity;
  PackageInfo package;
  WindowConfig window;
  std::vector<std::string> asset_scope_patterns;  // "$APPDATA/**", "$TEMP/**", "$HOME/**"
  std::span<const EmbeddedAsset> assets;
  std::array<std::uint8_t, 16 * 16 * 4> default_icon{};  // RGBA
  // The updater's section: the feed address and the key that verifies every
  // package. Taken from the updater's own settings, so the two never differ.
  updater::Settings updater;
};

// Builds the record around the page's asset table. Throws only if a fixed
// value is malformed; start-up then ends with exit code 101.
AppContext build_app_context(std::span<const EmbeddedAsset> assets);

}  // namespace tarnel::host
