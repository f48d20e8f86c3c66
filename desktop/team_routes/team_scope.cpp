/*
 * Finds a workspace's team store and decides whether the current account and conversation may use
 * it. RegisteredTeamStore matches the path against opened projects; OwnedTeamStore puts the
 * conversation check before it and the ownership check after it, and TeamReadScope turns a failure
 * into a 403. BindTeamScope follows the same path but writes the owner instead of requiring one.
 * The last two methods add live activity to a projection and append a note to the stored
 * conversation.
 */
#include "desktop/team_routes/team_service.h"

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "desktop/routes/reply.h"
#include "engine/conversation/log.h"
#include "team/ownership.h"

namespace brevon::team_routes {

namespace path = platform::path;
using platform::Fail;
using platform::Result;
using StorePtr = std::shared_ptr<team::Store>;

namespace {

// What is wrong with the ownership record, without the private path a
// failure of the file system names.
std::string OwnershipFault(const platform::Error& err) {
  // A system error is reduced to its errno text, because the full message can contain the path;
  // other errors keep their own message.
  if (auto code = platform::fs::Errno(err)) return platform::fs::ErrnoText(*code);
  return err.message();
}

}  // namespace

TeamService::TeamService(const history::Store* store, const activity::Service& activity, routes::CurrentAccount account)
    : store_(store), activity_(activity), account_(std::move(account)) {}

Result<StorePtr> TeamService::RegisteredTeamStore(std::string_view workspace) const {
  if (workspace.empty()) return Fail("choose an opened workspace");
  auto abs = path::Abs(workspace);
  if (!abs) return Fail("choose an opened workspace");
  // Links are resolved here and on each project below, so a workspace reached through a link still
  // matches the project opened under its real path.
  auto resolved = path::EvalSymlinks(*abs);
  if (!resolved) return Fail("choose an opened workspace");
  if (!store_) return Fail("workspace history is unavailable");
  auto projects = store_->Projects();
  if (!projects) return Fail("workspace history is unavailable");
  for (const auto& project : *projects) {
    auto candidate = path::EvalSymlinks(project.Workspace);
    // A project whose folder no longer resolves is skipped, so one deleted workspace does not
    // block the others.
    if (!candidate || *candidate != *resolved) continue;
    team::Store::Options options = team::Store::Options::Keyed(store_->Root());
    // The hook must run before the options are moved into the store.
    if (adjust_) adjust_(options);
    auto team = team::Store::New(*candidate, std::move(options));
    if (!team) return Fail(team.error());
    return *team;
  }
  return Fail("open this workspace in Brevon AI before accessing its team");
}

Result<StorePtr> TeamService::OwnedTeamStore(std::string_view workspace, std::string_view session_id) const {
  if (session_id.empty()) return Fail("a team conversation is required");
  if (!activity_.AuthorizeActivityScope(workspace, session_id))
    return Fail("this team conversation is not available to the active account");
  auto team = RegisteredTeamStore(workspace);
  if (!team) return team;
  auto owner = (*team)->Owner();
  // A missing record is let through to the end of the method; any other failure stops here with
  // its own payload, so callers can tell a damaged record from a refused one.
  if (!owner && !platform::fs::IsNotExist(owner.error())) {
    // A damaged or unreadable record is not someone else's team.
    return Fail(
        platform::Error::WithPayload("this team's saved ownership could not be read: " + OwnershipFault(owner.error()),
                                     TeamOwnershipUnreadable{}, &owner.error()));
  }
  if (owner) {
    if (!(*team)->CheckOwner(CurrentAccount(), session_id)) {
      return Fail("this team is not available to the active account and conversation");
    }
    return team;
  }
  // Reached only when there is no ownership record. The revision and the unused flag let the
  // caller show an empty team or ask for confirmation.
  auto state = (*team)->Load();
  if (!state) return Fail("this team could not be read");
  return Fail(platform::Error::WithPayload(std::string(kTeamOwnershipRequiredText),
                                           TeamOwnershipRequired{state->Revision, team::Unused(*state)}));
}

StorePtr TeamService::TeamReadScope(platform::http::ResponseWriter& w, const platform::http::Request& r) const {
  auto team = OwnedTeamStore(r.Query("workspace"), r.Query("sessionId"));
  if (!team) {
    routes::WriteError(w, 403, team.error().message());
    // The error response is already written when this returns null, so the caller must return
    // without writing another.
    return nullptr;
  }
  return *team;
}

platform::Status TeamService::BindTeamScope(std::string_view workspace, std::string_view session_id) {
  if (!activity_.AuthorizeActivityScope(workspace, session_id))
    return Fail("the team conversation could not be authorized");
  auto team = RegisteredTeamStore(workspace);
  if (!team) return Fail(team.error());
  auto bound = (*team)->BindOwner(CurrentAccount(), session_id);
  // The TeamRefusal payload marks this as the team's own refusal. The authorization failure above
  // carries none, which lets the caller tell the two apart.
  if (!bound) return Fail(platform::Error::WithPayload(bound.error().message(), TeamRefusal{}, &bound.error()));
  return bound;
}

void TeamService::EnrichTeamProjection(TeamProjection& p, std::string_view workspace) const {
  auto activity = activity_.Load(workspace, p.SessionID);
  // The overlay is optional: if the activity cannot be loaded, the projection stays as stored and
  // no error is reported.
  if (!activity) return;
  OverlayTeamActivity(p, *activity);
}

platform::Status TeamService::RecordInConversation(std::string_view workspace, std::string_view session_id,
                                                   const std::string& text) const {
  if (!store_) return Fail("workspace history is unavailable");
  auto project = store_->Project(workspace);
  if (!project) return Fail(project.error());
  auto log = project->Load(session_id);
  if (!log) return Fail(log.error());
  conversation::Message note;
  note.Role = std::string(conversation::kRoleAssistant);
  note.Content.push_back(conversation::Text(text));
  // Appending to the loaded log creates the event; the project append below is what saves it, as a
  // span of one.
  auto event = (*log)->Append(conversation::kAssistantMessage, std::move(note), conversation::AppendOp());
  if (!event) return Fail(event.error());
  return project->Append(session_id, std::span<const conversation::Event>(&*event, 1));
}

}  // namespace brevon::team_routes
