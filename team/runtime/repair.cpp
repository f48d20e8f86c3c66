// Repair from QA findings: the implementation task that owns a defect runs
// again on top of the failed QA branch, so that the repair worker inherits
// QA's new regression tests and works from its recorded findings.
//
// Every check and the re-arm happen in one hold of the store's lease, so
// they see and change one consistent state; the wave then takes the lease
// again by itself and reads the state afresh.
#include <string>
#include <utility>

#include "team/runtime/qa.h"
#include "team/runtime/runtime.h"
#include "team/snapshot.h"
#include "team/view.h"

namespace brevon::team {

namespace json = platform::json;
using platform::Fail;
using platform::Ok;

namespace {

constexpr int64_t kRepairRounds = 3;
constexpr int64_t kRepairAttempts = 3;
constexpr size_t kQAReportBytes = 4000;

constexpr std::string_view kRepairNeedsApprovedPlan = "repair requires an unchanged approved flexible plan";
constexpr std::string_view kRepairBadTarget = "invalid repair target or worker budget exhausted";
constexpr std::string_view kRepairNeedsFindings =
    "repair requires recorded QA findings and an existing approved implementation task";
constexpr std::string_view kRepairBudget = "QA repair budget reached; review findings before another attempt";
constexpr std::string_view kRepairNeedsFailedCheck = "QA repair requires an actual failed recorded check";
constexpr std::string_view kRepairQAChanged = "QA source changed since findings were recorded";
constexpr std::string_view kRepairQAChangedApp = "QA branch contains application changes; repair cannot reuse it";

// What the repair worker reads before QA's own report.
constexpr std::string_view kRepairInstruction =
    "Repair only defects exposed by QA within this task's existing approved outcomes. Preserve and pass the QA "
    "regression tests; do not weaken existing tests or change requirements. QA report: ";

}  // namespace

platform::Result<tools::Result> Runtime::repairFromQA(const platform::Context& ctx, const std::string& id,
                                                      const std::string& qa_id) const {
  if (!Store) return Fail("the team store is not open");
  auto rearmed = Store->Locked([&](State& state) -> platform::Status {
    auto view = Store->View(&state);
    if (!view) return Fail(view.error());
    if (state.ExecutionMode != kModeFlexible || !view->Errors.empty() || !view->Approved("spec") || !state.Execution) {
      return Fail(std::string(kRepairNeedsApprovedPlan));
    }
    if (id == qa_id || workersUsed() >= kWorkerBudget) return Fail(std::string(kRepairBadTarget));

    std::optional<json::Value> impl_contract;
    std::optional<json::Value> qa_contract;
    for (const Artifact& a : state.Artifacts) {
      if (a.Kind != "task" || (a.ID != id && a.ID != qa_id)) continue;
      auto content = Store->Content(a);
      if (!content) return Fail(content.error());
      (a.ID == id ? impl_contract : qa_contract) = std::move(*content);
    }
    auto impl_it = state.Runs.find(id);
    auto qa_it = state.Runs.find(qa_id);
    if (!impl_contract || !qa_contract || textField(*impl_contract, "role") == "qa" ||
        textField(*qa_contract, "role") != "qa" || impl_it == state.Runs.end() ||
        impl_it->second.Status == kRunRunning || qa_it == state.Runs.end() || qa_it->second.Status != kRunFailed ||
        qa_it->second.StopReason != "qa_findings" || qa_it->second.Commit.empty()) {
      return Fail(std::string(kRepairNeedsFindings));
    }
    Run& impl = impl_it->second;
    Run& qa = qa_it->second;
    if (qa.QARepairRounds >= kRepairRounds || (impl.Status != kRunPassed && impl.Attempts >= kRepairAttempts)) {
      return Fail(std::string(kRepairBudget));
    }
    if (std::ranges::none_of(qa.Checks, [](const Check& c) { return !c.Passed; })) {
      return Fail(std::string(kRepairNeedsFailedCheck));
    }

    auto qa_root = Store->Path(qa.Workspace);
    if (!qa_root) return Fail(qa_root.error());
    auto qa_hash = sourceHash(*qa_root);
    if (!qa_hash) return Fail(qa_hash.error());
    if (*qa_hash != qa.ReviewedSourceHash) return Fail(std::string(kRepairQAChanged));
    auto integration = Store->Path(state.Execution->Path);
    if (!integration) return Fail(integration.error());
    auto before = recoverySourceFiles(*integration);
    if (!before) return Fail(before.error());
    auto after = recoverySourceFiles(*qa_root);
    if (!after) return Fail(after.error());
    if (!qaSourceChanges(*before, *after)) return Fail(std::string(kRepairQAChangedApp));

    Run next = impl;
    // A task that had passed starts counting afresh; one that had not keeps
    // its attempts, so its third failure ends the repairs.
    if (impl.Status == kRunPassed) next.Attempts = 0;
    next.Status = std::string(kRunFailed);
    next.StopReason = "qa_repair";
    next.RepairFrom = qa_id;
    next.Commit = qa.Commit;
    next.Workspace = qa.Workspace;
    next.Branch = qa.Branch;
    next.Merged = false;
    next.Checks = qa.Checks;
    next.Output = std::string(kRepairInstruction) + truncate(qa.Output, kQAReportBytes);
    qa.QARepairRounds += 1;
    impl = std::move(next);
    state.Approvals.erase("release");
    state.Execution->VerifiedFiles.reset();
    return Store->Persist(state);
  });
  if (!rearmed) return Fail(rearmed.error());
  return runFlexibleWave(ctx, {id});
}

}  // namespace brevon::team
