/*
 * Writes the page's error log. error_log_line turns one entry into a compact JSON line,
 * append_error_log stamps it with the current Unix time and appends it to a file in the data
 * folder, and the append_error_log command lets the page call this.
 */
#include "app/error_log.hpp"

#include "app/commands.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

namespace tarnel {

// Detail and source are left out when absent, not written as null: ts 100, code "E1" and message
// "m" give an object with only the keys ts, code and message, followed by a line feed.
std::string error_log_line(std::uint64_t ts, std::string_view code, std::string_view message,
                           const std::optional<std::string>& detail, const std::optional<std::string>& source) {
  OJson line;
  line["ts"] = ts;
  line["code"] = std::string(code);
  line["message"] = std::string(message);
  if (detail) line["detail"] = *detail;
  if (source) line["source"] = *source;
  return json::dump_compact(line) + "\n";
}

void append_error_log(std::string_view code, std::string_view message, const std::optional<std::string>& detail,
                      const std::optional<std::string>& source) {
  // The time is taken before the folder lookup. A missing data folder drops the line; the results
  // of directory creation and of the append are both ignored.
  const std::string line = error_log_line(clock::now_unix_secs(), code, message, detail, source);
  auto dir = paths::data_dir();
  if (!dir) return;
  (void)files::create_dirs(*dir);
  // One write(2) per line, so lines never interleave.
  (void)files::append_once(*dir / "error-log.jsonl", line);
}

namespace {
Outcome cmd_append_error_log(CommandCall& call) {
  // code and message are required string arguments; detail and source may be missing or null.
  append_error_log(call.text("code"), call.text("message"), call.opt_text("detail"), call.opt_text("source"));
  return Outcome::null();
}
}  // namespace

TARNEL_COMMAND("append_error_log", cmd_append_error_log);

}  // namespace tarnel
