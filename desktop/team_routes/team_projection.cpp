/*
 * Turns the stored team state into the board the interface draws, in three steps run in order:
 * ProjectTeam builds the rows from one computed view, OverlayTeamActivity writes live agent values
 * over them, and ToJson lays the result out as ordered JSON. Rows are joined by task id: a task,
 * its worker and its roster member carry the same id, and the worker's agent id leads to the live
 * node. The coordinator's roster row is pushed first, and the overlay relies on finding it there.
 */
#include "desktop/team_routes/team_projection.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/text/timefmt.h"
#include "team/view.h"

namespace brevon::team_routes {

namespace json = platform::json;
using platform::Fail;
using platform::Result;

namespace {

// Shown in place of the run's own output when the status word is "failed", which covers stale runs
// as well as failed ones, so raw tool output stays off the board.
constexpr std::string_view kFailedWorkerSummary =
    "This worker needs review. Inspect its tool output and verification checks.";
// A space, U+00B7 and a space.
constexpr std::string_view kSeparator = " \xC2\xB7 ";

// Which artifact kinds count as evidence for each gate. Each list extends the one before it, and
// the order of the entries is the order of the approvals in the projection. The names also form
// the stage words "awaiting_<gate>_approval", so renaming one breaks that match.
const std::vector<std::pair<std::string, std::vector<std::string>>>& GateKinds() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kGates = {
      {"design", {"brief", "design"}},
      {"spec", {"brief", "design", "spec", "task", "integration", "review"}},
      {"release", {"brief", "design", "spec", "task", "integration", "review", "release"}},
  };
  return kGates;
}

// When a contract revision was saved: its file is written once, when it is
// saved, and never touched again. Empty when the file cannot be examined.
std::string SavedAt(const team::Store& store, const team::Artifact& artifact) {
  auto path = store.Path(artifact.Path);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return "";
  // Seconds and nanoseconds are added first and then cast, because the system clock's own tick may
  // be coarser than a nanosecond and would not convert implicitly.
  auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return platform::timefmt::FormatRFC3339Nano(at);
}

// A missing key and a value of another type both read as empty, so odd contract content gives
// blank fields rather than an exception from get.
std::string StringMember(const json::Value& content, const char* key) {
  auto it = content.find(key);
  return it != content.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries that are not strings are skipped and the rest kept: ["setup", 5] gives just "setup".
std::vector<std::string> StringMembers(const json::Value& content, const char* key) {
  std::vector<std::string> out;
  auto it = content.find(key);
  if (it == content.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Starts from an explicit array so that an empty list encodes as [] and not as null; Checks and
// List do the same.
json::Ordered Strings(const std::vector<std::string>& list) {
  json::Ordered a = json::Ordered::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

json::Ordered Checks(const std::vector<team::Check>& checks) {
  json::Ordered a = json::Ordered::array();
  for (const auto& c : checks) a.push_back(team::ToJson(c));
  return a;
}

template <class T, class F>
json::Ordered List(const std::vector<T>& items, F&& one) {
  json::Ordered a = json::Ordered::array();
  for (const auto& item : items) a.push_back(one(item));
  return a;
}

}  // namespace

// Several stored words share one board word, and a word not listed here falls through to "queued".
// Callers that must tell a stale run from a failed one have to look at the stored status, not at
// this result.
std::string TeamRunStatus(std::string_view s) {
  if (s == team::kRunPassed) return "done";
  if (s == team::kRunRunning || s == team::kRunChecking) return "running";
  if (s == "stopped" || s == team::kRunInterrupted) return "stopped";
  if (s == team::kRunPaused) return "paused";
  if (s == team::kRunFailed || s == team::kRunStale) return "failed";
  return "queued";
}

// Unlike a projected team, this one has no coordinator in the roster and no approvals, so code
// reading the result must cope with empty lists.
TeamProjection EmptyTeamProjection(std::string_view session_id, int64_t revision) {
  TeamProjection p;
  p.SessionID = std::string(session_id);
  p.Revision = revision;
  p.Stage = "discovery";
  return p;
}

// The view is computed once and `st` refers into that result, so the rows agree on one revision.
// Contracts, file times and release files are still read from the store along the way.
Result<TeamProjection> ProjectTeam(const team::Store& store, std::string_view session_id) {
  auto computed = store.View();
  if (!computed) return Fail(computed.error());
  const team::TeamView& st = *computed;

  TeamProjection p;
  p.SessionID = std::string(session_id);
  p.Revision = st.Revision;
  p.Stage = st.Stage;
  p.Stages.push_back({st.Stage, "current"});
  p.Blockers = st.Errors;
  p.ReleaseCutShort = st.ReleaseCutShort;
  const std::set<std::string> ready(st.Ready.begin(), st.Ready.end());
  // Must stay the first roster entry: the overlay writes the root agent's model and status to the
  // front row. Until then the status shows the stage.
  p.Roster.push_back({"coordinator", "Coordinator", "coordinator", "", st.Stage});

  for (const team::Artifact& artifact : st.Artifacts) {
    if (artifact.Kind != "task") continue;
    auto content = store.Content(artifact);
    if (!content) return Fail(content.error());
    TeamTask row;
    row.ID = artifact.ID;
    row.Role = StringMember(*content, "role");
    std::string summary = StringMember(*content, "summary");
    // The title falls back from the contract's summary to the one in the artifact's record, and
    // last to the id, which leaves a row without summaries still labelled.
    row.Title = !summary.empty() ? summary : !artifact.Summary.empty() ? artifact.Summary : artifact.ID;
    row.DependsOn = StringMembers(*content, "depends_on");
    row.WriteScopes = StringMembers(*content, "write");
    // The team's revision, not the artifact's own: a task saved at revision 8 in a team now at 14
    // shows 14.
    row.Revision = st.Revision;
    auto claimIt = st.TaskClaims.find(artifact.ID);
    const team::TaskClaim* claim = claimIt == st.TaskClaims.end() ? nullptr : &claimIt->second;
    // A claim record whose owner is empty counts as no claim. When this is true `claim` is not
    // null, which the completion test below depends on.
    const bool claimed = claim && !claim->OwnerID.empty();
    if (claim) row.OwnerID = claim->OwnerID;
    const bool isReady = ready.contains(artifact.ID);
    row.CanClaim = isReady && !claimed;
    // Stands only for a task that has no run; a run replaces the word below but leaves CanClaim
    // alone. A ready task with a stale run therefore shows "failed" and can still be claimed.
    row.Status = isReady ? "queued" : "waiting";

    if (auto runIt = st.Runs.find(artifact.ID); runIt != st.Runs.end()) {
      const team::Run& run = runIt->second;
      row.Status = TeamRunStatus(run.Status);
      // A run that nobody claimed is shown as owned by the task itself.
      if (!claimed) row.OwnerID = artifact.ID;
      TeamWorker worker;
      worker.ID = artifact.ID;
      worker.TaskID = artifact.ID;
      worker.AgentID = run.AgentID;
      worker.Branch = run.Branch;
      worker.Steps = run.StepsUsed;
      worker.Limit = run.StepLimit;
      worker.DurationMs = run.DurationMS;
      worker.Status = row.Status;
      worker.Summary = row.Status == "failed" ? std::string(kFailedWorkerSummary) : run.Output;
      worker.Checks = run.Checks;
      worker.FilesChanged = run.ChangedFiles;
      if (run.Usage) {
        worker.Input = run.Usage->InputTokens;
        worker.Output = run.Usage->OutputTokens;
      }
      // The QA row copies the worker's summary and checks, so it has to be built before the worker
      // is moved into the list.
      if (row.Role == "qa") {
        worker.QAResult = row.Status;
        p.QA.push_back({run.AgentID, artifact.ID, row.Status, worker.Summary, run.QARepairRounds, worker.Checks});
      }
      p.Workers.push_back(std::move(worker));
      // Tests the stored status, so that a passed run alone qualifies, and needs a claim that is
      // not yet completed.
      row.CanComplete = claimed && claim->Status != "completed" && run.Status == team::kRunPassed;
      p.Roster.push_back({artifact.ID, row.Title, row.Role, "worker", row.Status});
    }
    // Outside the run block on purpose: a claimed task that has not started can be released too.
    row.CanRelease = claimed && row.Status != "running";
    p.Tasks.push_back(std::move(row));
  }

  for (const auto& [gate, kinds] : GateKinds()) {
    TeamApproval a;
    a.Gate = gate;
    auto fp = st.Gates.find(gate);
    a.Expected = fp == st.Gates.end() ? std::string() : fp->second;
    // A gate without a fingerprint is not shown as approved. Otherwise the stage decides:
    // "awaiting_design_approval" makes the design gate ready and leaves the other unapproved gates
    // blocked.
    if (!a.Expected.empty() && st.Approved(gate)) {
      a.Status = "approved";
    } else if (st.Stage == "awaiting_" + gate + "_approval") {
      a.Status = "ready";
    } else {
      a.Status = "blocked";
    }
    a.CanApprove = a.Status == "ready";
    if (gate == "release") {
      // A worktree that cannot be read leaves the list empty; the approval
      // itself then reports why.
      if (auto files = store.ReleaseFiles(st)) a.Files = std::move(*files);
    }
    // Evidence follows the order of the artifacts, not the order of the kinds in the table.
    for (const team::Artifact& artifact : st.Artifacts) {
      if (std::find(kinds.begin(), kinds.end(), artifact.Kind) != kinds.end()) {
        a.Evidence.push_back({artifact.Kind, artifact.ID, artifact.Summary});
      }
    }
    p.Approvals.push_back(std::move(a));
  }

  for (const team::TaskControlEvent& e : st.TaskControlEvents) {
    p.Activity.push_back({"team/task", e.TaskID, e.Revision, e.At, e.Action + std::string(kSeparator) + e.OwnerID});
  }
  for (const team::Artifact& artifact : st.Artifacts) {
    p.Activity.push_back({"team/artifact", artifact.ID, artifact.Revision, SavedAt(store, artifact),
                          artifact.Kind + std::string(kSeparator) + artifact.Summary});
  }
  // Ids compare as text, so "task-10" comes before "task-2". Workers and the roster keep artifact
  // order.
  std::stable_sort(p.Tasks.begin(), p.Tasks.end(), [](const TeamTask& a, const TeamTask& b) { return a.ID < b.ID; });
  // Stability matters on equal revisions: control events were pushed first and stay ahead of
  // artifacts.
  std::stable_sort(p.Activity.begin(), p.Activity.end(),
                   [](const TeamActivity& a, const TeamActivity& b) { return a.Revision < b.Revision; });
  return p;
}

// Call once on a fresh projection: a second call would append the team events again. The node map
// points into `activity`, which must not change meanwhile.
void OverlayTeamActivity(TeamProjection& p, const activity::AgentProjection& activity) {
  std::map<std::string, const activity::AgentNode*> nodes;
  for (const activity::AgentNode& n : activity.Agents) nodes[n.ID] = &n;
  if (!p.Roster.empty()) {
    for (const activity::AgentNode& n : activity.Agents) {
      // There is no break, so the last agent without a parent wins; an older root listed earlier
      // is overwritten.
      if (n.ParentID) continue;
      p.Roster.front().Model = n.Model;
      p.Roster.front().Status = n.Status;
    }
  }
  for (TeamWorker& worker : p.Workers) {
    if (worker.AgentID.empty()) continue;
    auto it = nodes.find(worker.AgentID);
    if (it == nodes.end()) continue;
    const activity::AgentNode& n = *it->second;
    for (TeamMember& m : p.Roster) {
      if (m.ID == worker.TaskID) {
        m.Model = n.Model;
        m.Status = n.Status;
      }
    }
    worker.CanStop = n.CanStop;
    // The live word is copied as it is, without TeamRunStatus. The numbers replace the stored ones
    // even when they are zero, while an empty live summary leaves the stored text.
    worker.Status = n.Status;
    worker.Steps = n.Step;
    worker.Limit = n.Limit;
    worker.DurationMs = n.DurationMs;
    worker.Input = n.Usage.Input;
    worker.Output = n.Usage.Output;
    if (!n.Summary.empty()) worker.Summary = n.Summary;
    for (TeamTask& t : p.Tasks) {
      if (t.ID != worker.TaskID) continue;
      t.Status = n.Status;
      // Live state can only withdraw the right to release, not grant it.
      t.CanRelease = t.CanRelease && !n.CanStop;
    }
  }
  for (const activity::ActivityEvent& e : activity.Events) {
    if (!e.Type.starts_with("team/")) continue;
    // Revision carries the event's sequence number here, which counts something other than team
    // revisions; that is why these rows are appended after the sort and not merged into it.
    p.Activity.push_back({e.Type, "", e.Seq, e.At, activity::ActivityString(e.Data, "summary")});
  }
}

// Keys come out in the order they are assigned, so moving a line changes the encoded text.
json::Ordered ToJson(const TeamProjection& p) {
  json::Ordered o = json::Ordered::object();
  o["version"] = p.Version;
  o["sessionId"] = p.SessionID;
  o["revision"] = p.Revision;
  o["stage"] = p.Stage;
  o["roster"] = List(p.Roster, [](const TeamMember& m) {
    return json::Ordered{{"id", m.ID}, {"name", m.Name}, {"role", m.Role}, {"model", m.Model}, {"status", m.Status}};
  });
  o["tasks"] = List(p.Tasks, [](const TeamTask& t) {
    json::Ordered r = json::Ordered::object();
    r["id"] = t.ID;
    r["title"] = t.Title;
    r["ownerId"] = t.OwnerID;
    r["status"] = t.Status;
    r["role"] = t.Role;
    r["dependsOn"] = Strings(t.DependsOn);
    r["writeScopes"] = Strings(t.WriteScopes);
    r["revision"] = t.Revision;
    r["canClaim"] = t.CanClaim;
    r["canComplete"] = t.CanComplete;
    r["canRelease"] = t.CanRelease;
    return r;
  });
  o["workers"] = List(p.Workers, [](const TeamWorker& w) {
    json::Ordered r = json::Ordered::object();
    r["id"] = w.ID;
    if (!w.AgentID.empty()) r["agentId"] = w.AgentID;
    r["taskId"] = w.TaskID;
    r["status"] = w.Status;
    r["branch"] = w.Branch;
    r["summary"] = w.Summary;
    r["steps"] = w.Steps;
    r["limit"] = w.Limit;
    r["durationMs"] = w.DurationMs;
    r["input"] = w.Input;
    r["output"] = w.Output;
    r["checks"] = Checks(w.Checks);
    r["qaResult"] = w.QAResult;
    r["canStop"] = w.CanStop;
    r["filesChanged"] = Strings(w.FilesChanged);
    return r;
  });
  o["approvals"] = List(p.Approvals, [](const TeamApproval& a) {
    json::Ordered evidence = List(a.Evidence, [](const TeamEvidence& e) {
      return json::Ordered{{"kind", e.Kind}, {"id", e.ID}, {"title", e.Title}};
    });
    json::Ordered o{{"evidence", std::move(evidence)},
                    {"gate", a.Gate},
                    {"status", a.Status},
                    {"expected", a.Expected},
                    {"canApprove", a.CanApprove}};
    // The key is left out when the list is empty, which is the case for every gate but release and
    // for a release whose files could not be listed.
    if (!a.Files.empty()) {
      o["files"] = List(a.Files, [](const team::Store::ReleaseFile& f) {
        return json::Ordered{{"path", f.Path}, {"change", f.Change}};
      });
    }
    return o;
  });
  o["stages"] = List(p.Stages, [](const TeamStage& s) {
    return json::Ordered{{"stage", s.Stage}, {"status", s.Status}};
  });
  o["qa"] = List(p.QA, [](const TeamQA& q) {
    return json::Ordered{{"agentId", q.AgentID},
                         {"taskId", q.TaskID},
                         {"status", q.Status},
                         {"summary", q.Summary},
                         {"repairAttempts", q.RepairAttempts},
                         {"checks", Checks(q.Checks)}};
  });
  o["activity"] = List(p.Activity, [](const TeamActivity& a) {
    json::Ordered r = json::Ordered::object();
    r["type"] = a.Type;
    if (!a.TaskID.empty()) r["taskId"] = a.TaskID;
    r["revision"] = a.Revision;
    if (!a.At.empty()) r["at"] = a.At;
    r["summary"] = a.Summary;
    return r;
  });
  o["blockers"] = Strings(p.Blockers);
  if (p.ReleaseCutShort) o["releaseCutShort"] = true;
  return o;
}

}  // namespace brevon::team_routes
