#pragma once
// Where the program keeps its files (XDG base directories).
//   app data: ${XDG_DATA_HOME:-~/.local/share}/com.tarnelstudio.tarnel
//   data:     app data + /tarnel   (settings, chats, knowledge, logs)
//   cache:    ${XDG_CACHE_HOME:-~/.cache}/com.tarnelstudio.tarnel
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tarnel::paths {

namespace fs = std::filesystem;

inline constexpr const char* kAppIdentifier = "com.tarnelstudio.tarnel";
inline constexpr const char* kProductName = "Tarnel";

// The user's home folder: $HOME, else the password database; nullopt when neither gives one.
std::optional<fs::path> home_dir();
// Error text "unknown path" when no home folder or XDG folder can be found.
Result<fs::path, std::string> app_data_dir();
Result<fs::path, std::string> data_dir();
Result<fs::path, std::string> cache_dir();
fs::path temp_dir();
// The data folder, created (0700) when missing.
Result<fs::path, std::string> ensure_data_dir();

}  // namespace tarnel::paths
