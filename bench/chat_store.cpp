// Loading and saving a large chat store (1,000 sessions of 100 messages),
// beside parsing and dumping the same JSON with nlohmann alone.
//
// Figures:
//   in memory:  text -> records (strict reader) vs nlohmann::json::parse
//               records -> pretty text          vs nlohmann dump(2)
//   with files: load_chat_store / save_chat_store (atomic: temp file, fsync,
//               rename) vs reading + parse / dump + the same atomic write.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "store/chat_history.hpp"
#include "timing.hpp"

using namespace tarnel;
using namespace tarnel::chat;

namespace {

// Each figure is the best of seven runs.
double best_ms(const std::function<void()>& f) { return tarnel::bench::best_ms(f, 7); }

// Each session starts with the welcome message, then alternates user (odd m) and assistant (even
// m) messages; every tenth index is even, so 9 assistant messages in 100 carry a failed command
// result. The texts hold quotes, newlines, a tab and non-ASCII characters, so escaping is
// exercised.
ChatStore make_store(int sessions, int messages) {
  ChatStore st;
  st.active_id = "chat-1700000000";
  const std::string user_text =
      "Could you look at the build log and tell me why the linker fails?\nIt says \"undefined reference\" — "
      "maybe the library order. Thanks 🙏";
  const std::string reply_text =
      "The linker resolves symbols left to right, so libraries must come after the objects that use them.\n\n"
      "Try moving `-lfoo` to the end of the command:\n\tg++ main.o util.o -o app -lfoo\nThen run it again.";
  for (int s = 0; s < sessions; ++s) {
    ChatSession cs;
    // Adding s keeps every session id and timestamp distinct across the 1,000 sessions.
    cs.id = "chat-" + std::to_string(1700000000 + s);
    cs.title = "Why does the linker fail?";
    cs.created_at = 1700000000 + s;
    cs.updated_at = 1700000100 + s;
    cs.messages.reserve(messages);
    cs.messages.push_back(welcome_message().front());
    for (int m = 1; m < messages; ++m) {
      StoredChatMessage msg;
      msg.role = m % 2 ? "user" : "assistant";
      msg.text = m % 2 ? user_text : reply_text;
      if (m % 10 == 0) {
        msg.command_executed = "make -j8 2>&1 | tail -n 20";
        StoredCommandResult r;
        r.success = false;
        r.stdout_ = "main.o: in function `main':\nmain.cpp:(.text+0x1d): undefined reference to `foo()'\n";
        r.status_code = 2;
        r.cwd = "/home/user/project";
        r.state = "failed";
        r.message = "Command failed with exit code 2.";
        r.duration_ms = 1834;
        msg.command_result = r;
      }
      cs.messages.push_back(std::move(msg));
    }
    st.sessions.push_back(std::move(cs));
  }
  return st;
}


}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "tarnel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path dir = fs::path(tmpl) / "chats";
  fs::path base_file = fs::path(tmpl) / "baseline.json";

  const ChatStore store = make_store(1000, 100);
  // The pretty text is the shared input for both in-memory readers.
  const std::string text = write_store_pretty(store);
  // save_chat_store yields an error object on failure and nothing on success, as the abort check
  // in the timing below also relies on.
  if (auto e = save_chat_store(dir, store)) {
    std::fprintf(stderr, "save failed: %s\n", e->to_json().c_str());
    return 1;
  }
  // The baseline file holds the same pretty text, written with the same atomic write, so both file
  // figures read content of this form.
  files::write_atomic(base_file, text);
  const json::Json parsed = json::Json::parse(text);
  // Checks that nlohmann's pretty dump reproduces the text byte for byte, so the dump figure
  // produces the same output as ours; a mismatch only warns.
  if (json::dump_pretty(json::OJson::parse(text)) != text) std::fprintf(stderr, "warning: dump differs from the file\n");

  // In memory.
  double our_read = best_ms([&] { benchmark::DoNotOptimize(read_chat_store(text)); });
  double lib_parse = best_ms([&] { benchmark::DoNotOptimize(json::Json::parse(text)); });
  double our_write = best_ms([&] { benchmark::DoNotOptimize(write_store_pretty(store)); });
  // The document is parsed once beforehand, so the dump figure excludes parsing.
  double lib_dump = best_ms([&] { benchmark::DoNotOptimize(parsed.dump(2)); });

  // With the file.
  double our_load = best_ms([&] {
    auto r = load_chat_store(dir);
    // A failed load aborts, so it can never pass as a fast run.
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  });
  double lib_load = best_ms([&] {
    auto bytes = files::read_file(base_file);
    if (!bytes) std::abort();
    benchmark::DoNotOptimize(json::Json::parse(*bytes));
  });
  double our_save = best_ms([&] {
    if (save_chat_store(dir, store)) std::abort();
  });
  double lib_save = best_ms([&] {
    // The dump is redone on every call, as save_chat_store serialises the store on every call.
    if (!files::write_atomic(base_file, parsed.dump(2))) std::abort();
  });

  std::printf("chat store: 1,000 sessions x 100 messages, %.1f MiB of JSON\n", text.size() / 1048576.0);
  std::printf("%-34s %9s %9s %7s\n", "", "ours ms", "nlohmann", "ratio");
  auto row = [](const char* what, double ours, double lib) {
    // A ratio above 1 means our side is slower.
    std::printf("%-34s %9.2f %9.2f %7.2f\n", what, ours, lib, ours / lib);
  };
  row("read text -> records / parse", our_read, lib_parse);
  row("records -> pretty text / dump(2)", our_write, lib_dump);
  row("read + write in memory", our_read + our_write, lib_parse + lib_dump);
  row("load_chat_store / read + parse", our_load, lib_load);
  row("save_chat_store / dump + write", our_save, lib_save);
  row("load + save / parse + dump, files", our_load + our_save, lib_load + lib_save);

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing at exit.
  fs::remove_all(tmpl, ec);
  return 0;
}
