#pragma once
// ".env" files: NAME=VALUE lines loaded into the process environment once at
// start-up. A variable already set is never overwritten.
//
// load_dotenv() calls setenv, which is not safe while other threads read the
// environment: call it at the top of main, before any thread starts.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tarnel::llm {

namespace fs = std::filesystem;

// 1. the project folder's ".env" (fixed when the program is built), when it
//    names a file; 2. the first ".env" found from the working folder upwards.
// Every failure is silent. A file that is not owned by the user (or root),
// or that others may write to, is not loaded: it could point the cloud key
// at another server.
void load_dotenv();

// The project folder's ".env" path, or nullopt when the build fixed none.
std::optional<fs::path> project_env_file();
// Replaces the project folder for tests (nullopt: none).
void set_project_root_for_tests(std::optional<fs::path> root);

// Parses ".env" text. On a malformed line it stops and reports the pairs
// read before it in `pairs` and the line's number in `bad_line`.
struct DotenvParse {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::size_t> bad_line;  // 1-based
};
DotenvParse parse_dotenv(std::string_view text);

// Loads one file (after the ownership check); false when it was not loaded.
bool load_dotenv_file(const fs::path& path);

// The ".env" the upward search from `start` would load: the first candidate
// that names a file; nullopt when none does or a candidate cannot be examined.
std::optional<fs::path> find_dotenv_upwards(const fs::path& start);

}  // namespace tarnel::llm
