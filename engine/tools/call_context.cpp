/*
 * Attaches per-call values to a context and reads them back. Each With function derives a context
 * that holds its value under an empty tag type, and the matching reader must ask for the same tag
 * and value type. An absent id reads as an empty string and an absent unasked mark as false.
 */
#include "engine/tools/call_context.h"

namespace brevon::tools {
namespace {
struct CurrentCallKey {};
struct ActivityAgentKey {};
struct UnaskedKey {};
struct CommandEnvironmentKey {};
}  // namespace

platform::Context WithUnasked(const platform::Context& ctx) { return platform::WithValue<UnaskedKey>(ctx, true); }

bool RunsUnasked(const platform::Context& ctx) {
  const bool* unasked = platform::Value<UnaskedKey, bool>(ctx);
  return unasked != nullptr && *unasked;
}

platform::Context WithToolCall(const platform::Context& ctx, std::string id) {
  return platform::WithValue<CurrentCallKey>(ctx, std::move(id));
}

std::string ToolCallID(const platform::Context& ctx) {
  const std::string* id = platform::Value<CurrentCallKey, std::string>(ctx);
  return id ? *id : std::string();
}

platform::Context WithAgent(const platform::Context& ctx, std::string id) {
  return platform::WithValue<ActivityAgentKey>(ctx, std::move(id));
}

std::string AgentID(const platform::Context& ctx) {
  const std::string* id = platform::Value<ActivityAgentKey, std::string>(ctx);
  return id ? *id : std::string();
}

platform::Context WithCommandEnvironment(const platform::Context& ctx, std::vector<std::string> env) {
  return platform::WithValue<CommandEnvironmentKey>(ctx, std::move(env));
}

// The pointer is passed on as it is, so a caller can tell an environment deliberately set to empty
// from none at all.
const std::vector<std::string>* CommandEnvironment(const platform::Context& ctx) {
  return platform::Value<CommandEnvironmentKey, std::vector<std::string>>(ctx);
}

}  // namespace brevon::tools
