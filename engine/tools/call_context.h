// Values that travel with one tool call in its context. Each sits under a
// private key type, so no other package can read or shadow it by accident.
// The values never change once set and are shared freely between threads.
#pragma once

#include <string>
#include <vector>

#include "platform/context.h"

namespace brevon::tools {

// The id of the tool call, as the model gave it.
platform::Context WithToolCall(const platform::Context& ctx, std::string id);
// Empty when the context carries no call id.
std::string ToolCallID(const platform::Context& ctx);

// Marks a call that runs without a person's approval, so that what it
// starts runs confined.
platform::Context WithUnasked(const platform::Context& ctx);
bool RunsUnasked(const platform::Context& ctx);

// The id of the child agent or team worker that runs the call.
platform::Context WithAgent(const platform::Context& ctx, std::string id);
// Empty when the context carries no agent id.
std::string AgentID(const platform::Context& ctx);

// The complete environment ("NAME=value" entries) of the commands this call
// starts, in place of the one the shell tool would give them. The program's
// credentials are still taken out.
platform::Context WithCommandEnvironment(const platform::Context& ctx, std::vector<std::string> env);
// Null when the context carries none.
const std::vector<std::string>* CommandEnvironment(const platform::Context& ctx);

}  // namespace brevon::tools
