#pragma once
// Chat attachments: files the user attaches to a message are copied into the
// "chat-staging" folder of the data folder, described to the page, and turned
// into prompt text when the message is sent (text files inlined up to a limit,
// images and other files announced by a placeholder).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::attachments {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxFiles = 10;
inline constexpr std::size_t kInlineLimit = 48000;

struct StagedAttachment {
  std::string id;
  std::string name;
  std::string path;
  std::string mime;
  std::string kind;
  std::uint64_t size_bytes = 0;
  json::OJson to_json() const;
};

struct MimeKind {
  std::string_view mime;
  std::string_view kind;
};
// Looked up by the extension, lower-cased; unknown ones are octet streams.
MimeKind mime_for_extension(std::string_view extension);
// ASCII letters and digits, "-" and "." stay; every other character becomes "_".
std::string sanitize_attachment_name(std::string_view name);
// size / 1024 with one digit after the point ("1.5").
std::string kilobytes(std::uint64_t size);

Result<fs::path, std::string> staging_dir();
Result<std::vector<StagedAttachment>, std::string> stage_chat_attachments(const std::vector<std::string>& sources);
void remove_staged_attachments(const std::vector<std::string>& paths);
Result<std::string, std::string> format_attachments_for_prompt(const std::vector<std::string>& paths);

}  // namespace tarnel::attachments
