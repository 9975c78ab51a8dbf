#pragma once
// The declarations of every command the page can call.
#include <span>
#include <string_view>

#include "app/commands.hpp"

namespace tarnel {

enum class ParamKind { Handle, State, Arg };

struct ParamDecl {
  ParamKind kind;
  const char* name;  // argument key, or the state parameter's name
  ArgType type = ArgType::Text;
  StateKind state = StateKind::Count;
};

enum class Mode { Sync, Async };
enum class Lane { Serial, Immediate, Pool };
enum class ErrorForm { None, Text, AppError, AppErrorOrText };

struct CommandDecl {
  std::string_view name;
  std::span<const ParamDecl> params;
  Mode mode;
  ErrorForm errors;
  Lane lane;
};

std::span<const CommandDecl> command_table();

}  // namespace tarnel
