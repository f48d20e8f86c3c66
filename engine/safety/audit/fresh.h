// Which calls must be approved every time they come, and under which key a
// person's "always" or "never" answer is remembered for the rest of a turn.
#pragma once

#include <string>
#include <string_view>

#include "engine/safety/audit/shell.h"

namespace brevon::audit {

struct FreshApproval {
  bool Required = false;
  std::string Reason;  // empty when not required

  bool operator==(const FreshApproval&) const = default;
};

// Only "bash" calls can require a fresh approval.
FreshApproval RequiresFreshApproval(std::string_view tool, std::string_view raw_args);

// The same for a command line already read out of the arguments.
FreshApproval freshApprovalOfCommand(std::string_view command);

// Only the rules about the programs each part runs, for a trimmed, non-empty
// line that has already passed the line-wide checks of
// freshApprovalOfCommand (no substitution, no write redirection, nothing on
// the floor): callers that made those checks themselves skip a second pass.
// `parts` are simpleCommands(line).
FreshApproval freshApprovalOfPrograms(const SimpleCommands& parts);

// The key shared by calls that one remembered answer covers: "write:<clean
// path>", "bash:<programs>[:flags=<flags>]", or the tool name.
std::string ApprovalScope(std::string_view tool, std::string_view raw_args);

// The remembered flags (-g, --force, -r, ...) that the command uses, sorted
// and joined with ","; empty when none.
std::string rememberedFlags(std::string_view command);

}  // namespace brevon::audit
