// Recording a live turn's agent activity into its conversation's log and
// onto its stream.
#include <algorithm>

#include "engine/conversation/event.h"
#include "platform/crypto.h"
#include "platform/text/timefmt.h"
#include "platform/text/utf8.h"
#include "desktop/activity/activity_event.h"
#include "desktop/turn_routes/live_turn.h"

namespace brevon::turn_routes {

namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Status;

// Both account checks come before the first append, so a turn refused for its account leaves the
// log as it was. The binding is installed before the agent/start record because Activity drops
// events while activity_ is empty.
Status LiveTurn::BindActivity(std::shared_ptr<conversation::Log> log, const RootStart& start) {
  if (!log) return Fail(std::string(kActivityPrepareFailed));
  if (owner_ != CurrentAccount()) return Fail(activity::ErrActivityOtherAccount());
  auto existing = activity::ActivityOwner(*log);
  if (!activity::ActivityOpenTo(existing, owner_)) return Fail(activity::ErrActivityOtherAccount());
  // No owner yet, or a conversation begun signed out that this account now
  // goes on with: from here on it is this account's.
  if (!existing || *existing != owner_) {
    json::Ordered record;
    record["account"] = owner_;
    if (!log->Append(conversation::kActivityOwner, conversation::Payload::FromJson(std::move(record)))) {
      return Fail(std::string(kActivityPrepareFailed));
    }
  }
  // Numbering goes on from the highest number in the log: after three records of an earlier turn,
  // this turn's start becomes number 4.
  int64_t seq = 0;
  for (const auto& e : activity::ActivityEvents(log.get())) seq = std::max(seq, e.Seq);
  auto root = platform::crypto::RandomBase32(26);
  if (!root) return Fail(std::string(kActivityPrepareFailed));

  auto binding = std::make_shared<ActivityBinding>(owner_, std::move(log), "agent-" + *root, seq);
  {
    // The binding and the cancel map change under one lock, so no reader pairs the new root with
    // old agents. The clear also forgets agents registered earlier, so RegisterAgent has to come
    // after binding.
    std::scoped_lock lock(mu_);
    activity_ = binding;
    agent_cancels_.clear();
    agent_cancels_[binding->root_id] = cancel_;
  }

  json::Value data = json::Value::object();
  data["role"] = "parent";
  data["task"] = start.prompt;
  data["model"] = (start.model == "pro" || start.model == "worker") ? start.model : std::string();
  data["mode"] = start.team_mode ? "team" : start.approve_for_me ? "approve" : start.plan_mode ? "plan" : "manual";
  Activity("agent/start", "", "", std::move(data));
  return Ok();
}

void LiveTurn::RegisterAgent(const std::string& agent_id, platform::CancelFunc cancel) {
  std::scoped_lock lock(mu_);
  agent_cancels_[agent_id] = std::move(cancel);
}

void LiveTurn::Activity(std::string_view type, std::string agent_id, std::string parent_id, json::Value data) {
  std::shared_ptr<ActivityBinding> binding;
  {
    std::scoped_lock lock(mu_);
    binding = activity_;
  }
  if (!binding) return;
  if (CurrentAccount() != binding->owner) {
    // The account this conversation's history belongs to is no longer the
    // active one: the turn must not go on acting for it.
    Cancel();
    return;
  }
  // Held to the end of the call, so the budget, pending text and sequence number change together
  // and records enter the log in number order. mu_ is taken briefly inside it; code holding mu_
  // must not wait for this lock, or the two could deadlock.
  std::scoped_lock recording(binding->mu);
  if (agent_id.empty()) {
    agent_id = binding->root_id;
  } else if (agent_id != binding->root_id && parent_id.empty()) {
    parent_id = binding->root_id;
  }
  bool stopped = false;
  {
    std::scoped_lock lock(mu_);
    stopped = stopped_agents_.contains(agent_id);
  }

  json::Value normalized = json::Value::object();
  if (data.is_object()) {
    for (auto& [key, value] : data.items()) {
      if (value.is_string() && value.get_ref<const std::string&>().size() > activity::kActivityStringLimit) {
        normalized[key] = activity::BoundedActivityString(value.get_ref<const std::string&>());
      } else {
        normalized[key] = std::move(value);
      }
    }
  }
  // The stop mark is applied before the check for failure, so a stopped agent that reports
  // "failed" ends as stopped and keeps its own summary.
  if (type == "agent/end" && stopped) normalized["status"] = "stopped";
  if (normalized.contains("model")) normalized["model"] = activity::PublicActivityModel(normalized["model"]);
  if (type == "agent/end" && activity::ActivityString(normalized, "status") == "failed") {
    normalized["summary"] = std::string(activity::kActivityFailedSummary);
  }
  if (auto it = normalized.find("error");
      it != normalized.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    *it = std::string(activity::kActivityErrorText);
  }

  if (type == "agent/message") {
    std::string piece = activity::ActivityString(normalized, "text");
    // Counts the bytes accepted from this agent, written or still pending. With 131,000 of 131,072
    // used, a 1,000-byte piece is cut to at most 72.
    int64_t remaining = kActivityMessageBudget - binding->message_bytes[agent_id];
    if (remaining <= 0) return;
    if (static_cast<int64_t>(piece.size()) > remaining) {
      // Cut between characters, so the stored text stays valid UTF-8; the
      // few bytes the cut leaves are not handed to a later piece.
      piece.resize(platform::utf8::RuneSafePrefix(piece, static_cast<size_t>(remaining)));
      normalized["truncated"] = true;
      binding->message_bytes[agent_id] = kActivityMessageBudget;
    } else {
      binding->message_bytes[agent_id] += static_cast<int64_t>(piece.size());
    }
    // Small pieces gather here: 1,000 bytes wait, and 24 more complete a batch of 1,024. The text
    // is moved out before the erase, which destroys the string `pending` refers to.
    std::string& pending = binding->text[agent_id];
    pending += piece;
    if (pending.size() < kActivityMessageBatch) return;
    normalized["text"] = std::move(pending);
    binding->text.erase(agent_id);
  } else if (auto it = binding->text.find(agent_id); it != binding->text.end()) {
    // Any other event first writes out what this agent said before it, so text and tool calls keep
    // their order. The closing agent/end does the same for the last short piece.
    std::string pending = std::move(it->second);
    binding->text.erase(it);
    if (!pending.empty()) {
      json::Value flush = json::Value::object();
      flush["text"] = std::move(pending);
      RecordLocked(*binding, "agent/message", agent_id, parent_id, std::move(flush));
    }
  }
  RecordLocked(*binding, type, agent_id, parent_id, std::move(normalized));
}

// The caller holds b.mu. The number is taken before the append, so a failed append leaves a gap in
// the numbers, and the early return keeps the stream from showing a record the log did not take.
void LiveTurn::RecordLocked(ActivityBinding& b, std::string_view type, const std::string& agent_id,
                            const std::string& parent_id, json::Value data) {
  activity::ActivityEvent e;
  e.Seq = ++b.seq;
  if (!parent_id.empty()) e.ParentAgentID = parent_id;
  e.ID = b.root_id + "-" + std::to_string(e.Seq);
  e.At = platform::timefmt::FormatRFC3339Nano(std::chrono::system_clock::now());
  e.SessionID = session_id_;
  e.TurnID = id_;
  e.AgentID = agent_id;
  e.Type = std::string(type);
  e.Data = std::move(data);
  auto payload = conversation::Payload::FromJson(ToJson(e));
  if (!b.log->Append(conversation::kActivity, payload)) return;
  // The stream shares the stored record instead of copying it.
  auto holder = std::make_shared<const conversation::Payload>(std::move(payload));
  // Points at the JSON inside the holder while sharing the holder's ownership, so the payload
  // lives as long as the stream uses it.
  Emit("activity", std::shared_ptr<const json::Ordered>(holder, holder->json()));
}

void LiveTurn::EndActivity(const std::optional<platform::Error>& err, const RootEnd& end) {
  {
    std::scoped_lock lock(mu_);
    if (!activity_) return;
  }
  bool cancelled = err && platform::Is(*err, platform::ErrCanceled());
  std::string status;
  // Paused wins over everything, and a real failure wins over a stop: a cancellation together with
  // an error text ends as failed, a cancellation alone as stopped.
  if (end.paused) {
    status = "paused";
  } else if ((err && !cancelled) || !end.error_text.empty()) {
    status = "failed";
  } else if (end.stopped || cancelled) {
    status = "stopped";
  } else {
    status = "done";
  }
  json::Value data = json::Value::object();
  data["status"] = status;
  data["summary"] = end.summary;
  data["step"] = end.steps;
  if (status == "failed") data["error"] = err ? err->message() : end.error_text;
  // Activity replaces only a non-empty error with the public text, so an empty message needs this
  // filler.
  if (status == "failed" && activity::ActivityString(data, "error").empty()) data["error"] = "failed";
  Activity("agent/end", "", "", std::move(data));
}

activity::LiveView LiveTurn::ActivityView() const {
  std::scoped_lock lock(mu_);
  activity::LiveView view;
  if (activity_) view.log = activity_->log;
  view.finished = finished_;
  for (const auto& [id, _] : agent_cancels_) view.agents.push_back(id);
  return view;
}

// Hands back the cancel function for the caller to run once the lock is released. The mark is set
// first, so an agent/end that follows the cancellation is recorded as stopped. The result is null
// without a binding, for another account, and for an agent that is unknown or already marked.
platform::CancelFunc LiveTurn::MarkAgentStopped(const std::string& agent_id, const std::string& account) {
  std::scoped_lock lock(mu_);
  if (!activity_ || activity_->owner != account) return nullptr;
  auto it = agent_cancels_.find(agent_id);
  if (it == agent_cancels_.end() || !it->second || stopped_agents_.contains(agent_id)) return nullptr;
  stopped_agents_.insert(agent_id);
  return it->second;
}

std::string LiveTurn::RootAgentID() const {
  std::scoped_lock lock(mu_);
  return activity_ ? activity_->root_id : std::string();
}

}  // namespace brevon::turn_routes
