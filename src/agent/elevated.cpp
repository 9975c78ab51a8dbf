/*
 * Answers a request to run a command with administrative rights, and never runs it. The approval
 * token is checked first, against the command as received. The trimmed command must then pass the
 * form checks; a failure gives a safety_blocked error carrying the first 200 characters of the
 * command. A command that passes both checks still gets an elevation_unsupported error.
 */
#include "agent/elevated.hpp"

#include "common/text.hpp"

namespace tarnel::agent {

namespace {

constexpr std::size_t kMaxElevatedBytes = 4000;
constexpr std::size_t kDetailChars = 200;
constexpr const char* kFormHint = "Prefer fs_write in the agent, or run elevated commands manually in Terminal.";

std::optional<const char*> form_problem(const std::string& c) {
  if (c.empty()) return "Command cannot be empty.";
  if (c.size() > kMaxElevatedBytes) return "Command is too long for elevated execution.";
  // The view is built with length 3 so the NUL byte is part of the set; a plain literal would end
  // at it.
  if (c.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return "Elevated commands cannot contain newlines.";
  // Substitution is tested before chaining, so "$(a;b)" is reported as substitution.
  for (std::string_view s : {"$(", "`", "${", "<(", ">("})
    if (c.find(s) != std::string::npos) return "Elevated commands cannot contain command substitution.";
  for (std::string_view s : {"&&", "||", ";", "|"})
    if (c.find(s) != std::string::npos)
      return "Elevated commands cannot chain operators (;, &&, ||, |). Run one command at a time.";
  return std::nullopt;
}

}  // namespace

std::string execute_elevated_command(HitlTokenState& state, std::string_view command,
                                     const std::optional<std::string>& approval_token, bool hitl_approved) {
  if (auto v = verify_approval_token(state, command, true, approval_token, hitl_approved); !v)
    return std::string(v.error());
  if (auto problem = form_problem(text::trim(command)))
    return AppError::safety_blocked(*problem, text::take_chars(command, kDetailChars), std::string(kFormHint))
        .to_json();
  return AppError::elevation_unsupported("Administrative elevation is not supported on Linux.",
                                         std::string("Run the command in an elevated shell or Terminal window."))
      .to_json();
}

namespace {

// The result is always sent as an error, and a missing hitlApproved counts as false.
Outcome execute_elevated_command_command(CommandCall& call) {
  return Outcome::error(execute_elevated_command(call.state<HitlTokenState>(), call.text("command"),
                                                 call.opt_text("approvalToken"),
                                                 call.opt_flag("hitlApproved").value_or(false)));
}

TARNEL_COMMAND("execute_elevated_command", execute_elevated_command_command);

}  // namespace

}  // namespace tarnel::agent
