// Branching: a copy of a conversation up to a complete boundary, with the
// reviews of the copied turns and a record of where it came from.
#include <span>

#include "engine/history/store.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/text/timefmt.h"

namespace brevon::history {

namespace json = platform::json;
namespace fs = platform::fs;
using platform::Fail;
using platform::Result;

namespace {

// A branch asked for at an assistant message whose tool results follow it
// would end with calls that never got answers; it ends before that message.
int64_t LastCompleteBoundary(const std::vector<conversation::Event>& events, int64_t at) {
  const int64_t n = static_cast<int64_t>(events.size());
  for (int64_t i = at; i >= 0 && i < n; --i) {
    const conversation::Message* m = events[i].Payload.message();
    if (m == nullptr) return i;
    const bool calls = m->Role == conversation::kRoleAssistant && !m->ToolCalls().empty();
    if (calls && i + 1 < n && events[i + 1].Type == conversation::kToolResult) continue;
    return i;
  }
  return at;
}

std::string NewBranchID() {
  if (auto hex = platform::crypto::RandomHex(8)) return "branch-" + *hex;
  return "branch-" + std::to_string(platform::timefmt::NowUnixNano());
}

// Branch ids name files in the project folder as they are; one that could
// name a file elsewhere is never used.
bool SafeBranchID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::string> Project::Branch(std::string_view source_id, int64_t at) const {
  auto log = Load(source_id);
  if (!log) return Fail(log.error());
  const std::vector<conversation::Event> events = (*log)->Events();
  if (events.empty()) return Fail(platform::Errorf("store: session {} has no events to branch from", source_id));
  if (at < 0 || at >= static_cast<int64_t>(events.size())) {
    return Fail(platform::Errorf("store: no event {} in session {}", at, source_id));
  }
  const int64_t d = LastCompleteBoundary(events, at);
  const std::string id = NewBranchID();
  if (auto s = Append(id, std::span(events.data(), static_cast<size_t>(d + 1))); !s) {
    // A partial copy would be listed as a conversation of its own, and one
    // cut before an owned conversation's owner record would be open to
    // every account.
    (void)Delete(id);
    return Fail(s.error());
  }
  if (auto reviews = Reviews(source_id)) {
    for (const Review& r : *reviews) {
      if (r.AssistantSeq < 0 || r.AssistantSeq > d) continue;
      if (!AppendReview(id, r)) break;
    }
  }
  const Origin origin{std::string(source_id), d, platform::timefmt::FormatRFC3339(std::chrono::system_clock::now())};
  // The branch exists once its events are copied; a missing origin record
  // only hides where it came from.
  (void)fs::WriteFile(dir_ + "/" + id + ".branch.json", json::EncodeIndent(ToJson(origin), "  ") + "\n", 0600);
  return id;
}

std::optional<Origin> Project::BranchOrigin(std::string_view branch_id) const {
  if (!SafeBranchID(branch_id)) return std::nullopt;
  auto text = fs::ReadFile(dir_ + "/" + std::string(branch_id) + ".branch.json");
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v) return std::nullopt;
  auto o = OriginFromJson(*v);
  if (!o) return std::nullopt;
  return *o;
}

}  // namespace brevon::history
