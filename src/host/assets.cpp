/*
 * Looks up, unpacks and types the page's embedded files: resolve_page_asset picks the table entry
 * for a request path, decompress_asset restores its bytes, and mime_type_for names the type from
 * the file extension.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace tarnel::host {

const EmbeddedAsset* resolve_page_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // Linear scan: an exact match returns at once, while the entry document is remembered so an
  // unknown path, such as "/settings", falls back to it.
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* index = nullptr;
  for (const auto& a : table) {
    if (path == a.path) return &a;
    if (std::string_view(a.path) == "/index.html") index = &a;
  }
  return index;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  // The buffer holds exactly original_size bytes; output that would exceed it fails, and a shorter
  // result is rejected by the size check.
  std::string out(asset.original_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size) return std::nullopt;
  return out;
}

std::string mime_type_for(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last component's last dot counts, lower-cased: "Photo.JPG" gives jpg, "a.tar.gz"
  // gives gz (unlisted, so octet-stream), and "/a.b/c" has no extension.
  auto dot = name.find_last_of('.');
  std::string ext;
  if (dot != std::string_view::npos)
    for (char c : name.substr(dot + 1)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},      {"avif", "image/avif"},        {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},     {"woff2", "font/woff2"},       {"woff", "font/woff"},
      {"ttf", "font/ttf"},         {"otf", "font/otf"},           {"wasm", "application/wasm"},
      {"txt", "text/plain"},       {"md", "text/markdown"},       {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},          {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},        {"webm", "video/webm"},        {"xml", "application/xml"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

}  // namespace tarnel::host
