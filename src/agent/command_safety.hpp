#pragma once
// The command safety classifier: fixed rules over the words of a command
// decide whether the user must approve it and whether it asks for
// administrative rights. A heuristic for the approval dialog, not a sandbox.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tarnel::agent {

struct CommandSafetyVerdict {
  bool is_safe = true;
  bool requires_hitl_approval = false;
  bool requires_admin = false;
  std::optional<std::string> danger_reason;
  bool suggest_agent_fs = false;

  // {"is_safe","requires_hitl_approval","requires_admin","danger_reason","suggest_agent_fs"}
  json::OJson to_json() const;
};

// Classifies the command as received (untrimmed). Never fails.
CommandSafetyVerdict check_command_safety(std::string_view command);

}  // namespace tarnel::agent
