// A closer reading of one simple command, as the shell would hand its
// arguments to the program: quotes removed, backslashes and $'...' decoded.
// The line readers in shell.h never unquote; this one exists so that flags
// hidden by quoting (sed '-i', find -del''ete) are still recognised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::audit {

struct ShellArg {
  std::string text;      // after quote removal
  bool expands = false;  // holds $..., `...` or a brace expansion: its value is unknown here
  bool glob = false;     // holds an unquoted *, ? or [
  bool quoted = false;   // some part of it was quoted or escaped
};

// The words of one simple command, or nullopt when a quote is left open.
// Only space, tab and line feed separate words, as in the shell.
std::optional<std::vector<ShellArg>> shellArgs(std::string_view part);

}  // namespace brevon::audit
