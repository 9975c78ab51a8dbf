/*
 * Writes one-line JSON audit records and appends each to a file under the app data folder.
 * audit_line builds the record, and append_audit_entry stamps it with the time, creates the
 * folders and appends it under a process-wide mutex, swallowing every failure. The shell, tool and
 * file-write helpers shape the detail text, and a dispatcher command lets the page add its own
 * entries.
 */
#include "agent/audit_log.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/commands.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace tarnel::audit {

namespace {
std::mutex& append_mutex() {
  // One function-local mutex shared by every append in the process.
  static std::mutex mu;
  return mu;
}
}  // namespace

std::string audit_line(std::uint64_t ts, std::string_view kind, std::string_view detail,
                       std::optional<bool> sandboxed, std::optional<bool> success) {
  json::OJson entry;
  entry["ts"] = ts;
  entry["kind"] = std::string(kind);
  entry["detail"] = std::string(detail);
  // A nullopt flag leaves its key out rather than writing null.
  if (sandboxed) entry["sandboxed"] = *sandboxed;
  if (success) entry["success"] = *success;
  std::string line = json::dump_compact(entry);
  line += '\n';
  return line;
}

void append_audit_entry(std::string_view kind, std::string_view detail, std::optional<bool> sandboxed,
                        std::optional<bool> success) {
  // Any exception, including from JSON building, is caught below so auditing never fails the
  // caller.
  try {
    std::string line = audit_line(clock::now_unix_secs(), kind, detail, sandboxed, success);
    auto app_dir = paths::app_data_dir();
    if (!app_dir) return;
    auto dir = *app_dir / "tarnel";
    std::lock_guard lk(append_mutex());
    (void)files::create_dirs(*app_dir, 0700);
    (void)files::create_dirs(dir, 0700);
    (void)files::append_once(dir / kAuditFileName, line);
  } catch (...) {
    // The log is best-effort: nothing reaches the caller.
  }
}

void audit_shell_run(std::string_view trimmed_command, bool sandboxed, bool success) {
  // The detail keeps at most 240 characters of the command.
  append_audit_entry("shell_run", text::take_chars(trimmed_command, 240), sandboxed, success);
}

void audit_tool(std::string_view name, std::string_view arguments) {
  // Only the name is trimmed; the arguments follow one space as given.
  std::string detail = text::trim(name);
  detail += ' ';
  detail.append(arguments);
  append_audit_entry("tool", detail);
}

void audit_fs_write(const std::filesystem::path& path, std::uint64_t bytes) {
  append_audit_entry("fs_write", fmt::format("{} ({} bytes)", text::from_utf8_lossy(path.native()), bytes));
}

namespace {
Outcome append_agent_audit(CommandCall& call) {
  append_audit_entry(call.text("kind"), call.text("detail"));
  return Outcome::null();
}
}  // namespace

TARNEL_COMMAND("append_agent_audit", append_agent_audit);

}  // namespace tarnel::audit
