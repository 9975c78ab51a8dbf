#pragma once
// The user's preferences note and the agent context bundle: the knowledge
// read-me, the preferences note and every listed knowledge file gathered into
// one Markdown text that the page sends to the model with each turn.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnel::preferences {

// At most this many bytes of each file are read into the bundle; a longer
// file contributes its beginning (the page keeps only the bundle's first
// 12,000 characters anyway).
inline constexpr std::size_t kBundleFileLimit = 1u << 20;

// Appends "\n### {now} ({source})\n\n{note}\n" to the preferences note and
// logs it; a missing source is "user".
Status append_user_preference(std::string_view note, const std::optional<std::string>& source);
Result<std::string, std::string> get_agent_context_bundle();

}  // namespace tarnel::preferences
