#pragma once
// The agent audit log: "agent-audit.jsonl" in the data folder, one compact
// JSON object per line: {ts, kind, detail, sandboxed?, success?}.
//
// Appending never fails from the caller's point of view: an entry that
// cannot be written is dropped. Entries come from the serial command thread
// and from the asynchronous tools, so each line is written with one
// O_APPEND write under a process-wide lock and never interleaves. The log
// holds commands and whole file contents: the folder is 0700, the file 0600.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::audit {

inline constexpr const char* kAuditFileName = "agent-audit.jsonl";

// The line written for one entry (compact JSON and a final line feed);
// absent optional fields are left out, never written as null.
std::string audit_line(std::uint64_t ts, std::string_view kind, std::string_view detail,
                       std::optional<bool> sandboxed = std::nullopt, std::optional<bool> success = std::nullopt);

// Appends one entry stamped with the current time; failures are swallowed.
void append_audit_entry(std::string_view kind, std::string_view detail,
                        std::optional<bool> sandboxed = std::nullopt, std::optional<bool> success = std::nullopt);

// "shell_run": the first 240 characters of the trimmed command, with both flags.
void audit_shell_run(std::string_view trimmed_command, bool sandboxed, bool success);
// "tool": the trimmed tool name, a space, and the arguments text as received.
void audit_tool(std::string_view name, std::string_view arguments);
// "fs_write": "{path} ({n} bytes)".
void audit_fs_write(const std::filesystem::path& path, std::uint64_t bytes);

}  // namespace tarnel::audit
