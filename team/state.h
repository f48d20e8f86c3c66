// The records of a project's team state (.halvex/team/state.json) and their
// JSON form. The file is read back by other processes of the program and
// approvals store digests of what it names, so the written form is fixed:
// record keys in field order, map keys sorted, empty optional keys left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/llm/usage.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::team {

// Every plain digest of the team mode: SHA-256 as 64 lower-case hex digits.
std::string hash(std::string_view data);
// The lines sorted and joined by line breaks (none after the last), the form
// that gate fingerprints hash and folder listings show.
std::string SortedLines(std::vector<std::string> lines);

struct Artifact {
  std::string Kind;
  std::string ID;
  std::string Path;  // team-folder relative: artifacts/<kind>-<id>-<revision>.json
  std::string Hash;
  std::string Summary;
  int64_t Revision = 0;
  // Made by research (a fetched page's evidence, a research job's review):
  // a note of what was read, outside the contracts' limits and gates.
  bool Research = false;
};

// The id shape of a research job's review, "research-<digits>-<digits>",
// which only research may use.
bool ResearchReviewID(std::string_view id);

struct Check {
  bool Final = false;
  std::string Log;
  std::string Command;
  bool Passed = false;
  std::string Output;
};

struct RecoveryPlan {
  std::string Action;
  std::string Summary;
  std::vector<std::string> NextSteps;
};

struct RunUsage {
  int64_t InputTokens = 0;
  int64_t CachedInputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t Calls = 0;

  // One model call. Web searches are not token usage and are not counted.
  void Add(const llm::Usage& u);
};

struct Recovery {
  RecoveryPlan Plan;
  std::string SourceHash;
  std::vector<Check> Checks;
  RunUsage Usage;
  std::string Archive;
  std::vector<std::string> ChangedFiles;
};

struct WorkerAction {
  std::string Tool;
  std::string Target;
  std::string Output;
  bool Failed = false;
};

// Run statuses.
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunChecking = "checking";
inline constexpr std::string_view kRunPassed = "passed";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunPaused = "paused";
inline constexpr std::string_view kRunInterrupted = "interrupted";
inline constexpr std::string_view kRunStale = "stale";

// What a run left "running" or "checking" says once nothing drives it.
inline constexpr std::string_view kInterruptedOutput =
    "Previous execution was interrupted; inspect changes before retrying.";

struct Run {
  std::vector<std::string> ChangedFiles;
  std::string AgentID;
  std::string QuotaWindow;
  std::string QuotaReset;
  std::vector<std::string> QATestFiles;
  int64_t QARepairRounds = 0;
  std::string ReviewedSourceHash;
  std::string RepairFrom;
  std::vector<team::Recovery> RecoveryTrail;
  std::optional<team::Recovery> Recovery;
  std::vector<WorkerAction> RecentActions;
  std::string StopReason;
  int64_t StepsUsed = 0;
  int64_t StepLimit = 0;
  std::optional<RunUsage> Usage;
  int64_t DurationMS = 0;
  std::string Branch;
  std::string Workspace;
  std::string Commit;
  bool Merged = false;
  std::string ID;
  std::string Archive;
  std::string Status;
  int64_t Attempts = 0;
  std::string Output;
  std::vector<Check> Checks;
  std::optional<Check> Bootstrap;
};

// The text shown for a run anywhere outside the worker's own report: only a
// passed run's output is the worker's word; everything else is a fixed
// sentence, so failure texts never leak half-finished tool output.
std::string PublicRunOutput(const Run& run);

struct TaskClaim {
  std::string OwnerID;
  std::string Status;
  std::string UpdatedAt;
};

struct TaskControlEvent {
  std::string TaskID;
  std::string OwnerID;
  std::string Action;
  int64_t Revision = 0;
  std::string At;
};

struct ExecutionWorkspace {
  // The integration worktree's files when independent QA last passed.
  // Absent: not verified. Present and empty: QA passed over a worktree
  // without source files, which may still be released.
  std::optional<std::map<std::string, std::string>> VerifiedFiles;
  std::string Path;
  std::string Branch;
  std::string BaseCommit;
  std::map<std::string, std::string> BaseFiles;
  std::string Commit;
  std::string AppliedCommit;
  // The shared git configuration as the runner sealed it, and the seal: a
  // signature with the installation's key (Store::sealGitConfig). Records
  // written before the configuration was kept hold a plain digest and no
  // configuration, which the runner replaces.
  std::string ConfigSeal;
  std::string SealedConfig;
  // The spec approval (its fingerprint) the execution works for: a new
  // approval of another plan starts a fresh execution. Empty in records
  // written before it was kept.
  std::string SpecApproval;
};

inline constexpr std::string_view kModeFlexible = "flexible";
inline constexpr std::string_view kModeScoped = "scoped";

struct State {
  std::map<std::string, TaskClaim> TaskClaims;
  std::vector<TaskControlEvent> TaskControlEvents;
  std::map<std::string, std::string> Files;
  std::string ExecutionMode;
  std::optional<ExecutionWorkspace> Execution;
  int64_t SchemaVersion = 0;
  int64_t Revision = 0;
  std::vector<Artifact> Artifacts;
  std::map<std::string, std::string> Approvals;
  std::map<std::string, Run> Runs;
  std::map<std::string, std::string> References;
  // Top-level keys of state.json this version does not know (a later
  // version's), kept as read and written back after the known ones.
  std::map<std::string, platform::json::Value> Unknown;
};

// The state of a project that has no state.json yet.
State FreshState();

// Records as JSON objects, keys in field order.
platform::json::Ordered ToJson(const Artifact& a);
platform::json::Ordered ToJson(const Check& c);
platform::json::Ordered ToJson(const Run& r);
platform::json::Ordered ToJson(const State& s);
// A check as the prompt packets carry it: the keys of ToJson, sorted.
platform::json::Value CheckValue(const Check& c);

// The bytes of state.json: two-space indentation and a final newline.
std::string EncodeState(const State& s);
// A run archive: two-space indentation, no final newline.
std::string EncodeRun(const Run& r);

// Reading state.json: unknown top-level keys kept in State::Unknown, unknown
// keys of records ignored, a wrong JSON type is an error. The schema check
// comes after (Load).
struct DecodedState {
  State state;
  // Which of the keys the schema check needs were present and not null.
  bool has_artifacts = false;
  bool has_approvals = false;
  bool has_runs = false;
  bool has_references = false;
  bool has_files = false;
};
platform::Result<DecodedState> DecodeState(std::string_view text);
platform::Result<Run> DecodeRun(const platform::json::Value& v);

}  // namespace brevon::team
