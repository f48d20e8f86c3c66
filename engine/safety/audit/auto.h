// The auto-mode classifier: the everyday work of a developer inside the
// workspace passes as "safe"; everything else is "risky" or "refused", with
// flags that tell the permission guard how far a reviewer may settle it.
// Reads the file system (links, home folder, TMPDIR) on every call; keeps no
// state; safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/safety/audit/decision.h"
#include "engine/safety/audit/transcript.h"

namespace brevon::audit {

// `workspace` is the project's root folder (may be empty). The transcript
// does not change the verdict.
AutoDecision AssessAuto(std::string_view tool, std::string_view raw_args, const Transcript& transcript,
                        std::string_view workspace);

// The bash rules on a command line already read out of the arguments.
AutoDecision assessAutoCommand(std::string_view command, std::string_view workspace);

// True when no host setting (--host, --bind, --address, -h, -b) names a host
// that is not loopback. With `explicit_host`, a loopback host must also be
// named (for servers that listen on every interface by default).
bool loopbackOnly(const std::vector<std::string>& args, bool explicit_host = false);
bool isLoopbackHost(std::string_view host);

}  // namespace brevon::audit
