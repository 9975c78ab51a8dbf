#pragma once
// The agent's file tools: list a folder, read a file, write a file and search
// the files below a folder for a text. Every tool first sends its path through
// the path gate (read access, write access for writing) and then works on the
// resolved path the gate returns, never on the text it was given.
//
// Reads take at most what they keep (the limit and one byte more), and files
// that are not regular (FIFOs, devices, sockets) are refused before anything
// is read from them, so no tool blocks or fills memory. The search walks the
// tree depth-first, enters every folder once (a loop of folder links ends) and
// stops as soon as it holds its match limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_settings.hpp"
#include "agent/path_token.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tarnel::agent {

namespace fs = std::filesystem;

inline constexpr std::size_t kReadLimit = 262144;       // fs_read keeps this much; fs_search skips larger files
inline constexpr std::size_t kBinaryWindow = 8192;      // a zero byte in here makes a file binary for fs_read
inline constexpr std::size_t kMatchLimit = 80;          // fs_search stops at this many matches
inline constexpr std::size_t kMatchTextChars = 200;     // characters kept of a matching line

// The approval material of one file-tool call.
struct PathApproval {
  std::optional<std::string> token;  // "pathApprovalToken"
  bool approved = false;             // "pathApproved" (absent means false)
};

struct FsListEntry {
  std::string name;
  bool is_dir = false;  // a link to a folder is not a folder here
  std::uint64_t size = 0;
};
struct FsListResult {
  std::string path;
  std::vector<FsListEntry> entries;
  json::OJson to_json() const;  // {path, entries:[{name,isDir,size}]}
};

struct FsReadResult {
  std::string path;
  std::string content;
  bool truncated = false;
  bool binary = false;
  json::OJson to_json() const;  // {path, content, truncated, binary}
};

struct FsWriteResult {
  std::string path;
  std::uint64_t bytes_written = 0;
  json::OJson to_json() const;  // {path, bytesWritten}
};

struct FsSearchMatch {
  std::string path;
  std::uint64_t line = 0;
  std::string text;
};
struct FsSearchResult {
  std::string query;
  std::vector<FsSearchMatch> matches;
  json::OJson to_json() const;  // {query, matches:[{path,line,text}]}
};

// The path gate for one tool call, with the current workspace root and trust
// mode: the resolved path, or the gate's refusal unchanged.
Result<fs::path, std::string> resolve_agent_path(PathTokenState& tokens, AgentSettingsState& settings,
                                                 std::string_view path, bool write, const PathApproval& approval);

// Errors are the JSON text of an AppError or a plain message, as each tool
// documents in its body.
Result<FsListResult, std::string> agent_list_dir(PathTokenState& tokens, AgentSettingsState& settings,
                                                 const std::optional<std::string>& path, const PathApproval& approval);
Result<FsReadResult, std::string> agent_fs_read(PathTokenState& tokens, AgentSettingsState& settings,
                                                std::string_view path, const PathApproval& approval);
// Writes the content (creating missing parent folders) and appends its
// "fs_write" audit entry after a successful write.
Result<FsWriteResult, std::string> agent_write_file(PathTokenState& tokens, AgentSettingsState& settings,
                                                    std::string_view path, std::string_view content,
                                                    const PathApproval& approval);
Result<FsSearchResult, std::string> agent_search_files(PathTokenState& tokens, AgentSettingsState& settings,
                                                       std::string_view query, const std::optional<std::string>& path,
                                                       const PathApproval& approval);

// The walk of fs_search below `folder` for the trimmed query, appending to
// `matches` until it holds kMatchLimit. A folder that cannot be listed fails
// the whole walk with the system's error text.
Status search_dir(const fs::path& folder, std::string_view query, std::vector<FsSearchMatch>& matches);

}  // namespace tarnel::agent
