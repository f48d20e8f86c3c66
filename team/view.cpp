/*
 * Turns a team's stored state and its artifact files into gate fingerprints, a sorted error list,
 * the tasks that may start and a workflow stage. Store::View takes or loads a state, and one
 * Computation then fills the rest of the TeamView in place. Its order matters: artifacts are
 * indexed first, gates and vouched approvals are ready before the plan asks what is approved, and
 * the spec's acceptance IDs are gathered before tasks are matched against them. Faults in the plan
 * become messages, not failures, so a broken plan still yields a view; any message empties the
 * ready list at the end.
 */
#include "team/view.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "team/pack.h"
#include "team/store.h"

namespace brevon::team {

namespace json = platform::json;
using platform::Fail;
using platform::Result;

namespace {

// The kinds whose artifacts enter each gate's fingerprint.
const std::map<std::string, std::string>& GateKinds() {
  // Each list contains the one before it, so an edited brief or design moves all three
  // fingerprints. Evidence is in none of them, so saving it withdraws no approval.
  static const std::map<std::string, std::string> kinds = {
      {"design", "brief design"},
      {"spec", "brief design spec task integration review"},
      {"release", "brief design spec task integration review release"},
  };
  return kinds;
}

// The added spaces make only whole words match; without them a kind called "view" would be found
// inside "review".
bool InGate(const std::string& kinds, const std::string& kind) {
  return (" " + kinds + " ").find(" " + kind + " ") != std::string::npos;
}

// Hashes plain text built from artifact records and references. A brief h1 and a design h2, both
// with id app and no references, give "brief:app:h1\ndesign:app:h2\nreferences:" for the design
// gate. Sorting makes the result independent of the order in which records were saved or
// references attached. Research artifacts are left out, so they cannot disturb an approval.
std::string GateFingerprint(const State& s, const std::string& gate, const std::string& kinds, bool flexible) {
  std::vector<std::string> lines;
  for (const auto& a : s.Artifacts) {
    if (InGate(kinds, a.Kind) && !a.Research) lines.push_back(a.Kind + ":" + a.ID + ":" + a.Hash);
  }
  std::string text = SortedLines(std::move(lines));
  text += "\nreferences:";
  std::vector<std::string> refs;
  for (const auto& [name, folder] : s.References) refs.push_back(name + ":" + folder);
  text += SortedLines(std::move(refs));
  // Ties spec and release approvals to the mode they were given in. Design is left out, so
  // switching modes keeps its approval.
  if (flexible && gate != "design") text += "\nexecution:flexible-v1";
  return hash(text);
}

// Returns null for a missing key and also when c is not an object, so callers can probe content of
// any shape. The pointer leads into c and lasts only as long as c does.
const json::Value* Get(const json::Value& c, const char* key) {
  if (!c.is_object()) return nullptr;
  auto it = c.find(key);
  return it == c.end() ? nullptr : &*it;
}

// A missing key, a value of another type and an empty list all count as no.
bool NonEmptyList(const json::Value* v) { return v && v->is_array() && !v->empty(); }

// Anything but a string reads as empty, so callers cannot tell a missing field from an empty one.
std::string Text(const json::Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// The string elements of a list; other elements and other types read as none.
std::vector<std::string> Strings(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A task artifact with its role taken out once. If the file could not be read, content is an empty
// object and role is empty.
struct Task {
  std::string id;
  json::Value content;
  std::string role;
};

// Everything one computation needs, kept for its duration only.
class Computation {
 public:
  // Keeps references to both arguments, so they must outlive this object. The State part of out
  // has to be filled in already, since Run reads the mode, artifacts and runs from it.
  Computation(const Store& store, TeamView& out) : store_(store), st_(out) {}

  void Run() {
    flexible_ = st_.ExecutionMode == kModeFlexible;
    st_.Kinds = flexible_ ? teamPack().FlexibleKinds : teamPack().Kinds;
    IndexArtifacts();
    // Works from the hashes in the records, not from the files, so a missing or hand-edited file
    // adds an error but leaves the fingerprints as they were.
    for (const auto& [gate, kinds] : GateKinds()) st_.Gates[gate] = GateFingerprint(st_, gate, kinds, flexible_);
    CheckApprovals();
    CheckContracts();
    CheckPlan();
    Finish();
  }

 private:
  void Error(std::string msg) { st_.Errors.push_back(std::move(msg)); }

  // An empty entry means no approval and is passed over quietly. One the store does not vouch for
  // stays out of Vouched, so its gate counts as unapproved, and it also adds an error.
  void CheckApprovals() {
    st_.Vouched.clear();
    for (const auto& [gate, stored] : st_.Approvals) {
      if (stored.empty()) continue;
      if (auto fingerprint = store_.ApprovedFingerprint(gate, stored)) {
        st_.Vouched[gate] = std::move(*fingerprint);
      } else {
        Error(fingerprint.error().message());
      }
    }
  }

  // An artifact whose content cannot be had still counts for its kind, with an empty object in its
  // place. A lone spec with a missing file therefore reports the read error and its undefined
  // keys, but not that a spec is required.
  void IndexArtifacts() {
    for (const auto& a : st_.Artifacts) {
      json::Value content = json::Value::object();
      if (auto c = store_.Content(a)) {
        content = std::move(*c);
      } else {
        Error(c.error().message());
      }
      counts_[a.Kind] += 1;
      if (a.Kind == "task") {
        std::string role = Text(Get(content, "role"));
        tasks_.push_back({a.ID, std::move(content), std::move(role)});
      } else {
        byKind_[a.Kind].push_back({a.ID, std::move(content)});
      }
    }
    // Filled only once tasks_ is complete. If an id came twice, emplace would keep the first
    // position.
    for (size_t i = 0; i < tasks_.size(); ++i) taskIndex_.emplace(tasks_[i].id, i);
  }

  // A kind with no artifacts gives an empty list. Tasks are kept in tasks_ instead, so asking for
  // "task" here finds nothing.
  const std::vector<std::pair<std::string, json::Value>>& Of(const std::string& kind) { return byKind_[kind]; }

  // Content is checked for each artifact found and the counts are judged separately at the end, so
  // two specs give the count error on top of their own faults.
  void CheckContracts() {
    for (const auto& [id, spec] : Of("spec")) {
      if (NonEmptyList(Get(spec, "open_questions"))) Error("Spec has unresolved questions");
      if (!flexible_) {
        const json::Value* stack = Get(spec, "stack");
        if (!stack || Text(Get(*stack, "framework")) != "laravel") Error("This beta requires stack.framework: laravel");
      }
      // Flexible mode asks only for acceptance; the other three lists belong to the scoped
      // contract.
      std::vector<const char*> keys = {"acceptance"};
      if (!flexible_) keys = {"entities", "authorization", "operations", "acceptance"};
      for (const char* key : keys) {
        if (!NonEmptyList(Get(spec, key))) Error(fmt::format("Spec {} must be defined", key));
      }
      if (const json::Value* acc = Get(spec, "acceptance"); acc && acc->is_array()) {
        for (const auto& e : *acc) {
          std::string aid = e.is_object() ? Text(Get(e, "id")) : "";
          const json::Value* expect = e.is_object() ? Get(e, "expect") : nullptr;
          // The type test must come before get_ref, which throws on anything but a string. Given
          // r1 "x", r1 "y", r2 " " and r3 "z", the second r1 is a repeat and r2 is blank, so
          // acceptance_ ends up as r1 and r3. The set is shared by all specs, so an ID repeated in
          // another spec fails too.
          bool ok = !aid.empty() && expect && expect->is_string() &&
                    !platform::utf8::TrimSpace(expect->get_ref<const std::string&>()).empty() &&
                    !acceptance_.contains(aid);
          if (ok) {
            acceptance_.insert(aid);
          } else {
            Error("Spec acceptance needs unique IDs and concrete expect statements");
          }
        }
      }
    }
    for (const auto& [id, brief] : Of("brief")) {
      if (NonEmptyList(Get(brief, "open_questions"))) Error("Brief has unresolved questions");
    }
    for (const auto& [id, integration] : Of("integration")) {
      std::string status = Text(Get(integration, "evidence_status"));
      // A missing evidence_status is accepted; only these two words or a non-empty unknowns list
      // count as unresolved.
      if (NonEmptyList(Get(integration, "unknowns")) || status == "unknown" || status == "conflicting") {
        Error("Integration " + id + " has unresolved evidence");
      }
    }
    for (const auto& [id, review] : Of("review")) {
      if (NonEmptyList(Get(review, "blockers"))) Error("Review has blocking findings");
    }
    if (counts_["spec"] != 1) Error("Exactly one spec is required");
    if (counts_["brief"] != 1 || counts_["design"] != 1) Error("Exactly one brief and design are required");
    if (counts_["review"] == 0) Error("A review artifact is required");
  }

  // Collects every task that id depends on, directly or through others, depth first, and keeps
  // each answer in memo_. onPath holds the ids being expanded, so meeting one again is a cycle. If
  // a and b need each other, starting at a goes to b and back to a, which is reported once; b is
  // then answered from memo_. The id must be in taskIndex_, or at() throws. The returned reference
  // stays valid as memo_ grows, because map entries do not move.
  const std::set<std::string>& Closure(const std::string& id, const std::set<std::string>& onPath) {
    static const std::set<std::string> kEmpty;
    if (onPath.contains(id)) {
      Error("Dependency cycle at " + id);
      return kEmpty;
    }
    if (auto it = memo_.find(id); it != memo_.end()) return it->second;
    std::set<std::string> path = onPath;
    path.insert(id);
    std::set<std::string> answer;
    for (const auto& dep : Strings(Get(tasks_[taskIndex_.at(id)].content, "depends_on"))) {
      if (taskIndex_.contains(dep)) {
        answer.insert(dep);
        const auto& sub = Closure(dep, path);
        answer.insert(sub.begin(), sub.end());
      } else {
        Error("Missing dependency " + dep);
      }
    }
    return memo_[id] = std::move(answer);
  }

  const team::Run* RunOf(const std::string& id) const {
    auto it = st_.Runs.find(id);
    return it == st_.Runs.end() ? nullptr : &it->second;
  }

  bool Passed(const std::string& id) const {
    const team::Run* r = RunOf(id);
    return r && r->Status == kRunPassed;
  }

  void CheckPlan() {
    std::vector<std::string> foundations;
    std::vector<std::string> qas;
    for (const auto& t : tasks_) {
      if (t.role == "foundation") foundations.push_back(t.id);
      if (t.role == "qa") qas.push_back(t.id);
    }
    if (!flexible_ && (foundations.size() != 1 || qas.empty())) {
      Error("Plan needs exactly one foundation task and at least one independent QA task");
    }
    if (flexible_ && qas.empty()) Error("Plan needs at least one independent QA task");

    // In scoped mode each acceptance ID must be named by a QA task and also by a task of another
    // role. An ID that only a foundation task names is built but still missing from QA.
    std::set<std::string> builtCovered;
    std::set<std::string> qaCovered;
    const bool designApproved = st_.Approved("design");
    const bool specApproved = st_.Approved("spec");
    for (const auto& t : tasks_) {
      // Computed in both modes and for every task, even where the set goes unused, because this
      // walk is what reports cycles and missing dependencies.
      const std::set<std::string> closure = Closure(t.id, {});
      if (!flexible_) {
        for (const auto& w : Strings(Get(t.content, "write"))) {
          auto target = SafeWorkerPath(store_.Root(), w);
          struct stat sb {};
          if (!target) {
            Error(t.id + ": " + target.error().message());
          } else if (::stat(target->c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
            Error(t.id + ": write path " + w + " is a directory; list exact writable files");
          }
        }
        if (t.role == "foundation") CheckBootstrap(t);
        // Applied only when there is exactly one foundation; otherwise the plan error above
        // already stands and there is no single task to require.
        if (t.role != "foundation" && foundations.size() == 1 && !closure.contains(foundations[0])) {
          Error(t.id + " must depend on foundation");
        }
        if (t.role == "foundation" && NonEmptyList(Get(t.content, "depends_on"))) {
          Error("Foundation cannot have dependencies");
        }
      }
      if (t.role == "qa") {
        for (const auto& other : tasks_) {
          // Scoped mode leaves foundation out because the check above already demands it of every
          // other role. An indirect dependency is enough, since the closure is searched.
          bool mustFollow = other.role == "implementation" || (flexible_ && other.role == "foundation");
          if (mustFollow && !closure.contains(other.id)) Error(t.id + " must follow implementation " + other.id);
        }
      }
      if (!flexible_) {
        for (const auto& req : Strings(Get(t.content, "requirements"))) {
          if (!acceptance_.contains(req)) {
            Error("Unknown requirement " + req);
          } else if (t.role == "qa") {
            qaCovered.insert(req);
          } else {
            builtCovered.insert(req);
          }
        }
      }
      // May list tasks although errors were found; Finish empties the list in that case.
      if (designApproved && specApproved && IsReady(t)) st_.Ready.push_back(t.id);
    }
    if (!flexible_) {
      for (const auto& id : acceptance_) {
        if (!builtCovered.contains(id)) Error("Uncovered requirement " + id);
        if (!qaCovered.contains(id)) Error("Requirement missing from independent QA: " + id);
      }
    }
    st_.Stage = Stage(foundations);
  }

  // Without a bootstrap version, the only fault is a check that runs composer install while the
  // project root has no composer.json. With one, the part before the first dot must equal the
  // spec's major: "10.*" gives "10", which conflicts with "11". A value without a dot is compared
  // whole, and a spec that names no major is not compared.
  void CheckBootstrap(const Task& t) {
    std::string bootstrap = Text(Get(t.content, "bootstrap"));
    if (bootstrap.empty()) {
      struct stat sb {};
      bool haveComposer = ::stat(platform::path::Join(store_.Root(), "composer.json").c_str(), &sb) == 0;
      bool installs = false;
      for (const auto& c : Strings(Get(t.content, "checks"))) installs = installs || c.starts_with("composer install");
      if (!haveComposer && installs) {
        Error(t.id +
              ": missing composer.json; set the foundation task bootstrap field to the confirmed Laravel version");
      }
      return;
    }
    std::string major = bootstrap.substr(0, bootstrap.find('.'));
    for (const auto& [id, spec] : Of("spec")) {
      const json::Value* stack = Get(spec, "stack");
      std::string want = stack ? Text(Get(*stack, "major")) : "";
      if (!want.empty() && want != major) Error(t.id + ": bootstrap version conflicts with spec.stack.major");
    }
  }

  // Needs every direct dependency passed. A task that never ran is then ready; one that failed is
  // ready after two attempts but not after three, while a paused one may resume whatever its
  // count.
  bool IsReady(const Task& t) const {
    for (const auto& dep : Strings(Get(t.content, "depends_on"))) {
      if (!Passed(dep)) return false;
    }
    const team::Run* own = RunOf(t.id);
    if (!own) return true;
    if (own->Status == kRunPassed || own->Status == kRunRunning) return false;
    return own->Attempts < 3 || own->Status == kRunPaused;
  }

  // The first unmet condition decides, so a missing artifact is named before a missing approval.
  // Starting from !tasks_.empty() keeps a plan without tasks from counting as fully passed.
  std::string Stage(const std::vector<std::string>& foundations) {
    bool allPassed = !tasks_.empty();
    for (const auto& t : tasks_) allPassed = allPassed && Passed(t.id);
    if (counts_["brief"] == 0) return "discovery";
    if (counts_["design"] == 0) return "design";
    if (!st_.Approved("design")) return "awaiting_design_approval";
    if (counts_["spec"] == 0) return "specification";
    if (!st_.Approved("spec")) return "awaiting_spec_approval";
    if (foundations.size() == 1 && !Passed(foundations[0])) return "foundation";
    if (!allPassed) return "implementation";
    if (counts_["release"] == 0) return "delivery";
    if (st_.Approved("release")) return "complete";
    return "awaiting_release_approval";
  }

  // Before the spec is approved, errors are normal for an unfinished plan and the stage still
  // names the next step; afterwards they turn it into "blocked". Sorting comes before unique,
  // which drops only neighbouring repeats, such as the same missing dependency named by two tasks.
  void Finish() {
    if (!st_.Errors.empty()) {
      st_.Ready.clear();
      if (st_.Approved("spec")) st_.Stage = "blocked";
    }
    std::sort(st_.Errors.begin(), st_.Errors.end());
    st_.Errors.erase(std::unique(st_.Errors.begin(), st_.Errors.end()), st_.Errors.end());
  }

  const Store& store_;
  TeamView& st_;
  bool flexible_ = false;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<std::pair<std::string, json::Value>>> byKind_;
  std::vector<Task> tasks_;
  std::map<std::string, size_t> taskIndex_;
  std::set<std::string> acceptance_;
  std::map<std::string, std::set<std::string>> memo_;
};

}  // namespace

// Both entries must exist, so an unknown gate name gives false.
bool TeamView::Approved(const std::string& gate) const {
  auto a = Vouched.find(gate);
  auto g = Gates.find(gate);
  return a != Vouched.end() && g != Gates.end() && a->second == g->second;
}

// A given state is taken as it stands, so a run marked running stays so. Without one the state is
// loaded, and if the lease is idle the unfinished runs are marked interrupted in this copy only.
// Unlike plan faults, a failed load or lease check fails the whole call.
Result<TeamView> Store::View(const State* given) const {
  team::TeamView out;
  if (given) {
    static_cast<State&>(out) = *given;
  } else {
    auto loaded = Load();
    if (!loaded) return Fail(loaded.error());
    auto idle = LeaseIdle();
    if (!idle) return Fail(idle.error());
    if (*idle) MarkInterrupted(*loaded);
    static_cast<State&>(out) = std::move(*loaded);
  }
  Computation(*this, out).Run();
  out.ReleaseCutShort = ReleaseCutShort();
  return out;
}

// Builds on the State's JSON and replaces its approvals, so a stored approval that is not vouched
// for does not appear. The cast picks the State overload; without it the function would call
// itself.
json::Ordered ToJson(const TeamView& s) {
  json::Ordered o = ToJson(static_cast<const State&>(s));
  // Readers compare an approval with its gate's fingerprint; the signature
  // stays in the state file.
  json::Ordered approvals = json::Ordered::object();
  for (const auto& [gate, fingerprint] : s.Vouched) approvals[gate] = fingerprint;
  o["approvals"] = std::move(approvals);
  o["stage"] = s.Stage;
  json::Ordered gates = json::Ordered::object();
  for (const auto& [k, v] : s.Gates) gates[k] = v;
  o["gates"] = std::move(gates);
  o["errors"] = json::Ordered(s.Errors);
  o["ready"] = json::Ordered(s.Ready);
  json::Ordered kinds = json::Ordered::object();
  for (const auto& [k, v] : s.Kinds) kinds[k] = json::Ordered(v);
  o["kinds"] = std::move(kinds);
  // Written only when true, so readers must take a missing key as false.
  if (s.ReleaseCutShort) o["release_cut_short"] = true;
  return o;
}

}  // namespace brevon::team
