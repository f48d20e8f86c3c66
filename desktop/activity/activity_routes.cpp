/*
 * Answers the requests that read or stop agent activity. Each read goes through LoadActivity,
 * where AuthorizeActivity checks the ids, the workspace and the owner and finds the log, and
 * ProjectAgents then folds its events into agents. Stopping loads the projection first as well, so
 * it passes the same checks before it touches a live turn. ActivityRequestAllowed has to run
 * before the routes, which do not check the origin or the account header themselves.
 */
#include "desktop/activity/activity_routes.h"

#include <set>

#include "platform/fs/path.h"
#include "platform/json/fields.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"

namespace brevon::activity {

namespace json = platform::json;
using platform::Fail;
using platform::Result;

namespace {

bool ValidSessionID(std::string_view id) {
  // The set is given with its length of 3 so that the NUL byte belongs to it; without the length
  // the view would end before it. An id of 180 bytes passes and one of 181 does not.
  return !id.empty() && id.size() <= 180 && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void WriteActivityError(platform::http::ResponseWriter& w, const platform::Error& err) {
  // Only the other-account error, matched by identity, gives 403. Every other failure gives 404, a
  // store that could not be read included.
  routes::WriteError(w, platform::Is(err, ErrActivityOtherAccount()) ? 403 : 404, err.message());
}

json::Ordered EventList(const std::vector<ActivityEvent>& events) {
  json::Ordered list = json::Ordered::array();
  for (const auto& e : events) list.push_back(ToJson(e));
  return list;
}

const AgentNode* FindNode(const AgentProjection& p, const std::string& id) {
  for (const auto& n : p.Agents)
    if (n.ID == id) return &n;
  return nullptr;
}

}  // namespace

Result<AuthorizedActivity> AuthorizeActivity(const ActivityScope& scope, std::string_view workspace,
                                             std::string_view session_id) {
  if (workspace.empty() || !ValidSessionID(session_id)) {
    return Fail("a valid workspace and sessionId are required");
  }
  auto resolved = ResolveActivityWorkspace(workspace);
  if (!resolved) return Fail("invalid workspace");
  if (scope.store == nullptr) return Fail("Brevon AI could not load workspaces");
  auto projects = scope.store->Projects();
  if (!projects) return Fail("Brevon AI could not load workspaces");
  // Both sides are cleaned, so the comparison is between paths in the same form.
  const std::string want = platform::path::Clean(*resolved);
  const history::Project* project = nullptr;
  for (const auto& p : *projects) {
    if (platform::path::Clean(p.Workspace) == want) {
      project = &p;
      break;
    }
  }
  if (project == nullptr) return Fail("choose a registered Brevon AI workspace");

  AuthorizedActivity found;
  // The loop goes on after a match, because more than one turn may belong to the conversation. The
  // last log found is kept and the running agents of all matching turns are joined. A finished
  // turn still gives its log but adds no live agents.
  for (const auto& turn : scope.turns) {
    if (turn->session_id() != session_id) continue;
    auto ws = ResolveActivityWorkspace(turn->workspace());
    if (!ws || *ws != *resolved) continue;
    auto view = turn->ActivityView();
    if (view.log) found.log = view.log;
    if (!view.finished) found.live.insert(view.agents.begin(), view.agents.end());
  }
  if (!found.log) {
    auto loaded = project->Load(session_id);
    if (!loaded) return Fail("no activity is available for this session");
    found.log = *loaded;
  }
  auto owner = ActivityOwner(*found.log);
  // ActivityOpenTo accepts a conversation without an owner, so that case has to be refused here,
  // before it is asked.
  if (!owner) return Fail("Start a turn in this conversation to prepare activity history.");
  if (!ActivityOpenTo(owner, scope.account)) return Fail(ErrActivityOtherAccount());
  return found;
}

Result<AgentProjection> LoadActivity(const ActivityScope& scope, std::string_view workspace,
                                     std::string_view session_id) {
  auto found = AuthorizeActivity(scope, workspace, session_id);
  if (!found) return Fail(found.error());
  return ProjectAgents(ActivityEvents(found->log.get()), found->live);
}

bool StopActivityAgent(const ActivityScope& scope, const std::string& agent_id, std::string_view workspace,
                       std::string_view session_id) {
  auto projection = LoadActivity(scope, workspace, session_id);
  if (!projection) return false;
  const AgentNode* node = FindNode(*projection, agent_id);
  // CanStop is true only for an agent in a live set whose status is still going, so an ended agent
  // is refused here.
  if (node == nullptr || !node->CanStop) return false;
  auto resolved = ResolveActivityWorkspace(workspace);
  if (!resolved) return false;
  for (const auto& turn : scope.turns) {
    if (turn->session_id() != session_id) continue;
    auto ws = ResolveActivityWorkspace(turn->workspace());
    if (!ws || *ws != *resolved) continue;
    auto cancel = turn->MarkAgentStopped(agent_id, scope.account);
    // An empty cancel means that this turn did not mark the agent, so the next matching turn is
    // tried.
    if (!cancel) continue;
    json::Value data = json::Value::object();
    data["status"] = "stopped";
    data["summary"] = "Stopped by you.";
    // The end is recorded before cancel runs, so the log already holds "stopped" when the
    // cancelled work begins to wind down.
    turn->Activity("agent/end", agent_id, "", std::move(data));
    cancel();
    return true;
  }
  return false;
}

bool ActivityRequestAllowed(platform::http::ResponseWriter& w, const platform::http::Request& r, bool same_origin,
                            const std::string& account) {
  if (!same_origin) {
    routes::WriteError(w, 403, "inspect activity from Brevon AI Reridav");
    return false;
  }
  if (r.header.Get(routes::kAccountHeader) != account) {
    routes::WriteError(w, 409, "the active account changed; reload activity");
    return false;
  }
  w.header().Set("Cache-Control", "no-store");
  return true;
}

void AgentsRoute(platform::http::ResponseWriter& w, platform::http::Request& r,
                 const std::function<ActivityScope()>& scope_of) {
  std::string workspace = r.Query("workspace");
  std::string session_id = r.Query("sessionId");
  const bool post = r.method == "POST";
  if (post) {
    // Only the first 4096 bytes are decoded. A JSON object that runs past them is cut short and
    // answered with 400.
    auto body = routes::DecodeOne(std::string_view(r.body).substr(0, 4096));
    std::string ws, sid;
    // A body of null passes here and leaves both values empty. LoadActivity then refuses them, so
    // the reply is 404, not 400.
    bool ok = body.has_value() && (body->is_object() || body->is_null());
    if (ok && body->is_object()) {
      ok = json::ReadFields(*body, "", {{"workspace", &ws}, {"sessionId", &sid}}).has_value();
    }
    if (!ok) {
      routes::WriteError(w, 400, "invalid agent control request");
      return;
    }
    workspace = std::move(ws);
    session_id = std::move(sid);
  }
  ActivityScope scope = scope_of();
  auto projection = LoadActivity(scope, workspace, session_id);
  if (!projection) {
    WriteActivityError(w, projection.error());
    return;
  }
  const std::string id = r.PathValue("id");
  if (id.empty()) {
    // The events are dropped only after the projection is built, so the agents and totals still
    // count all of them.
    if (r.Query("includeEvents") == "false") projection->Events.clear();
    routes::WriteJSON(w, 200, ToJson(*projection));
    return;
  }
  const AgentNode* node = FindNode(*projection, id);
  if (node == nullptr) {
    routes::WriteError(w, 404, "no such agent in this session");
    return;
  }
  const std::string path = r.Path();
  // This comes after the lookup, so an unknown agent gets 404 even for "continue".
  if (post && path.ends_with("/continue")) {
    routes::WriteError(w, 409, "Continue this agent's parent conversation to resume with the current permissions.");
    return;
  }
  // Copied because node points into the projection, which is replaced below after a stop.
  AgentNode agent = *node;
  // A POST for an agent that cannot be stopped skips this and gets the agent's present state with
  // 200. After a stop the reply comes from a fresh projection; if that fails to load, the earlier
  // one is used.
  if (post && node->CanStop) {
    StopActivityAgent(scope, id, workspace, session_id);
    if (auto fresh = LoadActivity(scope_of(), workspace, session_id)) {
      projection = std::move(fresh);
      if (const AgentNode* n = FindNode(*projection, id)) agent = *n;
    }
  }
  auto tail = AgentEvents(projection->Events, id);
  json::Ordered reply;
  reply["version"] = 1;
  reply["agent"] = ToJson(agent);
  reply["events"] = EventList(tail.events);
  reply["truncated"] = tail.truncated;
  routes::WriteJSON(w, 200, reply);
}

void ActivityReplayRoute(platform::http::ResponseWriter& w, platform::http::Request& r, const ActivityScope& scope) {
  auto projection = LoadActivity(scope, r.Query("workspace"), r.Query("sessionId"));
  if (!projection) {
    WriteActivityError(w, projection.error());
    return;
  }
  auto replay = ReplayEvents(projection->Events, r.PathValue("id"), ParseAfter(r.Query("after")));
  json::Ordered reply;
  reply["version"] = 1;
  reply["events"] = EventList(replay.events);
  reply["nextSeq"] = replay.next_seq;
  routes::WriteJSON(w, 200, reply);
}

}  // namespace brevon::activity
