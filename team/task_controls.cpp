// Claims, releases and completions of plan tasks. They are bookkeeping for
// the people watching the team: the dispatcher never consults them.
#include <algorithm>

#include "platform/text/timefmt.h"
#include "platform/text/utf8.h"
#include "team/view.h"
#include "team/store.h"

namespace brevon::team {

using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

// Counts the bytes of the owner as given, surrounding blanks included, not characters.
constexpr size_t kMaxOwnerBytes = 120;
constexpr size_t kMaxControlEvents = 256;

constexpr std::string_view kClaimed = "claimed";
constexpr std::string_view kCompleted = "completed";

}  // namespace

// Runs as one locked change: each check returns before this code edits s, so a refused action
// leaves no claim, event or revision step behind. Success returns a view, either the one built
// before the change when nothing had to change, or a fresh one built after the state was
// persisted.
Result<TeamView> Store::ControlTask(std::string_view task_id, std::string_view action, std::string_view owner_id,
                                    int64_t revision) {
  team::TeamView result;
  auto st = Locked([&](State& s) -> platform::Status {
    // Each stored change raises the revision, so of two callers that read revision 7, the second
    // is told to refresh once the first has moved it to 8.
    if (revision != s.Revision) return Fail("the team changed; refresh before changing this task");
    if (platform::utf8::TrimSpace(owner_id).empty() || owner_id.size() > kMaxOwnerBytes) {
      return Fail("a task owner is required");
    }
    bool known = std::any_of(s.Artifacts.begin(), s.Artifacts.end(),
                             [&](const Artifact& a) { return a.Kind == "task" && a.ID == task_id; });
    if (!known) return Fail("no such team task");
    // Taken before the edit because a claim needs its Ready list and an unchanged outcome hands it
    // back as the result.
    auto before = View(&s);
    if (!before) return Fail(before.error());

    const std::string id(task_id);
    auto claimIt = s.TaskClaims.find(id);
    const TaskClaim* claim = claimIt == s.TaskClaims.end() ? nullptr : &claimIt->second;
    auto runIt = s.Runs.find(id);
    const bool passed = runIt != s.Runs.end() && runIt->second.Status == kRunPassed;
    const bool mine = claim && claim->OwnerID == owner_id;

    // What the change leaves: a claim to store, none (removed), or no change.
    enum class Outcome { kUnchanged, kSet, kRemove } outcome = Outcome::kUnchanged;
    TaskClaim next;
    if (action == "claim") {
      if (claim && !mine) return Fail("this task is already claimed");
      // An owner repeating a live claim skips the Ready test and changes nothing. An owner whose
      // claim is completed goes through that test like a new claimant.
      if (!(mine && claim->Status == kClaimed)) {
        if (std::find(before->Ready.begin(), before->Ready.end(), id) == before->Ready.end()) {
          return Fail("this task is blocked by dependencies or approval requirements");
        }
        next = TaskClaim{std::string(owner_id), std::string(kClaimed), {}};
        outcome = Outcome::kSet;
      }
    } else if (action == "release") {
      if (claim && !mine) return Fail("this task belongs to another owner");
      if (claim) outcome = Outcome::kRemove;
    } else if (action == "complete") {
      if (!mine) return Fail("claim this task before completing it");
      if (!passed) return Fail("completion requires passing worker and verification evidence");
      if (claim->Status != kCompleted) {
        next = TaskClaim{claim->OwnerID, std::string(kCompleted), {}};
        outcome = Outcome::kSet;
      }
    } else {
      return Fail("unsupported task action");
    }

    if (outcome == Outcome::kUnchanged) {
      result = std::move(*before);
      return Ok();
    }
    // Raised before the event is built, so the event carries the revision its change produced.
    ++s.Revision;
    std::string at = platform::timefmt::FormatRFC3339Nano(Now());
    if (outcome == Outcome::kSet) {
      next.UpdatedAt = at;
      s.TaskClaims[id] = std::move(next);
    } else {
      s.TaskClaims.erase(id);
    }
    // Last use of at, which can be moved here because the claim took a copy.
    s.TaskControlEvents.push_back(
        TaskControlEvent{id, std::string(owner_id), std::string(action), s.Revision, std::move(at)});
    // Drops the oldest from the front: with 258 events stored, the first 2 go and 256 stay.
    if (s.TaskControlEvents.size() > kMaxControlEvents) {
      s.TaskControlEvents.erase(s.TaskControlEvents.begin(),
                                s.TaskControlEvents.end() - static_cast<std::ptrdiff_t>(kMaxControlEvents));
    }
    if (auto persisted = Persist(s); !persisted) return persisted;
    auto after = View(&s);
    if (!after) return Fail(after.error());
    result = std::move(*after);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace brevon::team
