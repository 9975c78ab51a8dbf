/*
 * Assembles the fixed AppContext, takes its updater section from updater::project_settings, and
 * refuses to start when that section or the asset table does not fit the rest.
 */
#include "host/app_context.hpp"

#include <stdexcept>

namespace tarnel::host {

AppContext build_app_context(std::span<const EmbeddedAsset> assets) {
  AppContext c;
  c.asset_scope_patterns = {"$APPDATA/**", "$TEMP/**", "$HOME/**"};
  c.assets = assets;
  c.updater = updater::project_settings();
  // Throws unless the updater's version equals identity.version, it lists exactly one endpoint and
  // its key has length 152.
  if (c.updater.version != c.identity.version || c.updater.endpoints.size() != 1 || c.updater.pubkey.size() != 152)
    throw std::runtime_error("the updater settings do not match the application configuration");
  bool has_entry = false;
  for (const auto& a : assets) has_entry = has_entry || std::string_view(a.path) == "/index.html";
  if (!has_entry) throw std::runtime_error("the page assets have no index.html");
  // The default window icon: a rounded blue square with a white bar.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      auto* px = &c.default_icon[static_cast<std::size_t>((y * 16 + x) * 4)];
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      // The mark is a bar over rows 4-5, columns 4-11, plus a stem over columns 7-8, rows 4-12,
      // forming a T; only the four corner pixels are transparent.
      bool mark = (y >= 4 && y <= 5 && x >= 4 && x <= 11) || (x >= 7 && x <= 8 && y >= 4 && y <= 12);
      px[0] = mark ? 255 : 59;
      px[1] = mark ? 255 : 76;
      px[2] = mark ? 255 : 202;
      px[3] = corner ? 0 : 255;
    }
  return c;
}

}  // namespace tarnel::host
