// Prompt text of a large attached text file: the bounded read (what is kept
// plus one byte) beside a whole-file read cut afterwards, in the same run.
// Also the context bundle with one large knowledge file beside the same
// bundle without it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/files.hpp"
#include "common/text.hpp"
#include "store/attachments.hpp"
#include "store/knowledge.hpp"
#include "store/preferences.hpp"
#include "timing.hpp"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {


// Writes lines of 1,023 'x' bytes plus a newline until at least size bytes are out, so the file is
// size rounded up to whole 1,024-byte lines; for 64u << 20 = 67,108,864 that is exactly 65,536
// lines with no overshoot.
void write_file(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string line(1023, 'x');
  line += '\n';
  for (std::size_t n = 0; n < size; n += line.size()) out << line;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarnel-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Both variables point into the temporary directory, so anything the store code resolves from
  // HOME or XDG_DATA_HOME lands there and goes away with the final remove_all.
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  fs::path big = dir / "big.txt";
  write_file(big, 64u << 20);
  const int n = 20;

  // The bounded side hands the one path to the prompt formatter, which does its own reading and
  // cutting.
  double bounded = tarnel::bench::per_call<std::chrono::milliseconds>([&] { benchmark::DoNotOptimize(attachments::format_attachments_for_prompt({big.string()})); }, n);
  double whole = tarnel::bench::per_call<std::chrono::milliseconds>(
      [&] {
        // The baseline reads all 64 MiB, then keeps only the first kInlineLimit bytes and converts
        // them lossily, so both sides end with text of the same bound.
        auto all = files::read_file(big);
        std::string cut = text::from_utf8_lossy(std::string_view(*all).substr(0, attachments::kInlineLimit));
        benchmark::DoNotOptimize(cut);
      },
      n);
  std::printf("prompt text, 64 MiB text file, bounded read: %9.3f ms/call\n", bounded);
  std::printf("whole-file read then cut (baseline):         %9.3f ms/call\n", whole);
  std::printf("bounded / baseline ratio: %.4f\n", bounded / whole);

  // Timed before the knowledge entry below exists, so this is the bundle without the large file;
  // moving it after the upsert would measure the same case twice.
  double plain = tarnel::bench::per_call<std::chrono::milliseconds>([] { benchmark::DoNotOptimize(preferences::get_agent_context_bundle()); }, n);
  auto root = knowledge::ensure_knowledge_root();
  auto m = knowledge::load_knowledge_manifest(*root);
  fs::path copy = *root / "uploads" / "big.md";
  write_file(copy, 64u << 20);
  // The entry is upserted and the manifest saved before the second timing, so the bundle, if it
  // reads the manifest from the root, sees the 64 MiB file.
  knowledge::upsert_knowledge_entry(*m, "uploads", copy);
  knowledge::save_knowledge_manifest(*root, *m);
  double with_big = tarnel::bench::per_call<std::chrono::milliseconds>([] { benchmark::DoNotOptimize(preferences::get_agent_context_bundle()); }, n);
  std::printf("context bundle, no listed files:             %9.3f ms/call\n", plain);
  std::printf("context bundle, one 64 MiB Markdown file:    %9.3f ms/call\n", with_big);
  std::printf("with / without ratio: %.2f\n", with_big / plain);
  // Removes the temporary home with the big file and anything written under the redirected data
  // directory.
  fs::remove_all(dir);
  return 0;
}
