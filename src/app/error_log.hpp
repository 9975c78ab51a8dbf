#pragma once
// The page's error log: "error-log.jsonl" in the data folder, one compact
// JSON object per line {ts, code, message[, detail][, source]}. The page
// writes it only while its error-log switch is on. The log only grows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel {

// One line of the log, with its final line feed.
std::string error_log_line(std::uint64_t ts, std::string_view code, std::string_view message,
                           const std::optional<std::string>& detail, const std::optional<std::string>& source);

// Appends a line stamped with the current time. Never fails: a data folder
// that cannot be found or created, or a file that cannot be written, drops
// the line silently.
void append_error_log(std::string_view code, std::string_view message, const std::optional<std::string>& detail,
                      const std::optional<std::string>& source);

}  // namespace tarnel
