/*
 * Works out the program's folders from the XDG environment variables, falling back to folders
 * under the user's home. The data folder is nested inside the app data folder, so any error from
 * the app data lookup, such as "unknown path", passes straight through to data_dir and
 * ensure_data_dir. ensure_data_dir creates the parent before the child, each with mode 0700.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <glib.h>

#include "common/files.hpp"

namespace tarnel::paths {

std::optional<fs::path> home_dir() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset, so the lookup falls through to the password entry for the real
  // user id.
  if (h && *h) return fs::path(h);
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

static Result<fs::path, std::string> xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // A relative or empty XDG value is ignored, as the XDG spec requires, and the home-based
  // fallback is used instead.
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  auto home = home_dir();
  if (!home) return err(std::string("unknown path"));
  return *home / fallback;
}

Result<fs::path, std::string> app_data_dir() {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppIdentifier;
}

Result<fs::path, std::string> data_dir() {
  auto base = app_data_dir();
  if (!base) return base;
  return *base / "tarnel";
}

Result<fs::path, std::string> cache_dir() {
  auto base = xdg("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / kAppIdentifier;
}

fs::path temp_dir() { return fs::path(g_get_tmp_dir()); }

Result<fs::path, std::string> ensure_data_dir() {
  auto d = data_dir();
  if (!d) return d;
  auto app = app_data_dir();
  // Creating the app folder first gives it 0700 too, rather than leaving it to whatever mode a
  // parent-creating call would use.
  if (auto r = files::create_dirs(*app, 0700); !r) return err(r.error().text);
  if (auto r = files::create_dirs(*d, 0700); !r) return err(r.error().text);
  return d;
}

}  // namespace tarnel::paths
