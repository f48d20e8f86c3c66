// The tool "team": its definition, the dispatch of a call and the planning
// actions. Every problem the coordinator can act on is an error result; the
// turn goes on and the coordinator decides.
#include <utility>

#include "platform/json/fields.h"
#include "team/runtime/runtime.h"
#include "team/view.h"

namespace brevon::team {

namespace json = platform::json;

namespace {

constexpr std::string_view kDescription =
    "Redoreroru ZOR Idiv (Beta). Persist contracts, inspect readiness, attach a folder explicitly supplied in "
    "chat, read attached references, research in up to three agents, run one approved task or dispatch an "
    "in-scope repair from recorded QA findings. Human approvals are only available through client controls.";

// Only action is required here, since which other fields matter depends on the action; those left
// out stay empty in Args. The enum must match the strings that dispatch compares, or an action
// offered here ends as unknown.
constexpr std::string_view kParameters =
    R"({"type":"object","properties":{"action":{"type":"string","enum":["status","environment","artifact","save",)"
    R"("reference","attach_reference","research","run","repair"]},"kind":{"type":"string"},"id":{"type":"string"},)"
    R"("qa_id":{"type":"string"},"path":{"type":"string"},"content":{"type":"object"},)"
    R"("jobs":{"type":"array","items":{"type":"string"},"maxItems":3}},"required":["action"],)"
    R"("additionalProperties":false})";

constexpr std::string_view kArtifactRoot = ".halvex/team";

// One flat set of fields serves every action, and dispatch passes each handler just the ones it
// needs. Content starts as an empty object, so a save without content hands the store {} and not
// null.
struct Args {
  std::string Action, Kind, ID, QAID, Path;
  json::Value Content = json::Value::object();
  std::vector<std::string> Jobs;
};

platform::Result<Args> DecodeArgs(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return platform::Fail(v.error());
  Args a;
  if (auto ok = json::ReadObject(*v, "team.teamArgs",
                                 {{"action", &a.Action},
                                  {"kind", &a.Kind},
                                  {"id", &a.ID},
                                  {"qa_id", &a.QAID},
                                  {"path", &a.Path},
                                  {"jobs", &a.Jobs}});
      !ok) {
    return platform::Fail(ok.error());
  }
  // Content is read apart from the string fields because it stays free-form JSON. Absent or null
  // leaves the {} default, while another type is an error: "content": null gives {}, "content":
  // [1] is refused.
  if (const json::Value* c = json::Find(*v, "content"); c != nullptr && !c->is_null()) {
    if (!c->is_object()) {
      return platform::Fail(json::FieldTypeError(*c, "teamArgs", "content", "map[string]interface {}"));
    }
    a.Content = *c;
  }
  return a;
}

tools::Result Failed(std::string_view message) { return tools::ErrorResult("team: " + std::string(message)); }

// Records keep their field order; the answers around them are maps with
// sorted keys, written here in that order.
json::Ordered Generic(const json::Value& v) {
  // Encoding and parsing again turns one JSON type into the other, keeping the keys in the order
  // the text has them. If the text can't be parsed the value becomes null, so one bad field
  // doesn't fail the whole answer.
  auto o = json::ParseOrdered(json::Encode(v));
  return o ? *o : json::Ordered();
}

// Publishes the team state however the call ends.
struct PublishOnReturn {
  // Held by reference, so the guard must not outlive the runtime; as a local of Execute it can't.
  const Runtime& rt;
  ~PublishOnReturn() { rt.publishTeamState(); }
};

}  // namespace

tools::Definition Runtime::Definition() const {
  return {.Name = "team",
          .Description = std::string(kDescription),
          .Parameters = std::string(kParameters),
          .DeferLoad = false,
          .ReadOnly = true};
}

platform::Result<tools::Result> Runtime::Execute(const platform::Context& ctx, std::string_view arguments) const {
  // Declared before the dispatch so that its destructor runs once the handler is done: publishing
  // then comes after whatever the action changed, on error results too.
  PublishOnReturn publish{*this};
  return dispatch(ctx, arguments);
}

tools::Result Runtime::dispatch(const platform::Context& ctx, std::string_view arguments) const {
  auto args = DecodeArgs(arguments);
  // A decoding error goes back without the "team: " prefix that Failed puts before the other
  // messages.
  if (!args) return tools::ErrorResult(args.error().message());
  const std::string& action = args->Action;
  if (action == "status") return status();
  if (action == "environment") return environment(ctx);
  if (action == "artifact") return artifact(args->Kind, args->ID);
  if (action == "save") return save(args->Kind, args->ID, args->Content);
  if (action == "reference") return reference(args->ID, args->Path);
  if (action == "attach_reference") return attachReference(args->Path);
  if (action == "research") return research(ctx, args->Jobs);
  if (action == "run") return runTask(ctx, args->ID);
  if (action == "repair") {
    // Unlike the other handlers called here, this one returns a Result, so its failure is turned
    // into an error result here and the turn can go on.
    auto repaired = repairFromQA(ctx, args->ID, args->QAID);
    if (!repaired) return Failed(repaired.error().message());
    return *repaired;
  }
  return Failed("unknown team action");
}

// A task that ran and failed is the operation's result, marked as an error;
// only a failure to run it at all is a failure of the action.
tools::Result Runtime::runTask(const platform::Context& ctx, const std::string& id) const {
  if (!Store) return Failed("the team store is not open");
  auto st = Store->Load();
  if (!st) return Failed(st.error().message());
  // The mode is read from the stored state on each call. A flexible wave takes a list of tasks,
  // and this action gives it exactly one.
  auto ran = st->ExecutionMode == kModeFlexible ? runFlexibleWave(ctx, {id}) : runScoped(ctx, id);
  if (!ran) return Failed(ran.error().message());
  return std::move(*ran);
}

// The coordinator keeps only the start of a long tool result, so what
// decides its next step comes first: the stage, what is ready or wrong and
// how each run stands; the contracts after; research notes, however many,
// only as counts.
tools::Result Runtime::status() const {
  if (!Store) return Failed("the team store is not open");
  auto st = Store->View();
  if (!st) return Failed(st.error().message());
  // Through text, so the rest carries a map's sorted keys like every other.
  auto generic = json::Parse(json::Encode(ToJson(*st)));
  if (!generic) return Failed(generic.error().message());
  json::Value rest = std::move(*generic);
  // These three must go before the loop that copies the rest: files is left out of the answer,
  // while runs and artifacts are rebuilt below in short form. A runs key left here would overwrite
  // the shortened runs with the full ones.
  rest.erase("files");
  rest.erase("artifacts");
  rest.erase("runs");
  json::Ordered o = json::Ordered::object();
  // An ordered object writes its keys in the order they were added, so these three open the text.
  // Indexing a missing key yields null, so each of them is present even when the state lacks it.
  for (const char* key : {"stage", "ready", "errors"}) {
    o[key] = Generic(rest[key]);
    rest.erase(key);
  }
  json::Ordered runs = json::Ordered::object();
  for (const auto& [task, run] : st->Runs) {
    json::Ordered r = json::Ordered::object();
    r["status"] = run.Status;
    r["stop_reason"] = run.StopReason;
    r["attempts"] = run.Attempts;
    // The cut keeps one long output from pushing the other runs out of the part the coordinator
    // sees.
    r["summary"] = truncate(PublicRunOutput(run), 600);
    r["qa_repair_rounds"] = run.QARepairRounds;
    // An empty list is written as null, not as [].
    r["qa_test_files"] = run.QATestFiles.empty() ? json::Ordered() : json::Ordered(run.QATestFiles);
    json::Ordered checks = json::Ordered::array();
    for (const Check& c : run.Checks) {
      checks.push_back(json::Ordered{{"command", c.Command}, {"passed", c.Passed}, {"log", c.Log}});
    }
    r["checks"] = std::move(checks);
    runs[task] = std::move(r);
  }
  o["runs"] = std::move(runs);
  for (auto it = rest.begin(); it != rest.end(); ++it) o[it.key()] = Generic(it.value());
  // Set after the loop so that this value wins should the rest carry an execution key too.
  o["execution"] = Store->ExecutionInfo(*st);
  json::Ordered artifacts = json::Ordered::array();
  int64_t evidence = 0;
  int64_t reviews = 0;
  for (const Artifact& a : st->Artifacts) {
    // Research records are counted and not listed; whatever isn't evidence counts as a review. Two
    // evidence records and one of another kind give evidence 2 and reviews 1, and add nothing to
    // artifacts.
    if (a.Research) {
      ++(a.Kind == "evidence" ? evidence : reviews);
      continue;
    }
    json::Ordered rec = json::Ordered::object();
    rec["kind"] = a.Kind;
    rec["id"] = a.ID;
    rec["revision"] = a.Revision;
    rec["summary"] = truncate(a.Summary, 160);
    rec["path"] = a.Path;
    rec["hash"] = a.Hash;
    artifacts.push_back(std::move(rec));
  }
  o["research"] = json::Ordered{{"evidence", evidence}, {"reviews", reviews}};
  o["artifacts"] = std::move(artifacts);
  o["artifact_root"] = std::string(kArtifactRoot);
  return jsonResult(o);
}

tools::Result Runtime::environment(const platform::Context& ctx) const {
  static constexpr std::string_view kProbes[] = {"php --version", "composer --version", "node --version",
                                                 "npm --version"};
  json::Value observed = json::Value::array();
  for (std::string_view probe : kProbes) {
    // A tool that is missing doesn't fail the action: its probe is recorded with available false
    // and its output, and the next probe still runs. No store is needed, so this works before one
    // is open.
    const tools::Result r = executeCommand(ctx, probe, true);
    json::Value rec = json::Value::object();
    rec["command"] = std::string(probe);
    rec["available"] = !r.IsError;
    rec["output"] = truncate(resultText(r), 1500);
    observed.push_back(std::move(rec));
  }
  json::Value o = json::Value::object();
  o["observed"] = std::move(observed);
  o["note"] =
      "Observed local tools; verify framework support in official docs. These probes do not establish the latest "
      "Laravel release.";
  return jsonResult(o);
}

tools::Result Runtime::artifact(const std::string& kind, const std::string& id) const {
  if (!Store) return Failed("the team store is not open");
  auto st = Store->Load();
  if (!st) return Failed(st.error().message());
  // Points into st->Artifacts, so st must stay alive and its list unchanged until the answer is
  // built.
  const Artifact* found = nullptr;
  for (const Artifact& a : st->Artifacts) {
    if (a.Kind == kind && a.ID == id) {
      found = &a;
      break;
    }
  }
  if (found == nullptr) return Failed("artifact not found");
  auto content = Store->Content(*found);
  if (!content) return Failed(content.error().message());
  json::Value c = std::move(*content);
  // Trimming works on this copy and only at the top level of an object; content of another shape
  // passes as it is. Erasing a key that isn't there does nothing, so kinds without a prototype
  // need no check.
  if (c.is_object()) {
    c.erase("prototype_html");
    // Just evidence text is cut; the content of other kinds is returned in full, because the
    // coordinator works from those contracts.
    if (kind == "evidence" && c.contains("content") && c["content"].is_string()) {
      c["content"] = truncate(c["content"].get<std::string>(), 16000);
    }
  }
  json::Ordered o = json::Ordered::object();
  o["artifact"] = ToJson(*found);
  o["content"] = Generic(c);
  o["note"] = "Prototype HTML is available in client preview, omitted from planner context.";
  return jsonResult(o);
}

tools::Result Runtime::save(const std::string& kind, const std::string& id, const json::Value& content) const {
  // Refused before the store is touched, so the planner can't pass off text of its own as
  // something that was fetched.
  if (kind == "evidence") return Failed("evidence is recorded only by successful research fetches");
  if (!Store) return Failed("the team store is not open");
  auto st = Store->Save(kind, id, content);
  if (!st) return Failed(st.error().message());
  json::Ordered o = json::Ordered::object();
  // Null first, so the key exists and keeps its leading place even if the loop finds no match in
  // the returned state. The keys below are in alphabetical order by hand; a new one belongs in its
  // sorted place.
  o["artifact"] = nullptr;
  for (const Artifact& a : st->Artifacts) {
    if (a.Kind == kind && a.ID == id) o["artifact"] = ToJson(a);
  }
  o["artifact_root"] = std::string(kArtifactRoot);
  o["errors"] = st->Errors;
  o["ready"] = st->Ready;
  o["revision"] = st->Revision;
  o["stage"] = st->Stage;
  return jsonResult(o);
}

tools::Result Runtime::reference(const std::string& id, const std::string& path) const {
  if (!Store) return Failed("the team store is not open");
  auto text = Store->Reference(id, path);
  if (!text) return Failed(text.error().message());
  // The text goes back as it is, not wrapped in JSON like the answers of save or status.
  return tools::Text(std::move(*text));
}

// The planner guard has already checked that the person named the folder.
tools::Result Runtime::attachReference(const std::string& path) const {
  if (!Store) return Failed("the team store is not open");
  auto st = Store->Attach(path);
  if (!st) return Failed(st.error().message());
  // The answer holds every reference in the returned state, by name, not just the folder attached
  // now.
  json::Value refs = json::Value::object();
  for (const auto& [name, folder] : st->References) refs[name] = folder;
  return jsonResult(json::Value{{"references", std::move(refs)}});
}

}  // namespace brevon::team
