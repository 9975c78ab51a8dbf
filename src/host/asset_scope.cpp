/*
 * Maps an asset address to a file and opens it only if it stays inside the scope at every stage.
 * The decoded path is normalised and checked lexically, then resolved with realpath and checked
 * against the canonical roots. It is then opened without following a final link, checked again
 * through the opened descriptor, and finally required to be a regular file. Roots whose realpath
 * fails are dropped for that call, so a missing root grants nothing.
 */
#include "host/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "common/paths.hpp"
#include "host/assets.hpp"

namespace tarnel::host {

namespace {

// True when `p` lies strictly below `root` (both absolute and normal).
bool strictly_below(const fs::path& p, const fs::path& root) {
  // Walks both component lists in step; p must repeat every root component and then have at least
  // one more non-empty component, so a root is not below itself.
  auto pi = p.begin(), ri = root.begin();
  for (; ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) return true;
  return false;
}

std::optional<fs::path> real_path(const fs::path& p, int* error) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return fs::path(buf);
}

bool inside(const std::vector<fs::path>& roots, const fs::path& p) {
  for (const auto& r : roots)
    if (strictly_below(p, r)) return true;
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

AssetScope default_asset_scope() {
  AssetScope s;
  if (auto app = paths::app_data_dir()) s.roots.push_back(*app);
  s.roots.push_back(paths::temp_dir());
  if (auto home = paths::home_dir()) s.roots.push_back(*home);
  for (auto& r : s.roots) r = r.lexically_normal();
  return s;
}

std::optional<std::string> asset_address_path(std::string_view uri) {
  std::string prefix = std::string(kAssetScheme) + "://localhost/";
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  // Query and fragment are cut before decoding, so an encoded %3F stays part of the name.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      if (i + 2 >= rest.size()) return std::nullopt;
      int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  // The path after the host must itself be absolute, so the address carries it with an encoded or
  // a doubled leading slash.
  if (out.empty() || out[0] != '/') return std::nullopt;
  return out;
}

AssetFile open_asset_file(const AssetScope& scope, const std::string& path) {
  AssetFile r;
  // lexically_normal removes ".." before the first check: "/home/u/../../etc/passwd" becomes
  // "/etc/passwd" and is refused without touching the disk.
  fs::path p = fs::path(path).lexically_normal();
  if (!p.is_absolute() || !inside(scope.roots, p)) {
    r.status = 403;
    return r;
  }
  int error = 0;
  auto canonical = real_path(p, &error);
  if (!canonical) {
    // A link pointing outside resolves outside and gets 403 below; only a missing file or folder
    // on the way gives 404.
    r.status = (error == ENOENT || error == ENOTDIR) ? 404 : 403;
    return r;
  }
  std::vector<fs::path> canonical_roots;
  for (const auto& root : scope.roots)
    if (auto c = real_path(root, nullptr)) canonical_roots.push_back(*c);
  if (!inside(canonical_roots, *canonical)) {
    r.status = 403;
    return r;
  }
  // O_NONBLOCK so a FIFO cannot hold the open; O_NOFOLLOW so a link swapped in
  // after the check is not followed.
  int fd = ::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    r.status = (errno == ENOENT) ? 404 : 403;
    return r;
  }
  // A folder on the way swapped for a link between the check and the open
  // would lead elsewhere: the file that was opened must itself be inside.
  auto opened = real_path("/proc/self/fd/" + std::to_string(fd), nullptr);
  if (!opened || !inside(canonical_roots, *opened)) {
    ::close(fd);
    r.status = 403;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.status = 403;
    return r;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  r.status = 200;
  r.fd = fd;
  r.size = static_cast<std::uint64_t>(st.st_size);
  // The type comes from the canonical name, so a link named a.png that points to a.txt is served
  // as text/plain.
  r.mime = mime_type_for(canonical->native());
  return r;
}

}  // namespace tarnel::host
