// A conversation's activity folded into one node per agent, with usage
// totals and the root agent to show first; and the slices of it the agent
// and replay routes send. Pure functions over recorded events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "desktop/activity/activity_event.h"

namespace brevon::activity {

inline constexpr std::string_view kInterruptedSummary =
    "This work was interrupted. Continue the parent conversation to resume safely.";

struct AgentUsage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Cached = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;
};

struct AgentNode {
  std::string ID;
  std::optional<std::string> ParentID;  // null for root agents
  std::string SessionID;
  std::string TurnID;
  std::string Role;
  std::string Task;
  std::string Model;
  std::string Mode;
  std::string Status;
  int64_t Step = 0;
  int64_t Limit = 0;
  std::string StartedAt;
  std::string UpdatedAt;
  std::string EndedAt;  // omitted when empty
  int64_t DurationMs = 0;
  AgentUsage Usage;
  std::string CurrentTool;  // omitted when empty
  std::string WaitingFor;   // omitted when empty
  std::string Summary;      // omitted when empty
  std::string Error;        // omitted when empty
  bool CanStop = false;
  bool CanContinue = false;
};

struct AgentProjection {
  int64_t Version = 1;
  std::vector<AgentNode> Agents;
  std::string ActiveRootID;
  AgentUsage Totals;
  std::vector<ActivityEvent> Events;
};

platform::json::Ordered ToJson(const AgentUsage& u);
platform::json::Ordered ToJson(const AgentNode& n);
platform::json::Ordered ToJson(const AgentProjection& p);

// Folds `events` (in log order) into nodes. `live` holds the agents of live,
// unfinished turns; `now` ends the duration of agents still going.
AgentProjection ProjectAgents(std::vector<ActivityEvent> events, const std::set<std::string>& live,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The newest events of one agent that fit 2,000 events and 2,097,152 bytes
// of encoded JSON, in log order; `truncated` when any was left out.
struct AgentEventTail {
  std::vector<ActivityEvent> events;
  bool truncated = false;
};
AgentEventTail AgentEvents(const std::vector<ActivityEvent>& events, const std::string& agent_id);

// Events of turn `turn_id` (every turn for "all") with Seq above `after`,
// and the highest Seq of all events (0 when none).
struct Replay {
  std::vector<ActivityEvent> events;
  int64_t next_seq = 0;
};
Replay ReplayEvents(const std::vector<ActivityEvent>& events, const std::string& turn_id, int64_t after);

// A query value read as a base-10 signed 64-bit integer: malformed gives 0,
// out of range the nearest limit.
int64_t ParseAfter(std::string_view s);

}  // namespace brevon::activity
