// Contract revisions, gate approvals and the execution-mode switch: the
// three locked operations that change the contract side of the team.
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/install_key.h"
#include "team/pack.h"
#include "team/view.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

constexpr size_t kMaxArtifacts = 128;
constexpr size_t kMaxTasks = 64;

// Every run is marked, failed and passed alike, but keeps its attempt counts and recovery data.
// Approve for the spec gate resets or drops those later.
void StaleRuns(State& s) {
  for (auto& [id, run] : s.Runs) run.Status = std::string(kRunStale);
}

// Revision files are never rewritten; a file already under the next number
// can only be left by a save whose state never reached state.json (every
// revision the state knows is lower), so it is taken away rather than let it
// block every later save of the same document.
platform::Status CreateRevision(const std::string& file, std::string_view data) {
  auto st = fs::CreateExclusive(file, data, 0600);
  if (st || !fs::IsExist(st.error())) return st;
  if (::unlink(file.c_str()) != 0) return Fail(fs::OsError("remove", file, errno));
  // The second try is exclusive too, so a file that appears after the unlink gives an error
  // instead of being overwritten.
  return fs::CreateExclusive(file, data, 0600);
}

}  // namespace

// Runs change and then View under one lock, so the returned view describes the very state that
// change left. A change that alters the state has to call Persist itself.
Result<TeamView> Store::LockedStatus(const std::function<platform::Status(State&)>& change) {
  team::TeamView result;
  auto st = Locked([&](State& s) -> platform::Status {
    if (auto changed = change(s); !changed) return changed;
    auto status = View(&s);
    if (!status) return Fail(status.error());
    result = std::move(*status);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

// Evidence is refused under any id, a review only when ResearchReviewID accepts its id:
// research-1-1 is refused, while research-notes is saved as an ordinary review.
Result<TeamView> Store::Save(std::string_view kind, std::string_view id, json::Value content) {
  if (kind == "evidence" || (kind == "review" && ResearchReviewID(id))) {
    return Fail(fmt::format("{} {} names a research record; only research saves those", kind, id));
  }
  return SaveRecord(kind, id, std::move(content), false);
}

Result<TeamView> Store::SaveResearch(std::string_view kind, std::string_view id, json::Value content) {
  return SaveRecord(kind, id, std::move(content), true);
}

// The checks come first, then the revision file, then the state, so a refused save writes nothing
// and the saved state never names a file that is yet to be written. The research flag both lifts
// the contract limit and becomes the mark on the record.
Result<TeamView> Store::SaveRecord(std::string_view kind, std::string_view id, json::Value content, bool research) {
  return LockedStatus([&](State& s) -> platform::Status {
    if (json::Encode(content).size() > kArtifactLimitBytes) return Fail("artifact exceeds 200 KB; split contracts");
    bool exists = false;
    size_t otherTasks = 0;
    size_t contracts = 0;
    // Replacing a record must stay possible at the limits. With 128 contracts, a known kind and id
    // passes because exists is true. With 64 tasks, saving one of them counts 63 others and
    // passes, while a new id counts 64 and is refused.
    for (const auto& a : s.Artifacts) {
      if (a.Kind == kind && a.ID == id) exists = true;
      if (a.Kind == "task" && a.ID != id) ++otherTasks;
      if (!a.Research) ++contracts;
    }
    if (!research && contracts >= kMaxArtifacts && !exists) return Fail("beta supports 128 artifacts per project");
    if (kind == "task" && otherTasks >= kMaxTasks) return Fail("split release into at most 64 tasks");
    // In flexible mode normalizeBrief may change the content first, and its result is what gets
    // checked, written and hashed.
    if (s.ExecutionMode == kModeFlexible) {
      normalizeBrief(kind, content);
      if (auto v = validateFlexible(kind, id, content); !v) return v;
    } else if (auto v = validate(kind, id, content.is_null() ? nullptr : &content); !v) {
      return v;
    }

    // The number belongs to the whole state, not to one document: saving brief, design and brief
    // again from revision 0 gives brief-app-1, design-app-2 and brief-app-3.
    const int64_t revision = s.Revision + 1;
    const std::string name = fmt::format("artifacts/{}-{}-{}.json", kind, id, revision);
    auto file = Path(name);
    if (!file) return Fail(file.error());
    if (auto mk = fs::MkdirAll(platform::path::Dir(*file), 0700); !mk) return mk;
    const std::string data = json::EncodeIndent(content) + "\n";
    if (auto w = CreateRevision(*file, data); !w) return w;

    // The hash covers the exact bytes of the file, indentation and final newline included.
    Artifact record{std::string(kind), std::string(id), name, hash(data), "", revision, research};
    if (auto it = content.find("summary"); it != content.end() && it->is_string())
      record.Summary = it->get<std::string>();
    std::vector<Artifact> artifacts;
    for (auto& a : s.Artifacts) {
      if (!(a.Kind == kind && a.ID == id)) artifacts.push_back(std::move(a));
    }
    artifacts.push_back(std::move(record));
    s.Artifacts = std::move(artifacts);
    s.Revision = revision;
    // Runs were made against the contracts as they stood, so a new contract makes them stale. A
    // release text or a research record leaves them as they are.
    if (kind != "release" && !research) StaleRuns(s);
    if (auto p = Persist(s); !p) {
      ::unlink(file->c_str());  // nothing refers to it
      return p;
    }
    return Ok();
  });
}

Result<std::string> Store::SignApproval(std::string_view gate, std::string_view fingerprint) const {
  auto key = Key();
  if (!key) return Fail(key.error());
  // The project root and the gate are signed with the fingerprint, so an approval copied from
  // another project, or moved from design to spec, no longer matches.
  return std::string(fingerprint) + ":" + SignParts(*key, {"team approval", root_, gate, fingerprint});
}

Result<std::string> Store::ApprovedFingerprint(std::string_view gate, std::string_view stored) const {
  if (const size_t colon = stored.rfind(':'); colon != std::string_view::npos) {
    const std::string_view fingerprint = stored.substr(0, colon);
    auto expected = SignApproval(gate, fingerprint);
    if (!expected) return Fail(expected.error());
    if (SameSignature(*expected, stored)) return std::string(fingerprint);
  }
  // Also what an approval stored before approvals were signed reads as:
  // nothing tells it from one a command wrote, so it is asked for again.
  return Fail(
      fmt::format("The {0} approval stored in the team state was not recorded by this program for this "
                  "project; it may have been copied or written by a command, so it does not count until "
                  "the {0} is approved again",
                  gate));
}

Result<TeamView> Store::Approve(std::string_view gate, std::string_view fingerprint) {
  return LockedStatus([&](State& s) -> platform::Status {
    // Without a key every stored approval would fail the check below and be erased, so a key error
    // has to end the call first.
    if (auto key = Key(); !key) return Fail(key.error());
    // An approval that does not count must not stand in the way of the
    // person giving it again.
    std::erase_if(s.Approvals, [&](const auto& a) { return !ApprovedFingerprint(a.first, a.second); });
    auto status = View(&s);
    if (!status) return Fail(status.error());
    const std::string g(gate);
    // The fingerprint must equal the one computed under this same lock, which refuses an approval
    // given for contracts that have been saved over since.
    if ((g != "design" && g != "spec" && g != "release") || status->Gates[g] != fingerprint) {
      return Fail("approval is stale; review the current revision first");
    }
    auto has = [&](std::string_view kind) {
      for (const auto& a : s.Artifacts) {
        if (a.Kind == kind) return true;
      }
      return false;
    };
    if (g == "design") {
      if (!has("brief") || !has("design")) return Fail("brief and design are required");
      for (const auto& a : s.Artifacts) {
        if (a.Kind != "brief") continue;
        auto content = Content(a);
        if (!content) return Fail(content.error());
        if (auto q = content->find("open_questions"); q != content->end() && q->is_array()) {
          for (const auto& e : *q) {
            if (e.is_string()) return Fail("resolve brief open questions before design approval");
          }
        }
      }
    } else {
      if (!status->Errors.empty() || !status->Approved("design")) {
        std::string joined;
        for (const auto& e : status->Errors) joined += (joined.empty() ? "" : "; ") + e;
        return Fail("resolve readiness errors and approve design first: " + joined);
      }
    }
    if (g == "release") {
      if (!status->Approved("spec") || !has("release")) {
        return Fail("release requires approved spec and release artifact");
      }
      for (const auto& a : s.Artifacts) {
        if (a.Kind != "task") continue;
        auto run = s.Runs.find(a.ID);
        // A stale run is not a passed one, so a contract saved after the runs blocks the release
        // until the tasks pass again.
        if (run == s.Runs.end() || run->second.Status != kRunPassed) return Fail("release requires passing tasks");
      }
    }
    if (g == "spec") {
      // The record of files is rebuilt at each spec approval. Scoped mode hashes every path in the
      // tasks' read and write lists, one entry per path; flexible mode leaves it empty.
      s.Files.clear();
      if (s.ExecutionMode != kModeFlexible) {
        for (const auto& a : s.Artifacts) {
          if (a.Kind != "task") continue;
          auto content = Content(a);
          if (!content) return Fail(content.error());
          for (const char* key : {"read", "write"}) {
            auto list = content->find(key);
            if (list == content->end() || !list->is_array()) continue;
            for (const auto& e : *list) {
              if (!e.is_string()) continue;
              auto fp = FileHash(e.get<std::string>());
              if (!fp) return Fail(fp.error());
              s.Files[e.get<std::string>()] = *fp;
            }
          }
        }
      }
      // The same plan approved again keeps its passed runs and gives the others fresh counters, so
      // a task that failed three times starts again from 0. A different plan drops all runs, since
      // they belong to the old one.
      if (auto prev = status->Vouched.find("spec"); prev != status->Vouched.end() && prev->second == fingerprint) {
        for (auto& [id, run] : s.Runs) {
          if (run.Status == kRunPassed) continue;
          run.Attempts = 0;
          run.QARepairRounds = 0;
          run.Recovery.reset();
        }
      } else {
        s.Runs.clear();
      }
    }
    if (g == "release" && s.ExecutionMode == kModeFlexible) {
      // The execution is applied before the approval is signed and stored, so a failure here
      // leaves the release unapproved.
      if (auto applied = options_.apply_execution(s); !applied) return applied;
    }
    auto approval = SignApproval(g, fingerprint);
    if (!approval) return Fail(approval.error());
    s.Approvals[g] = std::move(*approval);
    s.Revision += 1;
    return Persist(s);
  });
}

Result<TeamView> Store::SetExecutionMode(std::string_view mode) {
  // The mode is checked before the lock is taken, so a wrong name touches nothing on disk.
  if (mode != kModeFlexible && mode != kModeScoped) return Fail("choose flexible or scoped execution");
  return LockedStatus([&](State& s) -> platform::Status {
    if (s.ExecutionMode != mode) {
      s.ExecutionMode = std::string(mode);
      // The design approval stays: the switch changes how the plan is carried out, and the spec
      // and release have to be approved again under the new mode.
      s.Approvals.erase("spec");
      s.Approvals.erase("release");
      StaleRuns(s);
      s.Revision += 1;
      return Persist(s);
    }
    return Ok();
  });
}

}  // namespace brevon::team
