#pragma once
// Requests to run a command with administrative rights. After the approval
// check and the form checks every request is refused: elevation is not offered.
#include <optional>
#include <string>
#include <string_view>

#include "agent/hitl_token.hpp"

namespace tarnel::agent {

// Always an error text (AppError JSON, or the credential store's text).
std::string execute_elevated_command(HitlTokenState& state, std::string_view command,
                                     const std::optional<std::string>& approval_token, bool hitl_approved);

}  // namespace tarnel::agent
