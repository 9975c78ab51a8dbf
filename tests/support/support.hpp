#pragma once
// Helpers shared by the test suites.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnel::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points HOME, XDG_DATA_HOME and XDG_CACHE_HOME at a temporary folder.
class TempHome {
 public:
  TempHome();
  const fs::path& home() const { return dir_.path(); }
  fs::path data_dir() const;  // .../com.tarnelstudio.tarnel/tarnel

 private:
  TempDir dir_;
  ScopedEnv home_, data_, cache_;
};

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& s);

// Runs tarnel-invoke with the given command and arguments in the current
// environment. Returns the exit code and standard output.
struct InvokeResult {
  int exit_code = -1;
  std::string out;  // without the final line feed
};
InvokeResult invoke_tool(const std::string& command, const std::string& args_json = "{}");

}  // namespace tarnel::testing
