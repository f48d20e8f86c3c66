#include "team/ownership.h"

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/json/fields.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

constexpr std::string_view kOwnershipFile = "ownership.json";

bool Matches(const TeamOwner& owner, std::string_view account, std::string_view session_id) {
  return owner.Account == account && owner.SessionID == session_id;
}

// Compact, keys in record order; never rewritten once created.
platform::Status WriteOwner(const Store& store, std::string_view account, std::string_view session_id) {
  auto file = store.Path(kOwnershipFile);
  if (!file) return Fail(file.error());
  std::string data = "{\"account\":";
  json::AppendString(data, account);
  data += ",\"session_id\":";
  json::AppendString(data, session_id);
  data += "}";
  return fs::CreateExclusive(*file, data, 0600);
}

}  // namespace

bool Unused(const State& s) {
  return s.Artifacts.empty() && s.Runs.empty() && s.References.empty() && s.Approvals.empty();
}

Result<TeamOwner> Store::Owner() const {
  auto file = Path(kOwnershipFile);
  if (!file) return Fail(file.error());
  auto data = fs::ReadFile(*file);
  if (!data) return Fail(data.error());
  TeamOwner owner;
  auto value = json::Parse(*data);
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
      if (Matches(*owner, account, session_id)) return Ok();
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

platform::Status Store::AdoptOwner(std::string_view account, std::string_view session_id, int64_t revision) {
  if (session_id.empty()) return Fail("a team conversation is required");
  return Locked([&](State& s) -> platform::Status {
    auto owner = Owner();
    if (owner) {
      if (Matches(*owner, account, session_id)) return Ok();
      return Fail("this team is already bound to another account or conversation");
    }
    if (!fs::IsNotExist(owner.error())) return Fail("saved team ownership could not be verified");
    if (revision != s.Revision) return Fail("the team changed; review it before confirming ownership");
    return WriteOwner(*this, account, session_id);
  });
}

}  // namespace brevon::team
