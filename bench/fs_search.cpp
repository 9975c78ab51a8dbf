// The agent's file search over a generated tree of 20,000 text files, beside
// `grep -rIl` of the same text over the same tree, in the same run.
//
// The tree: 200 folders of 100 files, each a few kilobytes of source-like
// text. Two cases:
//   rare:   the text occurs in 40 files (fewer than the match limit, so the
//           search walks and reads the whole tree, like grep does)
//   absent: the text occurs nowhere (every file read and scanned to the end)
// grep runs with LC_ALL=C.UTF-8 and -i, matching case like the search does.
// Both sides run warm (the tree is in the page cache after the first pass).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/fs_tools.hpp"
#include "timing.hpp"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

double best_ms(const std::function<void()>& f) { return tarnel::bench::best_ms(f, 5); }

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;

void make_tree(const fs::path& root) {
  const std::string body =
      "#include <vector>\n"
      "// Keeps the pending requests of one connection in arrival order.\n"
      "struct RequestQueue {\n"
      "  std::vector<Request> pending;\n"
      "  void push(Request r) { pending.push_back(std::move(r)); }\n"
      "  bool empty() const { return pending.empty(); }\n"
      "};\n\n";
  std::string text;
  while (text.size() < 3000) text += body;
  int n = 0;
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / ("module" + std::to_string(d)) / "src";
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f, ++n) {
      std::ofstream out(dir / ("file" + std::to_string(f) + ".cpp"), std::ios::binary);
      out << text;
      if (n % 500 == 250) out << "// TODO: Rare_Marker_Text needs a look\n";
      out << "int line_" << n << " = " << n << ";\n";
    }
  }
}


std::size_t search(const fs::path& root, const std::string& query) {
  std::vector<agent::FsSearchMatch> matches;
  if (!agent::search_dir(root, query, matches)) std::abort();
  return matches.size();
}

std::size_t grep(const fs::path& root, const std::string& query) {
  const std::string cmd = "LC_ALL=C.UTF-8 grep -rIli -F -- '" + query + "' '" + root.string() + "' | wc -l";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) std::abort();
  std::size_t n = 0;
  if (std::fscanf(p, "%zu", &n) != 1) n = 0;
  ::pclose(p);
  return n;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tarnel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = fs::path(tmpl) / "tree";
  make_tree(root);

  struct Case {
    const char* name;
    std::string query;
  } cases[] = {{"rare", "rare_marker_text"}, {"absent", "not_present_anywhere"}};

  std::printf("agent_fs_search over %d files vs grep -rIl (best of 5, warm cache)\n", kFolders * kFilesPerFolder);
  for (const auto& c : cases) {
    std::size_t ours_n = 0, grep_n = 0;
    double ours = best_ms([&] { ours_n = search(root, c.query); });
    double base = best_ms([&] { grep_n = grep(root, c.query); });
    std::printf("%-7s search %8.1f ms (%zu matches)   grep %8.1f ms (%zu files)   ratio %.2f\n", c.name, ours, ours_n,
                base, grep_n, ours / base);
    benchmark::DoNotOptimize(ours_n);
  }

  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
