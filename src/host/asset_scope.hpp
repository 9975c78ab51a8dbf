#pragma once
// The asset protocol: the page loads a local file by its path
// ("asset://localhost/" + the percent-encoded absolute path). Only regular
// files inside the scope are served; the scope is checked on the decoded,
// canonical path, so ".." and symbolic links cannot lead outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::host {

namespace fs = std::filesystem;

inline constexpr std::string_view kAssetScheme = "asset";

// Every file at any depth below one of the roots is inside the scope.
struct AssetScope {
  std::vector<fs::path> roots;
};

// $APPDATA (the application's own folder), $TEMP and $HOME, in this order.
AssetScope default_asset_scope();

// The file path named by an asset address, percent-decoded; nullopt when the
// address is not one (other scheme or host, bad escape, NUL, relative path).
std::optional<std::string> asset_address_path(std::string_view uri);

struct AssetFile {
  int status = 404;  // 200, 403 or 404
  int fd = -1;       // open for reading when status is 200 (the caller owns it)
  std::uint64_t size = 0;
  std::string mime;
};

// Checks the path against the scope and opens it: 403 outside the scope or
// for anything but a regular file, 404 when it does not exist.
AssetFile open_asset_file(const AssetScope& scope, const std::string& path);

}  // namespace tarnel::host
