// The team view the interface shows: who is on the team, the task board,
// the workers, the three approval gates, the stage, QA, a timeline and the
// blockers. Built afresh for every request from the stored team state and
// its computed status; the live overlay then adds what the conversation's
// running agents know. Nothing here is stored or locked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/json.h"
#include "desktop/activity/agent_projection.h"
#include "team/state.h"
#include "team/store.h"

namespace brevon::team_routes {

struct TeamMember {
  std::string ID, Name, Role, Model, Status;
};

struct TeamTask {
  std::string ID;
  std::string Title;
  std::string OwnerID;
  std::string Status;  // "waiting", "queued" or a run status word
  std::string Role;
  std::vector<std::string> DependsOn;
  std::vector<std::string> WriteScopes;
  int64_t Revision = 0;  // what the task controls expect back
  bool CanClaim = false;
  bool CanComplete = false;
  bool CanRelease = false;
};

struct TeamWorker {
  std::string ID;       // the task id
  std::string AgentID;  // omitted when empty
  std::string TaskID;
  std::string Status;
  std::string Branch;
  std::string Summary;
  int64_t Steps = 0;
  int64_t Limit = 0;
  int64_t DurationMs = 0;
  int64_t Input = 0;
  int64_t Output = 0;
  std::vector<team::Check> Checks;
  std::string QAResult;
  bool CanStop = false;
  std::vector<std::string> FilesChanged;
};

struct TeamEvidence {
  std::string Kind, ID, Title;
};

struct TeamApproval {
  std::vector<TeamEvidence> Evidence;
  std::string Gate;
  std::string Status;  // "approved", "ready" or "blocked"
  std::string Expected;
  bool CanApprove = false;
  // The release gate only: what approving it adds, changes and removes in
  // the project.
  std::vector<team::Store::ReleaseFile> Files;
};

struct TeamStage {
  std::string Stage, Status;
};

struct TeamQA {
  std::string AgentID, TaskID, Status, Summary;
  int64_t RepairAttempts = 0;
  std::vector<team::Check> Checks;
};

struct TeamActivity {
  std::string Type;
  std::string TaskID;  // omitted when empty
  int64_t Revision = 0;
  std::string At;  // omitted when empty
  std::string Summary;
};

struct TeamProjection {
  int64_t Version = 1;
  std::string SessionID;
  int64_t Revision = 0;
  std::string Stage;
  std::vector<TeamMember> Roster;
  std::vector<TeamTask> Tasks;
  std::vector<TeamWorker> Workers;
  std::vector<TeamApproval> Approvals;
  std::vector<TeamStage> Stages;
  std::vector<TeamQA> QA;
  std::vector<TeamActivity> Activity;
  std::vector<std::string> Blockers;
  // A release apply was cut short; approving the release finishes it.
  bool ReleaseCutShort = false;
};

// camelCase keys in field order; lists are never null.
platform::json::Ordered ToJson(const TeamProjection& p);

// The word a stored run status shows as on the board.
std::string TeamRunStatus(std::string_view run_status);

// The stored view of the team. Fails, building nothing, when the status
// cannot be computed or a task contract cannot be read or no longer matches
// its recorded hash.
platform::Result<TeamProjection> ProjectTeam(const team::Store& store, std::string_view session_id);

// What a team that has never been used shows: no rows, stage "discovery".
TeamProjection EmptyTeamProjection(std::string_view session_id, int64_t revision);

// Overlays the conversation's live agents onto the stored view (models,
// statuses, steps, usage, whether a worker can be stopped) and appends its
// team events after the stored timeline.
void OverlayTeamActivity(TeamProjection& p, const activity::AgentProjection& activity);

}  // namespace brevon::team_routes
