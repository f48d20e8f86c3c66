// The per-agent activity record of a conversation: one step of one agent,
// stored in the conversation's log as a "reridav/activity" event and streamed
// live as "activity"; the owner record that ties a conversation's activity to
// one account; and the readers that give recorded events back to clients with
// raw errors and internal model names scrubbed.
//
// Plain values and pure functions; nothing here locks or keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversation/log.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::activity {

// "this activity belongs to another Brevon AI account", one value recognised
// by identity.
const platform::Error& ErrActivityOtherAccount();

// Shown wherever a raw error would have been.
inline constexpr std::string_view kActivityErrorText = "Brevon AI could not complete this task. Please try again.";
// The summary of an agent that ended "failed".
inline constexpr std::string_view kActivityFailedSummary =
    "Brevon AI could not complete this task. Inspect its transcript and tool results before trying again.";
inline constexpr std::string_view kActivityTruncatedMarker =
    "\n[Output truncated. Inspect the workspace for the full result.]";
// Longest string value kept whole in a record.
inline constexpr size_t kActivityStringLimit = 65536;

// One recorded step of one agent. Every key is always written, in this order.
struct ActivityEvent {
  int64_t Version = 1;
  // The turn's root agent id, "-" and Seq.
  std::string ID{};
  std::string SessionID{};
  std::string TurnID{};
  // Absent for the root agent's events (written as null).
  std::optional<std::string> ParentAgentID{};
  std::string AgentID{};
  // Continues across the turns of a conversation.
  int64_t Seq = 0;
  // UTC, RFC 3339 with up to nine fractional digits.
  std::string At{};
  std::string Type{};
  // A JSON object; keys come out sorted.
  platform::json::Value Data = platform::json::Value::object();
};

platform::json::Ordered ToJson(const ActivityEvent& e);
// Reading the record: unknown keys ignored, a wrong type for a known
// key fails, null leaves the field at its zero value.
platform::Result<ActivityEvent> ActivityEventFromJson(const platform::json::Value& v);
// The same of an event's payload, read where it lies when it is a record.
platform::Result<ActivityEvent> ActivityEventFromPayload(const conversation::Payload& payload);

// A model name as clients may see it: "pro" and "worker" stay, anything else
// (a value that is not a string too) becomes "".
std::string PublicActivityModel(const platform::json::Value& model);
// A string value cut to 65,536 bytes, invalid UTF-8 removed from the cut
// (a character split at the boundary disappears), then the marker. A string
// of at most 65,536 bytes is returned as it is.
std::string BoundedActivityString(std::string_view s);
// The value as text when it is a string, else "".
std::string ActivityString(const platform::json::Value& data, std::string_view key);
// A number under `key`: integers as they are, floats truncated toward zero,
// a string holding a base-10 integer parsed; anything else 0.
int64_t ActivityInt(const platform::json::Value& data, std::string_view key);
// A shallow copy; a data value that is not an object gives an empty object.
platform::json::Value CloneActivityData(const platform::json::Value& data);

// The copy of an event a client may see: internal keys removed, raw errors
// and internal model names replaced.
ActivityEvent PublicActivityEvent(const ActivityEvent& e);

// Every "reridav/activity" event of the log that decodes as a version-1
// record with an id, scrubbed, in log order (duplicates kept). A null log
// gives none.
std::vector<ActivityEvent> ActivityEvents(const conversation::Log* log);

// The account named by the first owner record of the log, when there is one.
// A conversation begun signed out (an empty account) belongs to the first
// account that went on with it after signing in, named by a later record.
std::optional<std::string> ActivityOwner(const conversation::Log& log);
// The same from the payloads of a log's owner records, in log order.
std::optional<std::string> ActivityOwnerOf(std::span<const conversation::Payload> owner_records);
// Whether `account` may see and go on with a conversation of that owner: no
// owner yet, the same account, or one begun signed out and not yet adopted.
bool ActivityOpenTo(const std::optional<std::string>& owner, std::string_view account);

// A workspace path made absolute with its links resolved (the absolute path
// when resolving fails): how a conversation's activity and a live turn name
// the same workspace.
platform::Result<std::string> ResolveActivityWorkspace(std::string_view workspace);

}  // namespace brevon::activity
