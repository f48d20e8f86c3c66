// The team snapshot the interface follows: stage, tasks, roster and gates,
// sent only when something the snapshot shows has changed.
#include <set>
#include <utility>

#include "team/runtime/runtime.h"
#include "team/view.h"

namespace brevon::team {

namespace json = platform::json;

namespace {

// The word a task shows for its run: as a worker's end, except that a run
// still under way shows as running.
std::string TaskWord(const std::string& run_status) {
  if (run_status == kRunRunning || run_status == kRunChecking) return "running";
  return teamStatusForActivity(run_status);
}

std::string GateWord(const team::TeamView& st, const std::string& gate) {
  if (st.Approved(gate)) return "approved";
  if (st.Stage == "awaiting_" + gate + "_approval") return "ready";
  return "blocked";
}

// What decides whether a snapshot is new: the revision, the stage, the runs
// as stored and the approvals. Usage counts inside a run count as a change.
std::string Signature(const team::TeamView& st) {
  json::Ordered sig = json::Ordered::object();
  sig["Revision"] = st.Revision;
  sig["Stage"] = st.Stage;
  json::Ordered runs = json::Ordered::object();
  for (const auto& [task, run] : st.Runs) runs[task] = ToJson(run);
  sig["Runs"] = std::move(runs);
  json::Ordered approvals = json::Ordered::object();
  for (const auto& [gate, fp] : st.Approvals) approvals[gate] = fp;
  sig["Approvals"] = std::move(approvals);
  return hash(json::Encode(sig));
}

}  // namespace

void Runtime::emit(const std::string& type, const json::Value& data) const {
  if (OnActivity) OnActivity(type, "", "", data);
}

void Runtime::publishTeamState() const {
  if (!OnActivity || !Store) return;
  auto st = Store->View();
  if (!st) return;
  const std::string signature = Signature(*st);
  {
    std::scoped_lock lock(activity_state_mu_);
    if (signature == activity_signature_) return;
    activity_signature_ = signature;
  }

  emit("team/stage", json::Value{{"stage", st->Stage}, {"status", "current"}, {"summary", st->Stage}});

  json::Value members = json::Value::array();
  members.push_back(json::Value{{"id", "coordinator"}, {"role", "coordinator"}, {"name", "Coordinator"}});
  const std::set<std::string> ready(st->Ready.begin(), st->Ready.end());
  for (const Artifact& a : st->Artifacts) {
    if (a.Kind != "task") continue;
    auto content = Store->Content(a);
    if (!content) continue;
    std::string owner;
    if (auto claim = st->TaskClaims.find(a.ID); claim != st->TaskClaims.end()) owner = claim->second.OwnerID;
    std::string word;
    if (auto it = st->Runs.find(a.ID); it != st->Runs.end()) {
      const Run& run = it->second;
      word = TaskWord(run.Status);
      if (owner.empty()) owner = run.AgentID;
      emit("team/worker",
           json::Value{{"agentId", run.AgentID}, {"taskId", a.ID}, {"branch", run.Branch}, {"status", word}});
      if (textField(*content, "role") == "qa") {
        const std::string summary = word == "failed" ? "This QA task needs review. Inspect its checks." : run.Output;
        emit("team/qa",
             json::Value{{"agentId", run.AgentID}, {"taskId", a.ID}, {"status", word}, {"summary", summary}});
      }
    } else {
      word = ready.contains(a.ID) ? "queued" : "waiting";
    }
    emit("team/task", json::Value{{"taskId", a.ID},
                                  {"title", a.Summary},
                                  {"ownerId", owner},
                                  {"status", word},
                                  {"dependsOn", textsField(*content, "depends_on")},
                                  {"writeScopes", textsField(*content, "write")},
                                  {"revision", st->Revision}});
    members.push_back(
        json::Value{{"id", a.ID}, {"role", textField(*content, "role")}, {"name", a.Summary}, {"status", word}});
  }
  emit("team/roster", json::Value{{"members", std::move(members)}});
  for (const char* gate : {"design", "spec", "release"}) {
    emit("team/approval", json::Value{{"gate", gate}, {"status", GateWord(*st, gate)}});
  }
}

}  // namespace brevon::team
