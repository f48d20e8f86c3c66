/*
 * Ties a team to one account and one conversation through a small JSON record, and refuses callers
 * that do not match it. BindOwner, AdoptOwner and CheckOwner read the record through Owner, whose
 * error tells a missing record from one that cannot be used; only a missing one lets the first two
 * create it. Both do so inside Locked, so the check and the write happen in one locked step, while
 * CheckOwner only reads.
 */
#include "team/ownership.h"

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/json/fields.h"
#include "platform/text/timefmt.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

constexpr std::string_view kOwnershipFile = "ownership.json";

// Both must agree exactly, so an empty account matches only a record bound while signed out.
bool Matches(const TeamOwner& owner, std::string_view account, std::string_view session_id) {
  return owner.Account == account && owner.SessionID == session_id;
}

// Compact, keys in record order.
std::string OwnerText(std::string_view account, std::string_view session_id) {
  std::string data = "{\"account\":";
  json::AppendString(data, account);
  data += ",\"session_id\":";
  json::AppendString(data, session_id);
  data += "}";
  return data;
}

// Created exclusively: of two first bindings only one lands.
platform::Status WriteOwner(const Store& store, std::string_view account, std::string_view session_id) {
  auto file = store.Path(kOwnershipFile);
  if (!file) return Fail(file.error());
  return fs::CreateExclusive(*file, OwnerText(account, session_id), 0600);
}

}  // namespace

// Writes over the record, which the exclusive create in WriteOwner could not do. The revision is
// raised before the event is built, so the event carries the new one: at revision 4 both end at 5.
platform::Status Store::AdoptSignedOut(State& s, std::string_view account, std::string_view session_id) {
  auto file = Path(kOwnershipFile);
  if (!file) return Fail(file.error());
  if (auto ok = fs::WriteFileAtomic(*file, OwnerText(account, session_id), 0600); !ok) return ok;
  ++s.Revision;
  s.TaskControlEvents.push_back(
      TaskControlEvent{"", std::string(account), "adopt", s.Revision, platform::timefmt::FormatRFC3339Nano(Now())});
  return Persist(s);
}

// Looks at these four only: a raised revision or a recorded event does not count as saved work.
bool Unused(const State& s) {
  return s.Artifacts.empty() && s.Runs.empty() && s.References.empty() && s.Approvals.empty();
}

Result<TeamOwner> Store::Owner() const {
  auto file = Path(kOwnershipFile);
  if (!file) return Fail(file.error());
  auto data = fs::ReadFile(*file);
  // Passed on unchanged, so callers can ask IsNotExist about it.
  if (!data) return Fail(data.error());
  TeamOwner owner;
  auto value = json::Parse(*data);
  // An empty account is accepted, an empty conversation is not: {"account":"p1|a1"} leaves
  // SessionID empty and is refused here.
  if (!value ||
      !json::ReadObject(*value, "zedavuvoro.TeamOwner",
                        {{"account", &owner.Account}, {"session_id", &owner.SessionID}}) ||
      owner.SessionID.empty()) {
    return Fail("invalid saved team ownership");
  }
  return owner;
}

platform::Status Store::CheckOwner(std::string_view account, std::string_view session_id) const {
  auto owner = Owner();
  // A missing, an unusable and a foreign record give the same message.
  if (!owner || !Matches(*owner, account, session_id)) {
    return Fail("this team is not available to the active account and conversation");
  }
  return Ok();
}

platform::Status Store::BindOwner(std::string_view account, std::string_view session_id) {
  if (session_id.empty()) return Fail("a team conversation is required");
  return Locked([&](State& s) -> platform::Status {
    auto owner = Owner();
    if (owner) {
      // Comes before the Unused test, so the bound owner keeps access once the team holds work.
      if (Matches(*owner, account, session_id)) return Ok();
      // A team started while signed out is not lost when the person signs
      // in: the first account that goes on with the same conversation
      // takes it over, once, and the team's history says so.
      if (owner->Account.empty() && !account.empty() && owner->SessionID == session_id) {
        return AdoptSignedOut(s, account, session_id);
      }
      return Fail("this team belongs to another account or conversation");
    }
    if (!fs::IsNotExist(owner.error())) return Fail("saved team ownership could not be verified");
    if (!Unused(s)) {
      return Fail(
          "this existing team has no verified owner; an explicit migration is required before using it in Reridav");
    }
    return WriteOwner(*this, account, session_id);
  });
}

// Unused is not asked here, as the team may hold work; the caller names the revision it saw
// instead. A signed-out record is not taken over by an account on this path, unlike in BindOwner.
platform::Status Store::AdoptOwner(std::string_view account, std::string_view session_id, int64_t revision) {
  if (session_id.empty()) return Fail("a team conversation is required");
  return Locked([&](State& s) -> platform::Status {
    auto owner = Owner();
    if (owner) {
      if (Matches(*owner, account, session_id)) return Ok();
      return Fail("this team is already bound to another account or conversation");
    }
    if (!fs::IsNotExist(owner.error())) return Fail("saved team ownership could not be verified");
    // With the state at revision 3, a caller that saw 2 is refused and nothing is written.
    if (revision != s.Revision) return Fail("the team changed; review it before confirming ownership");
    return WriteOwner(*this, account, session_id);
  });
}

}  // namespace brevon::team
