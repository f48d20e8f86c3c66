// The team store: the file-based memory of the team mode for one project.
//
// A Store owns <root>/.halvex/team. Every change of the team state runs in
// Locked, which holds an in-process lock plus a lease folder (.lock) that
// other Store objects and other processes of the program respect: a second
// operation on the same project fails at once instead of waiting. The lease
// records its holder's pid and process start time: a lease whose holder is
// gone is taken over at once, and one without a readable record once its
// heartbeat is 120 s old.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "platform/thread_annotations.h"
#include "team/ownership.h"
#include "team/state.h"

namespace brevon::team {

// Path confinement. All three refuse with plain sentences ("path escapes
// workspace", "symlink escapes workspace", ...); other failures of the file
// system come back unchanged.
//
// The absolute, link-resolved form of `path` (relative paths are taken
// against `root`) when it stays below `root`. `root` itself must already be
// link-resolved.
platform::Result<std::string> SafePath(const std::string& root, std::string_view path);
// Whether a contract may name `path` as a workspace-relative file.
bool SafeTaskPath(std::string_view path);
// The absolute path a worker may write: below the root, no metadata or
// credential component, not in the team folder.
platform::Result<std::string> SafeWorkerPath(const std::string& root, std::string_view path);

// The largest record content, as compact JSON, that Save keeps.
inline constexpr size_t kArtifactLimitBytes = 200000;

// The lease messages, for callers that tell a busy project from a failure.
inline constexpr std::string_view kLeaseBusy = "another team operation is active; retry when it finishes";

struct TeamView;

class Store {
 public:
  using Clock = platform::WallClock;

  struct Options {
    // The time the lease's age and heartbeat are measured with.
    Clock now;
    // How often a held lease's modification time is refreshed.
    std::chrono::milliseconds heartbeat{10000};
    // Applies the verified execution to the project on a flexible release
    // approval; ApplyExecution of the store when not given.
    std::function<platform::Status(State&)> apply_execution;
    // Called by ApplyExecution at each step of its copy (1: its journal is
    // stored; 2: removals done; 3: every new file written beside its
    // destination; 4: the first renamed into place; 5: all of them), so
    // that tests can stop the process there.
    std::function<void(int step)> apply_step;
    // The program's store folder, which holds the installation's key
    // (team/install_key.h); "$HOME/.velto" when empty.
    std::string key_folder;

    // The defaults, with the key in `folder`.
    static Options Keyed(std::string folder) {
      Options o;
      o.key_folder = std::move(folder);
      return o;
    }
  };

  // The root is made absolute and link-resolved; nothing is created.
  static platform::Result<std::shared_ptr<Store>> New(const std::string& root);
  static platform::Result<std::shared_ptr<Store>> New(const std::string& root, Options options);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Root() const { return root_; }

  // The confined path of `name` inside the team folder ("" gives the folder).
  platform::Result<std::string> Path(std::string_view name) const;

  // The current state, read without the lease.
  platform::Result<State> Load() const;
  // Replaces state.json atomically. Only inside Locked.
  platform::Status Persist(const State& state) const;
  // Runs `fn` on the freshly loaded state while holding the store's lock and
  // the project's lease. Not re-entrant: `fn` must not call Locked (or an
  // operation that does) on this store.
  platform::Status Locked(const std::function<platform::Status(State&)>& fn);

  // The verified content of a saved contract revision.
  platform::Result<platform::json::Value> Content(const Artifact& artifact) const;

  // The computed team view; with no state, loads it (without the lease) and
  // shows runs that nothing drives as interrupted.
  platform::Result<team::TeamView> View(const State* state = nullptr) const;

  // Contract revisions and approvals, each one locked operation. Save
  // refuses the records only research makes (evidence, and reviews named
  // like a research job's).
  platform::Result<team::TeamView> Save(std::string_view kind, std::string_view id, platform::json::Value content);
  // Research notes: the evidence a research agent's page fetch leaves, and
  // the review of a research job ("research-<nanoseconds>-<index>"), marked
  // as research (Artifact::Research). They record what was read, not what
  // was decided: they do not count against the limit of contracts, enter no
  // gate's fingerprint and leave runs as they are, so research can go on
  // however often, and after the plan was approved.
  platform::Result<team::TeamView> SaveResearch(std::string_view kind, std::string_view id,
                                                platform::json::Value content);
  platform::Result<team::TeamView> Approve(std::string_view gate, std::string_view fingerprint);

  // An approval is stored signed with the installation's key for this
  // project, so that one written into state.json by anything but the
  // program, or copied from another project, is never taken for the
  // person's. SignApproval gives the stored form of an approval of `gate` at
  // `fingerprint`; ApprovedFingerprint gives the fingerprint a stored
  // approval vouches for, or the sentence saying why it does not count.
  platform::Result<std::string> SignApproval(std::string_view gate, std::string_view fingerprint) const;
  platform::Result<std::string> ApprovedFingerprint(std::string_view gate, std::string_view stored) const;
  // The installation's key, read (or made) on first use.
  platform::Result<std::string> Key() const;
  platform::Result<team::TeamView> SetExecutionMode(std::string_view mode);

  // Check evidence and run archives.
  platform::Result<Check> recordCheck(std::string_view prefix, int64_t attempt, int64_t ordinal,
                                      std::string_view command, std::string_view output, bool passed) const;
  platform::Status archiveRun(std::string_view task_id, Run& run) const;
  // The fingerprint of a workspace-relative path: "missing", a file digest
  // or a folder digest.
  platform::Result<std::string> FileHash(std::string_view path) const;

  // The execution workspace. Inside Locked: prepareExecution gives the
  // integration worktree's absolute path, creating the baseline snapshot and
  // the worktree when the state has none (persisting the state then);
  // ApplyExecution copies the verified worktree's changes into the project
  // after checking that neither side drifted, and marks the record applied
  // (the caller persists). ExecutionInfo only reads: the record for the team
  // tool's status, or null without one.
  platform::Result<std::string> prepareExecution(const platform::Context& ctx, State& state);
  // An apply first stores what it will write (a journal in the team
  // folder); one cut short (the program stopped, the disk full) is finished
  // by the next call, which also sweeps its temporary files.
  platform::Status ApplyExecution(State& state) const;
  // The shared git configuration of an execution: sealGitConfig keeps
  // `config` in the record, signed for this project and execution;
  // restoreGitConfig puts the sealed configuration and the runner's
  // attributes back where anything changed them, and gives whether it had
  // to. A seal that does not verify (written by anything but this program)
  // counts as a change: the runner then writes the configuration git gives
  // a new repository and seals that.
  platform::Status sealGitConfig(ExecutionWorkspace& record, std::string_view config) const;
  platform::Result<bool> restoreGitConfig(const platform::Context& ctx, ExecutionWorkspace& record) const;
  platform::json::Ordered ExecutionInfo(const State& state) const;
  // Whether a release apply was cut short and has not been finished since.
  bool ReleaseCutShort() const;
  // What the release of the state's execution adds, changes and removes in
  // the project, by path; empty without an execution. ReleaseDiff gives the
  // change of one of those paths as a diff from the baseline, cut at
  // 200,000 bytes; a path the release does not touch fails.
  struct ReleaseFile {
    std::string Path;
    std::string Change;  // "added", "changed" or "removed"
  };
  platform::Result<std::vector<ReleaseFile>> ReleaseFiles(const State& state) const;
  platform::Result<std::string> ReleaseDiff(const platform::Context& ctx, const State& state,
                                            std::string_view rel) const;

  // Ownership. Owner reads the record without the lease; its absence comes
  // back as the file system's not-exist error (platform::fs::IsNotExist).
  // CheckOwner takes no lease either. BindOwner and AdoptOwner run under the
  // lease; the only change of the team state is BindOwner's adoption of a
  // team bound while signed out by the first account of its conversation,
  // which rewrites the record and adds an "adopt" control event.
  platform::Result<TeamOwner> Owner() const;
  platform::Status CheckOwner(std::string_view account, std::string_view session_id) const;
  platform::Status BindOwner(std::string_view account, std::string_view session_id);
  platform::Status AdoptOwner(std::string_view account, std::string_view session_id, int64_t revision);

  // Claims, releases and completions of tasks by the people watching the
  // team, at the state revision they saw; one locked operation. Gives the
  // status after the change (or of the loaded state when nothing changed).
  platform::Result<team::TeamView> ControlTask(std::string_view task_id, std::string_view action,
                                               std::string_view owner_id, int64_t revision);

  // Design references.
  platform::Result<team::TeamView> Attach(std::string_view folder);
  platform::Result<std::string> Reference(std::string_view name, std::string_view path) const;

 private:
  Store(std::string root, Options options);
  // Inside Locked: hands a team bound while signed out to `account` and
  // records the hand-over as a control event.
  platform::Status AdoptSignedOut(State& s, std::string_view account, std::string_view session_id);
  std::chrono::system_clock::time_point Now() const;
  platform::Result<team::TeamView> SaveRecord(std::string_view kind, std::string_view id, platform::json::Value content,
                                              bool research);
  // Locked, then the status of the state the change left.
  platform::Result<team::TeamView> LockedStatus(const std::function<platform::Status(State&)>& change);
  // Whether the lease folder is missing or old enough to be taken over;
  // errors other than absence come back.
  platform::Result<bool> LeaseIdle() const;

  std::string root_;
  Options options_;
  std::mutex mu_;  // held for the whole of each Locked call
  mutable std::mutex key_mu_;
  mutable std::string key_ GUARDED_BY(key_mu_);  // empty until first read
};

// Leaves every run that was running or checking as interrupted.
void MarkInterrupted(State& state);

// Whether `text` names the folder `path` the way a person types a path.
bool ReferenceNamed(std::string_view path, std::string_view text);

}  // namespace brevon::team
