/*
 * Reads activity records out of a conversation log, strips them down to what may be shown, and
 * works out which account owns the activity. ActivityEvents drives the main path: each activity
 * payload goes through ActivityEventFromPayload and ActivityEventFromJson, and accepted records
 * pass through PublicActivityEvent before they are returned. Ownership is separate: ActivityOwner
 * gathers the owner records, ActivityOwnerOf picks one, and ActivityOpenTo compares it with an
 * account. The remaining helpers read loosely typed fields from event data, giving an empty string
 * or 0 when a value does not fit.
 */
#include "desktop/activity/activity_event.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/conversation/event.h"
#include "platform/fs/path.h"
#include "platform/json/fields.h"
#include "platform/text/utf8.h"

namespace brevon::activity {

namespace json = platform::json;
using platform::Fail;
using platform::Result;

const platform::Error& ErrActivityOtherAccount() {
  static const platform::Error err("this activity belongs to another Brevon AI account");
  return err;
}

Result<std::string> ResolveActivityWorkspace(std::string_view workspace) {
  auto abs = platform::path::Abs(workspace);
  if (!abs) return Fail(abs.error());
  auto resolved = platform::path::EvalSymlinks(*abs);
  // Only a failure to make the path absolute is an error. When links cannot be resolved, for
  // instance because the folder no longer exists, the absolute path is used unresolved.
  return resolved ? *resolved : *abs;
}

namespace {

// Keys that describe the machinery behind an agent rather than its work.
constexpr std::string_view kInternalKeys[] = {"provider", "upstream", "fingerprint", "generationId",
                                              "endpoint", "router",   "debug",       "trace"};

// The text with every invalid UTF-8 byte dropped.
std::string DropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto d = platform::utf8::DecodeRune(s, i);
    // A bad byte decodes as kRuneError with size 1. A genuine U+FFFD in the text is three bytes
    // long, so testing the size as well keeps it.
    if (!(d.rune == platform::utf8::kRuneError && d.size == 1)) out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

}  // namespace

json::Ordered ToJson(const ActivityEvent& e) {
  json::Ordered o;
  o["version"] = e.Version;
  o["id"] = e.ID;
  o["sessionId"] = e.SessionID;
  o["turnId"] = e.TurnID;
  o["parentAgentId"] = e.ParentAgentID ? json::Ordered(*e.ParentAgentID) : json::Ordered(nullptr);
  o["agentId"] = e.AgentID;
  o["seq"] = e.Seq;
  o["at"] = e.At;
  o["type"] = e.Type;
  // Keeps "data" either an object or null, the two forms ActivityEventFromJson accepts.
  o["data"] = e.Data.is_object() ? json::Ordered(e.Data) : json::Ordered(nullptr);
  return o;
}

Result<ActivityEvent> ActivityEventFromJson(const json::Value& v) {
  if (v.is_null()) {
    ActivityEvent zero;
    zero.Version = 0;
    return zero;
  }
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "api.ActivityEvent"));
  ActivityEvent e;
  // Cleared so that a record without "version" reads as 0 rather than as the struct's default;
  // ActivityEvents relies on this to drop it.
  e.Version = 0;
  e.Data = json::Value();
  if (auto s = json::ReadFields(v, "ActivityEvent",
                                {{"version", &e.Version},
                                 {"id", &e.ID},
                                 {"sessionId", &e.SessionID},
                                 {"turnId", &e.TurnID},
                                 {"parentAgentId", &e.ParentAgentID},
                                 {"agentId", &e.AgentID},
                                 {"seq", &e.Seq},
                                 {"at", &e.At},
                                 {"type", &e.Type}});
      !s) {
    return Fail(s.error());
  }
  if (const json::Value* d = json::Find(v, "data"); d && !d->is_null()) {
    if (!d->is_object()) {
      return Fail(json::FieldTypeError(*d, "ActivityEvent", "data", "map[string]interface {}"));
    }
    e.Data = *d;
  }
  return e;
}

Result<ActivityEvent> ActivityEventFromPayload(const conversation::Payload& payload) {
  // Uses the JSON the payload already holds when there is one; otherwise the payload is serialised
  // first, and that step can fail.
  if (const json::Ordered* record = payload.json()) return ActivityEventFromJson(json::Value(*record));
  auto record = payload.ToJson();
  if (!record) return Fail(record.error());
  return ActivityEventFromJson(json::Value(*record));
}

std::string PublicActivityModel(const json::Value& model) {
  if (model.is_string()) {
    const auto& s = model.get_ref<const std::string&>();
    // An allow list: any other name, and any value that is not a string, becomes "".
    if (s == "pro" || s == "worker") return s;
  }
  return "";
}

std::string BoundedActivityString(std::string_view s) {
  if (s.size() <= kActivityStringLimit) return std::string(s);
  // The cut counts bytes and may split a character. If the limit falls after two bytes of a
  // three-byte character, those two are dropped. The marker is added after the cut, so the result
  // can be longer than kActivityStringLimit.
  std::string out = DropInvalidUTF8(s.substr(0, kActivityStringLimit));
  out.append(kActivityTruncatedMarker);
  return out;
}

std::string ActivityString(const json::Value& data, std::string_view key) {
  if (!data.is_object()) return "";
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t ActivityInt(const json::Value& data, std::string_view key) {
  if (!data.is_object()) return 0;
  auto it = data.find(key);
  if (it == data.end()) return 0;
  const json::Value& v = *it;
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Fractions go toward zero: 2.9 gives 2 and -2.9 gives -2. NaN gives 0 and values beyond the
    // range stop at its ends, because casting an out-of-range double to int64_t is undefined
    // behaviour.
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    const char* first = s.data();
    // from_chars takes a leading '-' but not '+', so the plus is stepped over. The whole text must
    // be a number that fits: "+5" gives 5, while "12a", "+" and "" give 0.
    if (!s.empty() && s[0] == '+') ++first;
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || first == s.data() + s.size()) return 0;
    return n;
  }
  return 0;
}

json::Value CloneActivityData(const json::Value& data) {
  if (!data.is_object()) return json::Value::object();
  return data;
}

ActivityEvent PublicActivityEvent(const ActivityEvent& e) {
  ActivityEvent out = e;
  json::Value data = CloneActivityData(e.Data);
  // Tested first because indexing a missing key would add an empty "model" to the event.
  if (data.contains("model")) data["model"] = PublicActivityModel(data["model"]);
  for (auto key : kInternalKeys) data.erase(std::string(key));
  // An empty error text is kept as it is, so the fixed text appears only where an error was
  // recorded.
  if (auto it = data.find("error"); it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    *it = std::string(kActivityErrorText);
  }
  if (e.Type == "agent/end" && ActivityString(data, "status") == "failed") {
    // Set even when the event had no summary, so a failed agent always shows the fixed text in
    // place of its own.
    data["summary"] = std::string(kActivityFailedSummary);
  }
  out.Data = std::move(data);
  return out;
}

std::vector<ActivityEvent> ActivityEvents(const conversation::Log* log) {
  std::vector<ActivityEvent> out;
  if (log == nullptr) return out;
  // Visited in place, and a record read from the payload itself: copying a
  // long conversation's events, and each record once more, bought nothing.
  log->ForEachEvent([&](const conversation::Event& ev) {
    if (ev.Type != conversation::kActivity) return;
    platform::Result<ActivityEvent> rec = ActivityEventFromPayload(ev.Payload);
    // Unreadable records, other versions and records without an id are skipped one by one, so a
    // single bad entry does not hide the rest of the log.
    if (!rec || rec->Version != 1 || rec->ID.empty()) return;
    out.push_back(PublicActivityEvent(*rec));
  });
  return out;
}

std::optional<std::string> ActivityOwner(const conversation::Log& log) {
  std::vector<conversation::Payload> owners;
  log.ForEachEvent([&](const conversation::Event& ev) {
    if (ev.Type == conversation::kActivityOwner) owners.push_back(ev.Payload);
  });
  return ActivityOwnerOf(owners);
}

// The first named account wins, so owners "", "a1", "b2" give "a1". If the readable records name
// no account, the result is an empty string, meaning a signed-out owner; a null record counts as
// one. Nothing is returned only when no record could be read.
std::optional<std::string> ActivityOwnerOf(std::span<const conversation::Payload> owner_records) {
  std::optional<std::string> owner;
  for (const auto& record : owner_records) {
    auto payload = record.ToJson();
    if (!payload) continue;
    json::Value v(*payload);
    if (!v.is_object() && !v.is_null()) continue;
    std::string account;
    if (v.is_object() && !json::ReadFields(v, "", {{"account", &account}})) continue;
    // Only a signed-out owner is ever followed by another record.
    if (!account.empty()) return account;
    if (!owner) owner = std::move(account);
  }
  return owner;
}

// Activity without an owner record or with a signed-out owner is open to everyone. Once owned by
// "a1" it opens for "a1" alone, and a signed-out caller with "" is turned away.
bool ActivityOpenTo(const std::optional<std::string>& owner, std::string_view account) {
  return !owner || owner->empty() || *owner == account;
}

}  // namespace brevon::activity
