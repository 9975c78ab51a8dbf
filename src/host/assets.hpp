#pragma once
// The built page, stored brotli-compressed in the executable, and the rules
// for serving it: a path that is not in the table gets the entry document.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnel::host {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-1234.js", ...
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // after decompression
};

// The table generated from ui/dist at build time.
std::span<const EmbeddedAsset> embedded_assets();

// The entry for a request path (query and fragment already removed); a path
// that is not in the table resolves to "/index.html". nullptr only when the
// table has no entry document.
const EmbeddedAsset* resolve_page_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The original bytes of an entry; nullopt when the stored data is damaged.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// The MIME type served for a file name (module scripts need text/javascript).
std::string mime_type_for(std::string_view path);

}  // namespace tarnel::host
