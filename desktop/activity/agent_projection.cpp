/*
 * Turns the flat list of activity events into one node per agent, with status, usage and duration,
 * and cuts the lists of events that clients ask for. ProjectAgents folds each event into its agent
 * in log order, then settles what only the whole log and the set of live agents can tell:
 * interrupted agents, durations, totals and the active root. AgentEvents and ReplayEvents select
 * from an event list without changing it. No state is kept between calls.
 */
#include "desktop/activity/agent_projection.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>

#include "platform/text/timefmt.h"

namespace brevon::activity {

namespace json = platform::json;

namespace {

// "paused" is not among these, so a paused agent cannot be stopped and keeps its status when no
// turn is live.
bool Going(const std::string& status) { return status == "running" || status == "waiting" || status == "queued"; }

bool KnownStatus(const std::string& s) {
  return s == "done" || s == "failed" || s == "paused" || s == "queued" || s == "running" || s == "stopped" ||
         s == "waiting";
}

// Applies one event on top of those before it, so the order matters. Usage is added up, which is
// why a repeated event must be dropped before it gets here. A type not named below changes only
// UpdatedAt.
void Fold(AgentNode& n, const ActivityEvent& e) {
  const json::Value& d = e.Data;
  n.UpdatedAt = e.At;
  const std::string& t = e.Type;
  if (t == "agent/start") {
    n.Role = ActivityString(d, "role");
    n.Task = ActivityString(d, "task");
    std::string model = ActivityString(d, "model");
    n.Model = (model == "pro" || model == "worker") ? model : std::string();
    n.Mode = ActivityString(d, "mode");
    // A missing limit reads as 0, and the limit known so far is then kept.
    if (int64_t limit = ActivityInt(d, "limit"); limit > 0) n.Limit = limit;
    n.Status = "running";
    n.StartedAt = e.At;
  } else if (t == "agent/step") {
    n.Step = ActivityInt(d, "step");
    if (int64_t limit = ActivityInt(d, "limit"); limit > 0) n.Limit = limit;
    n.Status = "running";
    n.WaitingFor.clear();
  } else if (t == "agent/wait") {
    n.Status = "waiting";
    n.WaitingFor = ActivityString(d, "reason");
  } else if (t == "agent/status") {
    std::string s = ActivityString(d, "status");
    if (KnownStatus(s)) n.Status = s;
  } else if (t == "agent/usage") {
    n.Usage.Input += ActivityInt(d, "input");
    n.Usage.Output += ActivityInt(d, "output");
    n.Usage.Cached += ActivityInt(d, "cached");
    n.Usage.CacheWrite += ActivityInt(d, "cacheWrite");
    n.Usage.Reasoning += ActivityInt(d, "reasoning");
  } else if (t == "agent/toolStart") {
    n.CurrentTool = ActivityString(d, "tool");
  } else if (t == "agent/toolResult") {
    n.CurrentTool.clear();
  } else if (t == "agent/end") {
    n.Status = ActivityString(d, "status");
    n.Summary = ActivityString(d, "summary");
    n.Error = ActivityString(d, "error");
    // An end event without a step reads as 0. After step 5 the larger of 5 and 0 keeps the 5.
    n.Step = std::max(n.Step, ActivityInt(d, "step"));
    n.EndedAt = e.At;
    n.CurrentTool.clear();
    n.WaitingFor.clear();
  }
}

}  // namespace

json::Ordered ToJson(const AgentUsage& u) {
  json::Ordered o;
  o["input"] = u.Input;
  o["output"] = u.Output;
  o["cached"] = u.Cached;
  o["cacheWrite"] = u.CacheWrite;
  o["reasoning"] = u.Reasoning;
  return o;
}

json::Ordered ToJson(const AgentNode& n) {
  json::Ordered o;
  o["id"] = n.ID;
  o["parentId"] = n.ParentID ? json::Ordered(*n.ParentID) : json::Ordered(nullptr);
  o["sessionId"] = n.SessionID;
  o["turnId"] = n.TurnID;
  o["role"] = n.Role;
  o["task"] = n.Task;
  o["model"] = n.Model;
  o["mode"] = n.Mode;
  o["status"] = n.Status;
  o["step"] = n.Step;
  o["limit"] = n.Limit;
  o["startedAt"] = n.StartedAt;
  o["updatedAt"] = n.UpdatedAt;
  // Empty optional fields are left out altogether, whereas a missing parent is written as null.
  if (!n.EndedAt.empty()) o["endedAt"] = n.EndedAt;
  o["durationMs"] = n.DurationMs;
  o["usage"] = ToJson(n.Usage);
  if (!n.CurrentTool.empty()) o["currentTool"] = n.CurrentTool;
  if (!n.WaitingFor.empty()) o["waitingFor"] = n.WaitingFor;
  if (!n.Summary.empty()) o["summary"] = n.Summary;
  if (!n.Error.empty()) o["error"] = n.Error;
  o["canStop"] = n.CanStop;
  o["canContinue"] = n.CanContinue;
  return o;
}

json::Ordered ToJson(const AgentProjection& p) {
  json::Ordered o;
  o["version"] = p.Version;
  o["agents"] = json::Ordered::array();
  for (const auto& n : p.Agents) o["agents"].push_back(ToJson(n));
  o["activeRootId"] = p.ActiveRootID;
  o["totals"] = ToJson(p.Totals);
  o["events"] = json::Ordered::array();
  for (const auto& e : p.Events) o["events"].push_back(ToJson(e));
  return o;
}

AgentProjection ProjectAgents(std::vector<ActivityEvent> events, const std::set<std::string>& live,
                              std::chrono::system_clock::time_point now) {
  AgentProjection p;
  std::set<std::string> seen;
  std::map<std::string, size_t> index;
  for (const auto& e : events) {
    // The first record with an id counts and later ones are not folded. They do stay in p.Events,
    // which takes over the whole list.
    if (!seen.insert(e.ID).second) continue;
    if (!e.Type.starts_with("agent/")) continue;
    // The map holds positions, not pointers, because the nodes move when the vector grows.
    auto [it, created] = index.try_emplace(e.AgentID, p.Agents.size());
    if (created) {
      AgentNode n;
      n.ID = e.AgentID;
      n.ParentID = e.ParentAgentID;
      n.SessionID = e.SessionID;
      n.TurnID = e.TurnID;
      // The role and status here stand until an event sets them, as for an agent whose first event
      // is not agent/start.
      n.Role = "worker";
      n.Status = "queued";
      n.StartedAt = e.At;
      p.Agents.push_back(std::move(n));
    }
    Fold(p.Agents[it->second], e);
  }
  for (auto& n : p.Agents) {
    bool is_live = live.contains(n.ID);
    if (!is_live && Going(n.Status)) {
      n.Status = "stopped";
      // The last event becomes the end, so the duration stays fixed. A start at 10:00:00 with a
      // last event at 10:00:05 gives 5000 ms however late it is read.
      n.EndedAt = n.UpdatedAt;
      n.Summary = std::string(kInterruptedSummary);
      n.CurrentTool.clear();
      n.WaitingFor.clear();
    }
    // Must follow the step above, which has already ended the agents that are not live.
    n.CanStop = is_live && Going(n.Status);
    auto start = platform::timefmt::ParseRFC3339(n.StartedAt);
    if (start && start->time_since_epoch().count() != 0) {
      auto end = now;
      if (!n.EndedAt.empty()) {
        if (auto parsed = platform::timefmt::ParseRFC3339(n.EndedAt)) end = *parsed;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - *start).count();
      // An end before the start gives 0, not a negative duration.
      n.DurationMs = std::max<int64_t>(0, ms);
    }
    p.Totals.Input += n.Usage.Input;
    p.Totals.Output += n.Usage.Output;
    p.Totals.Cached += n.Usage.Cached;
  }
  // Sorting has to wait until folding is over, since the index holds positions in this vector.
  std::stable_sort(p.Agents.begin(), p.Agents.end(),
                   [](const AgentNode& a, const AgentNode& b) { return a.StartedAt < b.StartedAt; });
  const AgentNode* active = nullptr;
  for (const auto& n : p.Agents) {
    if (n.ParentID) continue;
    // Picks the last root that can be stopped, or the last root when none can. With A stoppable
    // and a later B not, A stays; with neither stoppable, B is taken.
    if (active == nullptr || n.CanStop || !active->CanStop) active = &n;
  }
  if (active != nullptr) p.ActiveRootID = active->ID;
  p.Events = std::move(events);
  return p;
}

// Walks back from the newest event, so the oldest are the ones lost. An agent with 2001 small
// events keeps the newest 2000 and is marked truncated, while one with exactly 2000 is not. If the
// newest event alone is over the byte limit, the list is empty and marked truncated.
AgentEventTail AgentEvents(const std::vector<ActivityEvent>& events, const std::string& agent_id) {
  constexpr size_t kMaxEvents = 2000;
  constexpr size_t kMaxBytes = 2097152;
  AgentEventTail tail;
  size_t total = 0;
  size_t i = events.size();
  std::vector<const ActivityEvent*> kept;
  while (i > 0) {
    const ActivityEvent& e = events[--i];
    if (e.AgentID != agent_id) continue;
    size_t size = json::Encode(ToJson(e)).size();
    if (kept.size() >= kMaxEvents || total + size > kMaxBytes) {
      tail.truncated = true;
      break;
    }
    total += size;
    kept.push_back(&e);
  }
  // The events were collected newest first, so reading them in reverse restores log order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) tail.events.push_back(**it);
  return tail;
}

Replay ReplayEvents(const std::vector<ActivityEvent>& events, const std::string& turn_id, int64_t after) {
  Replay r;
  for (const auto& e : events) {
    // Taken over all events, before the filter, so a client can pass it back as "after" even when
    // its own turn had nothing new.
    r.next_seq = std::max(r.next_seq, e.Seq);
    if (e.Seq > after && (turn_id == "all" || e.TurnID == turn_id)) r.events.push_back(e);
  }
  return r;
}

int64_t ParseAfter(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = s[0] == '-';
  std::string_view digits = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  // Checked before parsing, so that "+-5" gives 0; otherwise the plus would be skipped and -5
  // read.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  int64_t n = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
  auto [end, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), n);
  // A number too large for int64 is held at the nearest limit. Twenty nines become the maximum,
  // after which no event can come.
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

}  // namespace brevon::activity
