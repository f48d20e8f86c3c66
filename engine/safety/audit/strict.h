// The strict classifier: only work that is recognisably read-only is
// "safe", everything else is "risky", and a credential on its way to the
// network is "refused". Pure and thread-safe.
#pragma once

#include <string_view>

#include "engine/safety/audit/decision.h"
#include "engine/safety/audit/shell.h"
#include "engine/safety/audit/transcript.h"

namespace brevon::audit {

// Judges one tool call from its name and raw JSON arguments. Never fails:
// unreadable arguments are a reason of their own. The transcript does not
// change the verdict.
Decision Assess(std::string_view tool, std::string_view raw_args, const Transcript& transcript);

// The strict verdict on one command line (as assessBash gives it once the
// arguments are read).
Decision assessCommand(std::string_view line);

// The strict verdict on one simple command (one part of a line).
Decision assessSimpleCommand(std::string_view part);
Decision assessSimpleCommand(const SimpleCommand& part);

// True when the program only reads (one of the 53 read-only programs).
bool isReadOnlyCommand(std::string_view program);

// "this call would send <what> to <tool>, which can reach the network", or
// empty when the arguments carry no credential.
std::string credentialRefusal(std::string_view tool, std::string_view raw_args);

// True for a line that holds "$(" or a backquote anywhere.
bool hasCommandSubstitution(std::string_view line);

}  // namespace brevon::audit
