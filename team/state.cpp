/*
 * Converts a project's team state to JSON text and back, with small helpers beside it for digests,
 * sorted lines, usage totals and the text shown for a run. Encoding descends from EncodeState
 * through the ToJson overloads, which add keys in a fixed order. Decoding descends from
 * DecodeState through the Read functions, which fill default-built records and stop at the first
 * error, so no half-read state reaches the caller. The two directions share nothing but the key
 * names, written out on both sides, so a key changed on one side must change on the other. Judging
 * the schema version and the required keys is left to the caller, which gets presence flags for
 * that.
 */
#include "team/state.h"

#include <algorithm>

#include "platform/crypto.h"
#include "platform/fs/path.h"
#include "platform/json/fields.h"

namespace brevon::team {

namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Result;

std::string hash(std::string_view data) { return platform::crypto::Sha256Hex(data); }

// The vector is taken by value, so sorting leaves the caller's order alone. Duplicates are kept.
std::string SortedLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The break goes before each line except the first: {"b", "a"} gives "a\nb". An empty vector
    // gives "", the same text as a vector with one empty line.
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Adds to running totals, so it must be called once per model call: a second Add for the same call
// would double its tokens and raise Calls again.
void RunUsage::Add(const llm::Usage& u) {
  InputTokens += u.BilledInputTokens();
  CachedInputTokens += u.CacheReadTokens;
  OutputTokens += u.OutputTokens;
  ReasoningTokens += u.ReasoningTokens;
  Calls += 1;
}

// Picks the text from the status alone; the run's own output gets out in the passed case and in no
// other.
std::string PublicRunOutput(const Run& run) {
  const std::string& s = run.Status;
  if (s == kRunPassed) return run.Output;
  if (s == kRunPaused) return "This worker is paused. Review its saved state before continuing.";
  if (s == kRunRunning || s == kRunChecking) return "This worker is running.";
  // "stopped" has no constant among the run statuses in the header, so a search for those names
  // does not find this use.
  if (s == "stopped" || s == kRunInterrupted) {
    return "This worker stopped. Inspect saved tool output and checks before continuing.";
  }
  // Reached by "failed", "stale", an empty status and any status not tested above, so a newly
  // added status gets this failure text until it has a branch of its own.
  return "Brevon AI could not complete this worker. Inspect recorded tool output and verification checks.";
}

// Revision keeps its default of 0 and all collections start empty. Schema version 1 is the one
// Store::Load accepts, so the state can be read again once it is saved.
State FreshState() {
  State s;
  s.SchemaVersion = 1;
  // The mode has to be set here: Load takes an empty mode for a record from before the flexible
  // mode and turns it into "scoped".
  s.ExecutionMode = std::string(kModeFlexible);
  return s;
}

// ---- encoding ----

namespace {

using O = json::Ordered;

// Starting from an explicit array makes an empty vector come out as [] and not as null.
O Strings(const std::vector<std::string>& v) {
  O a = O::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// As with Strings, an empty map comes out as {}. Load depends on this for approvals and
// references, because it treats a null there as missing.
O StringMap(const std::map<std::string, std::string>& m) {
  O o = O::object();
  for (const auto& [k, v] : m) o[k] = v;  // std::map iterates in byte order
  return o;
}

// The "omitted when empty" keys.
void PutStr(O& o, const char* key, const std::string& v) {
  // Leaving the key out loses nothing: the reader leaves the field at its default, which is the
  // same empty string.
  if (!v.empty()) o[key] = v;
}
// Only zero is left out, and zero is also the field's default on reading. Negative numbers are
// written.
void PutInt(O& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
void PutBool(O& o, const char* key, bool v) {
  if (v) o[key] = true;
}
void PutStrings(O& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = Strings(v);
}

// All five counters are written even when zero; whether usage appears at all is decided by the
// caller.
O ToJson(const RunUsage& u) {
  O o = O::object();
  o["input_tokens"] = u.InputTokens;
  o["cached_input_tokens"] = u.CachedInputTokens;
  o["output_tokens"] = u.OutputTokens;
  o["reasoning_tokens"] = u.ReasoningTokens;
  o["calls"] = u.Calls;
  return o;
}

O Checks(const std::vector<Check>& v) {
  O a = O::array();
  // ToJson for a Check is found through the argument's namespace: the overloads in this unnamed
  // namespace hide the ones declared in the header from ordinary lookup.
  for (const auto& c : v) a.push_back(ToJson(c));
  return a;
}

// Apart from changed_files, every key is written even when empty, so a recovery without checks
// still has "checks": [].
O ToJson(const Recovery& r) {
  O o = O::object();
  O plan = O::object();
  plan["action"] = r.Plan.Action;
  plan["summary"] = r.Plan.Summary;
  plan["next_steps"] = Strings(r.Plan.NextSteps);
  o["plan"] = std::move(plan);
  o["source_hash"] = r.SourceHash;
  o["checks"] = Checks(r.Checks);
  o["usage"] = ToJson(r.Usage);
  o["archive"] = r.Archive;
  PutStrings(o, "changed_files", r.ChangedFiles);
  return o;
}

O ToJson(const WorkerAction& a) {
  O o = O::object();
  o["tool"] = a.Tool;
  o["target"] = a.Target;
  o["output"] = a.Output;
  o["failed"] = a.Failed;
  return o;
}

O ToJson(const ExecutionWorkspace& e) {
  O o = O::object();
  // Tests the optional and not the map. An engaged but empty map is written as {} and is read back
  // as engaged, which keeps "verified without files" apart from "not verified".
  if (e.VerifiedFiles) o["verified_files"] = StringMap(*e.VerifiedFiles);
  o["path"] = e.Path;
  o["branch"] = e.Branch;
  o["base_commit"] = e.BaseCommit;
  o["base_files"] = StringMap(e.BaseFiles);
  PutStr(o, "commit", e.Commit);
  PutStr(o, "applied_commit", e.AppliedCommit);
  PutStr(o, "config_seal", e.ConfigSeal);
  PutStr(o, "sealed_config", e.SealedConfig);
  PutStr(o, "spec_approval", e.SpecApproval);
  return o;
}

}  // namespace

O ToJson(const Artifact& a) {
  O o = O::object();
  o["kind"] = a.Kind;
  o["id"] = a.ID;
  o["path"] = a.Path;
  o["hash"] = a.Hash;
  o["summary"] = a.Summary;
  o["revision"] = a.Revision;
  // A false flag is not written, so on the next read ReadArtifact settles it from the kind and id.
  if (a.Research) o["research"] = true;
  return o;
}

O ToJson(const Check& c) {
  O o = O::object();
  PutBool(o, "final", c.Final);
  PutStr(o, "log", c.Log);
  o["command"] = c.Command;
  o["passed"] = c.Passed;
  o["output"] = c.Output;
  return o;
}

json::Value CheckValue(const Check& c) { return json::Value(ToJson(c)); }

// The order of these statements is the order of keys in the file and follows the fields of Run. A
// new field needs its line at the matching place here and an entry in ReadRun, or it is lost on
// the next load and save.
O ToJson(const Run& r) {
  O o = O::object();
  PutStrings(o, "changed_files", r.ChangedFiles);
  PutStr(o, "agent_id", r.AgentID);
  PutStr(o, "quota_window", r.QuotaWindow);
  PutStr(o, "quota_reset", r.QuotaReset);
  PutStrings(o, "qa_test_files", r.QATestFiles);
  PutInt(o, "qa_repair_rounds", r.QARepairRounds);
  PutStr(o, "reviewed_source_hash", r.ReviewedSourceHash);
  PutStr(o, "repair_from", r.RepairFrom);
  // An empty trail is left out; the reader then leaves the vector empty, so the round trip gives
  // the same run.
  if (!r.RecoveryTrail.empty()) {
    O a = O::array();
    for (const auto& x : r.RecoveryTrail) a.push_back(ToJson(x));
    o["recovery_trail"] = std::move(a);
  }
  if (r.Recovery) o["recovery"] = ToJson(*r.Recovery);
  if (!r.RecentActions.empty()) {
    O a = O::array();
    for (const auto& x : r.RecentActions) a.push_back(ToJson(x));
    o["recent_actions"] = std::move(a);
  }
  PutStr(o, "stop_reason", r.StopReason);
  PutInt(o, "steps_used", r.StepsUsed);
  PutInt(o, "step_limit", r.StepLimit);
  // Depends on the optional being engaged, not on the numbers: a usage of all zeros is still
  // written and stays distinct from no usage.
  if (r.Usage) o["usage"] = ToJson(*r.Usage);
  PutInt(o, "duration_ms", r.DurationMS);
  PutStr(o, "branch", r.Branch);
  PutStr(o, "workspace", r.Workspace);
  PutStr(o, "commit", r.Commit);
  PutBool(o, "merged", r.Merged);
  PutStr(o, "id", r.ID);
  PutStr(o, "archive", r.Archive);
  // From here to checks the keys are written even when empty or zero, unlike the optional ones
  // above.
  o["status"] = r.Status;
  o["attempts"] = r.Attempts;
  o["output"] = r.Output;
  o["checks"] = Checks(r.Checks);
  if (r.Bootstrap) o["bootstrap"] = ToJson(*r.Bootstrap);
  return o;
}

// Artifacts, approvals, runs and references are written even when empty, because Load refuses a
// state in which one of them is missing. Task claims, control events and the execution appear only
// when there is something to write.
O ToJson(const State& s) {
  O o = O::object();
  if (!s.TaskClaims.empty()) {
    O m = O::object();
    for (const auto& [id, c] : s.TaskClaims) {
      O x = O::object();
      x["owner_id"] = c.OwnerID;
      x["status"] = c.Status;
      x["updated_at"] = c.UpdatedAt;
      m[id] = std::move(x);
    }
    o["task_claims"] = std::move(m);
  }
  if (!s.TaskControlEvents.empty()) {
    O a = O::array();
    for (const auto& e : s.TaskControlEvents) {
      O x = O::object();
      x["task_id"] = e.TaskID;
      x["owner_id"] = e.OwnerID;
      x["action"] = e.Action;
      x["revision"] = e.Revision;
      x["at"] = e.At;
      a.push_back(std::move(x));
    }
    o["task_control_events"] = std::move(a);
  }
  o["files"] = StringMap(s.Files);
  o["execution_mode"] = s.ExecutionMode;
  if (s.Execution) o["execution"] = ToJson(*s.Execution);
  o["schema_version"] = s.SchemaVersion;
  o["revision"] = s.Revision;
  O arts = O::array();
  for (const auto& a : s.Artifacts) arts.push_back(ToJson(a));
  o["artifacts"] = std::move(arts);
  o["approvals"] = StringMap(s.Approvals);
  O runs = O::object();
  for (const auto& [id, r] : s.Runs) runs[id] = ToJson(r);
  o["runs"] = std::move(runs);
  o["references"] = StringMap(s.References);
  // Keys kept from reading go last, after all known ones. The contains test lets a known key
  // already written win over an unknown one of the same name.
  for (const auto& [key, value] : s.Unknown) {
    // The kept value is of the plain JSON type, and it is carried over to the ordered type by way
    // of its text.
    if (!o.contains(key)) o[key] = O::parse(json::Encode(value));
  }
  return o;
}

bool ResearchReviewID(std::string_view id) {
  if (!id.starts_with("research-")) return false;
  // 9 is the length of "research-"; what remains must be two runs of digits around one dash.
  id.remove_prefix(9);
  const size_t dash = id.find('-');
  auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // For "research-12-3" the rest is "12-3" with the dash at 2, so "12" and "3" both pass.
  // "research-1-2-3" is split at its first dash, and "2-3" fails the digit test. "research--3"
  // fails on its empty first part.
  return dash != std::string_view::npos && digits(id.substr(0, dash)) && digits(id.substr(dash + 1));
}

std::string EncodeState(const State& s) { return json::EncodeIndent(ToJson(s)) + "\n"; }

std::string EncodeRun(const Run& r) { return json::EncodeIndent(ToJson(r)); }

// ---- decoding ----

namespace {

using V = json::Value;

// The state file sits in the project and may arrive with it: a worktree it
// names is only ever one of the team's own, below "execution/", so that no
// git command of the runner works in the user's repository around it.
bool ExecutionFolderPath(std::string_view p) {
  // The prefix alone would let "execution/../x" through. Comparing with the cleaned form refuses
  // spellings that cleaning would change, and the local check refuses paths that leave the folder
  // they are relative to. An empty path fails on the prefix.
  return p.starts_with("execution/") && platform::path::IsLocalRel(p) && platform::path::Clean(p) == p;
}

// The value under `key` when present and not null.
const V* Present(const V& obj, std::string_view key) {
  // Treating null like a missing key lets the callers handle both with one test. The pointer leads
  // into obj and is valid only as long as obj lives unchanged.
  const V* v = json::Find(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// A missing or null key succeeds and leaves out untouched; a value of another type is an error.
// Each element is read into a fresh default item, so nothing carries over from the one before.
// When an element fails, out keeps the items read so far, and the callers here pass the error up
// instead of using them.
template <class T, class Read>
platform::Status ReadList(const V& obj, std::string_view record, std::string_view key, std::string_view type,
                          std::vector<T>& out, Read read) {
  const V* v = Present(obj, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(json::FieldTypeError(*v, record, key, type));
  out.clear();
  for (const V& e : *v) {
    T item{};
    if (platform::Status s = read(e, item); !s) return s;
    out.push_back(std::move(item));
  }
  return Ok();
}

// The map counterpart of ReadList, with the same handling of missing, null and wrongly typed
// values. An entry whose value is null is still added if its reader accepts null.
template <class T, class Read>
platform::Status ReadMap(const V& obj, std::string_view record, std::string_view key, std::string_view type,
                         std::map<std::string, T>& out, Read read) {
  const V* v = Present(obj, key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(json::FieldTypeError(*v, record, key, type));
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    T item{};
    if (platform::Status s = read(it.value(), item); !s) return s;
    out.emplace(it.key(), std::move(item));
  }
  return Ok();
}

platform::Status ReadText(const V& v, std::string& out) {
  // Null leaves out as it was. Called through ReadMap, where the item is new, {"a": null}
  // therefore gives the entry "a" with an empty string.
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(json::ValueTypeError(v, "string"));
  out = v.get<std::string>();
  return Ok();
}

platform::Status ReadTextMap(const V& obj, std::string_view record, std::string_view key,
                             std::map<std::string, std::string>& out) {
  return ReadMap(obj, record, key, "map[string]string", out, ReadText);
}

// Pairs each key with the address of the field it fills. The keys are those ToJson writes for a
// Check, and they must stay in step.
platform::Status ReadCheck(const V& v, Check& c) {
  return json::ReadObject(
      v, "zedavuvoro.Check",
      {{"final", &c.Final}, {"log", &c.Log}, {"command", &c.Command}, {"passed", &c.Passed}, {"output", &c.Output}});
}

platform::Status ReadUsage(const V& v, RunUsage& u) {
  return json::ReadObject(v, "zedavuvoro.RunUsage",
                          {{"input_tokens", &u.InputTokens},
                           {"cached_input_tokens", &u.CachedInputTokens},
                           {"output_tokens", &u.OutputTokens},
                           {"reasoning_tokens", &u.ReasoningTokens},
                           {"calls", &u.Calls}});
}

platform::Status ReadRecovery(const V& v, Recovery& r) {
  // A null is accepted and leaves r at its defaults, so a null element of recovery_trail becomes
  // an empty Recovery in the list and is not skipped.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "zedavuvoro.Recovery"));
  if (const V* plan = Present(v, "plan")) {
    if (platform::Status s = json::ReadObject(
            *plan, "zedavuvoro.RecoveryPlan",
            {{"action", &r.Plan.Action}, {"summary", &r.Plan.Summary}, {"next_steps", &r.Plan.NextSteps}});
        !s) {
      return s;
    }
  }
  if (platform::Status s = json::ReadFields(
          v, "Recovery", {{"source_hash", &r.SourceHash}, {"archive", &r.Archive}, {"changed_files", &r.ChangedFiles}});
      !s) {
    return s;
  }
  if (platform::Status s = ReadList(v, "Recovery", "checks", "[]zedavuvoro.Check", r.Checks, ReadCheck); !s) return s;
  // Without a usage key the counters stay at zero, since Usage is a plain member here and not an
  // optional as in Run.
  if (const V* u = Present(v, "usage")) return ReadUsage(*u, r.Usage);
  return Ok();
}

platform::Status ReadAction(const V& v, WorkerAction& a) {
  return json::ReadObject(v, "zedavuvoro.WorkerAction",
                          {{"tool", &a.Tool}, {"target", &a.Target}, {"output", &a.Output}, {"failed", &a.Failed}});
}

platform::Status ReadRun(const V& v, Run& r) {
  // Null succeeds and leaves the run at its defaults. DecodeState filters null runs out before
  // calling, so this matters to DecodeRun.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "zedavuvoro.Run"));
  if (platform::Status s = json::ReadFields(v, "Run",
                                            {{"changed_files", &r.ChangedFiles},
                                             {"agent_id", &r.AgentID},
                                             {"quota_window", &r.QuotaWindow},
                                             {"quota_reset", &r.QuotaReset},
                                             {"qa_test_files", &r.QATestFiles},
                                             {"qa_repair_rounds", &r.QARepairRounds},
                                             {"reviewed_source_hash", &r.ReviewedSourceHash},
                                             {"repair_from", &r.RepairFrom},
                                             {"stop_reason", &r.StopReason},
                                             {"steps_used", &r.StepsUsed},
                                             {"step_limit", &r.StepLimit},
                                             {"duration_ms", &r.DurationMS},
                                             {"branch", &r.Branch},
                                             {"workspace", &r.Workspace},
                                             {"commit", &r.Commit},
                                             {"merged", &r.Merged},
                                             {"id", &r.ID},
                                             {"archive", &r.Archive},
                                             {"status", &r.Status},
                                             {"attempts", &r.Attempts},
                                             {"output", &r.Output}});
      !s) {
    return s;
  }
  // Must come after ReadFields, which fills Workspace. Empty is allowed, as ToJson leaves the key
  // out for a run without a worktree. "execution/r1" passes, while "/tmp/r1" makes the whole read
  // fail.
  if (!r.Workspace.empty() && !ExecutionFolderPath(r.Workspace)) {
    return Fail("team state names a run worktree outside its execution folder");
  }
  if (platform::Status s = ReadList(v, "Run", "recovery_trail", "[]zedavuvoro.Recovery", r.RecoveryTrail, ReadRecovery);
      !s) {
    return s;
  }
  if (const V* x = Present(v, "recovery")) {
    // The optional is engaged before reading because ReadRecovery fills an existing object. An
    // empty object in the file thus gives a present Recovery with default fields.
    r.Recovery.emplace();
    if (platform::Status s = ReadRecovery(*x, *r.Recovery); !s) return s;
  }
  if (platform::Status s =
          ReadList(v, "Run", "recent_actions", "[]zedavuvoro.WorkerAction", r.RecentActions, ReadAction);
      !s) {
    return s;
  }
  if (const V* x = Present(v, "usage")) {
    r.Usage.emplace();
    if (platform::Status s = ReadUsage(*x, *r.Usage); !s) return s;
  }
  if (platform::Status s = ReadList(v, "Run", "checks", "[]zedavuvoro.Check", r.Checks, ReadCheck); !s) return s;
  if (const V* x = Present(v, "bootstrap")) {
    r.Bootstrap.emplace();
    if (platform::Status s = ReadCheck(*x, *r.Bootstrap); !s) return s;
  }
  return Ok();
}

platform::Status ReadArtifact(const V& v, Artifact& a) {
  // Optional, to tell a missing key from a stored false. A stored value wins; without one, kind
  // "review" with id "research-12-3" counts as research, and the same kind with id "r1" does not.
  std::optional<bool> research;
  if (auto st = json::ReadObject(v, "zedavuvoro.Artifact",
                                 {{"kind", &a.Kind},
                                  {"id", &a.ID},
                                  {"path", &a.Path},
                                  {"hash", &a.Hash},
                                  {"summary", &a.Summary},
                                  {"revision", &a.Revision},
                                  {"research", &research}});
      !st) {
    return st;
  }
  // Records saved before research marked its own were told by kind and id;
  // saving such an id is refused to everyone else, so the shape still
  // names research for them.
  a.Research = research.value_or(a.Kind == "evidence" || (a.Kind == "review" && ResearchReviewID(a.ID)));
  return platform::Ok();
}

platform::Status ReadClaim(const V& v, TaskClaim& c) {
  return json::ReadObject(v, "zedavuvoro.TaskClaim",
                          {{"owner_id", &c.OwnerID}, {"status", &c.Status}, {"updated_at", &c.UpdatedAt}});
}

platform::Status ReadControlEvent(const V& v, TaskControlEvent& e) {
  return json::ReadObject(v, "zedavuvoro.TaskControlEvent",
                          {{"task_id", &e.TaskID},
                           {"owner_id", &e.OwnerID},
                           {"action", &e.Action},
                           {"revision", &e.Revision},
                           {"at", &e.At}});
}

platform::Status ReadExecution(const V& v, ExecutionWorkspace& e) {
  // Unlike ReadRun and ReadRecovery this refuses null, but DecodeState calls it only for a value
  // that is present and not null.
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "zedavuvoro.ExecutionWorkspace"));
  // Presence is tested before emplace because ReadTextMap treats a missing key as success.
  // Engaging the optional regardless would turn "not verified" into "verified without files".
  if (Present(v, "verified_files")) {
    e.VerifiedFiles.emplace();
    if (platform::Status s = ReadTextMap(v, "ExecutionWorkspace", "verified_files", *e.VerifiedFiles); !s) return s;
  }
  if (platform::Status s = ReadTextMap(v, "ExecutionWorkspace", "base_files", e.BaseFiles); !s) return s;
  if (platform::Status s = json::ReadFields(v, "ExecutionWorkspace",
                                            {{"path", &e.Path},
                                             {"branch", &e.Branch},
                                             {"base_commit", &e.BaseCommit},
                                             {"commit", &e.Commit},
                                             {"applied_commit", &e.AppliedCommit},
                                             {"config_seal", &e.ConfigSeal},
                                             {"sealed_config", &e.SealedConfig},
                                             {"spec_approval", &e.SpecApproval}});
      !s) {
    return s;
  }
  // Stricter than the check in ReadRun: an empty path is refused too, so an execution record
  // without a path makes the whole state unreadable.
  if (!ExecutionFolderPath(e.Path)) return Fail("team state names a build worktree outside its execution folder");
  return Ok();
}

}  // namespace

// Passing JSON null gives a default Run and no error, so a caller that needs a real run has to
// look at its fields.
Result<Run> DecodeRun(const V& v) {
  Run r;
  if (platform::Status s = ReadRun(v, r); !s) return Fail(s.error());
  return r;
}

// Checks types and worktree paths but not the schema version: a state with another version, or
// without runs, decodes successfully and is turned down later by Load.
Result<DecodedState> DecodeState(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const V& v = *parsed;
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "zedavuvoro.State"));
  DecodedState out;
  // An alias into out, so everything read below is already in place when out is returned.
  State& s = out.state;
  if (platform::Status st =
          ReadMap(v, "State", "task_claims", "map[string]zedavuvoro.TaskClaim", s.TaskClaims, ReadClaim);
      !st) {
    return Fail(st.error());
  }
  if (platform::Status st = ReadList(v, "State", "task_control_events", "[]zedavuvoro.TaskControlEvent",
                                     s.TaskControlEvents, ReadControlEvent);
      !st) {
    return Fail(st.error());
  }
  if (platform::Status st = ReadTextMap(v, "State", "files", s.Files); !st) return Fail(st.error());
  if (const V* x = Present(v, "execution")) {
    s.Execution.emplace();
    if (platform::Status st = ReadExecution(*x, *s.Execution); !st) return Fail(st.error());
  }
  if (platform::Status st = json::ReadFields(
          v, "State",
          {{"execution_mode", &s.ExecutionMode}, {"schema_version", &s.SchemaVersion}, {"revision", &s.Revision}});
      !st) {
    return Fail(st.error());
  }
  if (platform::Status st = ReadList(v, "State", "artifacts", "[]zedavuvoro.Artifact", s.Artifacts, ReadArtifact);
      !st) {
    return Fail(st.error());
  }
  if (platform::Status st = ReadTextMap(v, "State", "approvals", s.Approvals); !st) return Fail(st.error());
  // Read by hand and not through ReadMap, which would add an empty Run under the id of a null
  // entry.
  if (const V* runs = Present(v, "runs")) {
    if (!runs->is_object()) return Fail(json::FieldTypeError(*runs, "State", "runs", "map[string]zedavuvoro.Run"));
    for (auto it = runs->begin(); it != runs->end(); ++it) {
      if (it.value().is_null()) continue;  // a null run is no run
      Run r;
      if (platform::Status st = ReadRun(it.value(), r); !st) return Fail(st.error());
      s.Runs.emplace(it.key(), std::move(r));
    }
  }
  if (platform::Status st = ReadTextMap(v, "State", "references", s.References); !st) return Fail(st.error());
  // After reading, a missing "runs" and "runs": {} both leave an empty map. These flags keep the
  // difference, which Load needs to refuse a state that lacks a required key.
  out.has_artifacts = Present(v, "artifacts") != nullptr;
  out.has_approvals = Present(v, "approvals") != nullptr;
  out.has_runs = Present(v, "runs") != nullptr;
  out.has_references = Present(v, "references") != nullptr;
  out.has_files = Present(v, "files") != nullptr;
  // Has to name every key that DecodeState reads. If "execution" were absent here, its raw value
  // would also land in Unknown, and ToJson would write the old value back after Execution had been
  // cleared.
  static constexpr std::string_view kKnown[] = {
      "task_claims", "task_control_events", "files",     "execution_mode", "execution", "schema_version",
      "revision",    "artifacts",           "approvals", "runs",           "references"};
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The value is kept whole, null included, so a later save can write the key back as it was
    // read.
    if (std::ranges::find(kKnown, it.key()) == std::end(kKnown)) s.Unknown.emplace(it.key(), it.value());
  }
  return out;
}

}  // namespace brevon::team
