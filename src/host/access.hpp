#pragma once
// Which of the shell's built-in operations ("plugin:module|operation") the
// page in window "main" may call, and the opener's address scope.
#include <span>
#include <string>
#include <string_view>

namespace tarnel::host {

inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::string_view kMainWindowLabel = "main";

// Wildcard match over the whole text: "*" stands for any run of characters
// (slashes included); everything else matches itself, case-sensitively.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The 105 granted operations, by full name.
std::span<const std::string_view> granted_operations();

// True when the window with this label may call the operation.
bool operation_granted(std::string_view full_name, std::string_view window_label);

// "Command {} not allowed by ACL"
std::string acl_refusal(std::string_view full_name);

// The opener opens only addresses matching "mailto:*", "tel:*", "http://*"
// or "https://*".
bool opener_allows(std::string_view url);
// "Not allowed to open url {}"
std::string opener_refusal(std::string_view url);

}  // namespace tarnel::host
