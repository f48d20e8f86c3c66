// The execution workspace of a flexible team: a private git repository in
// the team folder holding a byte-exact copy of the project's source files
// (the baseline), the integration worktree the workers' branches are merged
// into, checkpoint commits, and the source snapshots every comparison uses.
//
// git never rewrites file contents here: the repository's own attribute file
// neutralises line-ending, filter and encoding attributes of the project, so
// what a release copies back are the bytes the workers left. git runs with a
// fixed identity, no system or user configuration, no hooks, no file-system
// monitor, literal pathspecs and an environment without secrets.
//
// Threads: sourceFiles, gitCommand and checkpoint may run on several worker
// threads at once, each on its own worktree; git commands on one worktree
// are issued one after another by their caller.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "team/state.h"

namespace brevon::team {

// Workspace-relative "/"-separated path → SHA-256 of the file's bytes.
using SourceSnapshot = std::map<std::string, std::string>;

inline constexpr size_t kSnapshotMaxFiles = 5000;
inline constexpr uint64_t kSnapshotMaxBytes = 64ull << 20;

// Whether a snapshot skips files and folders of this name wherever they are.
bool excludedSourceName(std::string_view name);

// The source files below `folder`: excluded names, unsafe paths and links
// are skipped; a pipe, socket or device fails it, as do more than 5000 files
// or 64 MiB.
platform::Result<SourceSnapshot> sourceFiles(const std::string& folder);

// sourceFiles of a worker's worktree, leaving out what the worker's runs
// leave behind and git does not track: files and folders git ignores,
// build output folders ("target", "build", "dist", "coverage" holding no
// tracked file) and pipes, sockets or devices. What git tracks is always
// in, and the limits count only what is in.
platform::Result<SourceSnapshot> workerSourceFiles(const platform::Context& ctx, const std::string& worktree);

// The person's project as the team copies it (the baseline) and compares
// it before a release: sourceFiles without runtime files, and, as of a
// worker's worktree, without what the project's own git (when the project
// folder is the top of a repository) ignores, untracked build output
// folders, pipes, sockets and devices; that git runs in a sandbox that
// sees the project read-only and has no network. The paths of `keep` are
// always in.
// Past the limits, the error says how much is left and where most of it
// lies.
platform::Result<SourceSnapshot> projectSourceFiles(const platform::Context& ctx, const std::string& root,
                                                    const SourceSnapshot* keep = nullptr);
// The payload of that error: something the person can act on, so it
// reaches them as it is.
struct ProjectTooLarge {};

// `env` without secret-like and program-internal variables, in its order.
std::vector<std::string> workerEnvironment(std::vector<std::string> env);
// The same of this process's environment.
std::vector<std::string> workerEnvironment();

// Where the runner's git finds the repository of a worktree: paths it
// derives from the layout of the execution folder (execution/<n>/snapshot,
// .../worktree, .../workers/<name>), never from a ".git" file that a worker
// may rewrite. Any other folder is taken to hold its own ".git" folder.
// Unless `creating`, both folders must exist as folders (not links).
struct GitPaths {
  std::string git_dir;
  std::string common_dir;
  std::string work_tree;
  // In an execution folder (not a folder holding its own repository).
  bool execution = false;
  // The only folder git may write: the execution folder, else the work
  // tree.
  std::string writable;
};
platform::Result<GitPaths> teamGitPaths(const std::string& dir, bool creating);

// Runs git in `dir` with the fixed settings and `args`, on the repository
// teamGitPaths gives, with settings and attributes of the runner's that
// keep every program a repository can name from running, and in a sandbox
// of its own (no network, the person's files read-only or hidden) in which
// only GitPaths::writable can be written, for whatever git runs anyway. Success gives its
// standard output trimmed (never its error stream, so parsed output holds
// only what git meant as output); failure "git <args>: <error output>", the
// output cut at 1500 bytes. Cancelling `ctx` stops git (asked first, so it
// removes its locks) and fails with the context's error as the cause.
platform::Result<std::string> gitCommand(const platform::Context& ctx, const std::string& dir,
                                         const std::vector<std::string>& args);

// The shared repository configuration (.git/config of the snapshot, which
// every worktree reads) and its attributes are the runner's: it seals them
// with the installation's key (Store::sealGitConfig) and puts them back
// when anything else changed them (Store::restoreGitConfig). A worker whose
// run changed them does not pass.
inline constexpr std::string_view kGitConfigChanged =
    "the worker changed the shared git configuration (.git/config); its run is not accepted";

// Creates the worktree `folder` on a new `branch` at `start`, from the
// repository of `from`, and checks that its repository is where
// teamGitPaths looks.
platform::Status addWorktree(const platform::Context& ctx, const std::string& from, const std::string& branch,
                             const std::string& folder, const std::string& start);

// Clears what a git of the team that is gone (killed with the program, or
// cut short) left in the repository of `dir`: its lock files, and with
// `abort_merge` a merge left half done. Only under the team's lease, when
// no git of the team's can be working on it; a git still at work there is
// an error, as is a merge that cannot be undone.
platform::Status clearStaleGit(const platform::Context& ctx, const std::string& dir, bool abort_merge);

// Commits everything the recovery snapshot of `worktree` holds (changes,
// additions and deletions) and sets `record.Commit` to the new commit.
// Runtime files, test caches and links never enter the commit, whoever
// staged them, and a merge left with unresolved conflicts is given up
// rather than committed with its markers.
platform::Result<std::string> checkpoint(const platform::Context& ctx, const std::string& worktree,
                                         ExecutionWorkspace& record, std::string_view message);

// The files of `before` that are missing from `after` because a symbolic
// link now stands at their path or at one of its folders: a release carries
// regular files only, so such a change is refused rather than read as the
// file's deletion.
std::vector<std::string> filesTurnedLinks(const std::string& folder, const SourceSnapshot& before,
                                          const SourceSnapshot& after);
inline constexpr std::string_view kFileTurnedLink =
    "a symbolic link replaced {}; links are not carried into the project, so write the file's content instead";

// Why `worktree` cannot be accepted as it stands: a merge still in progress
// or paths with unresolved conflicts; empty when neither.
platform::Result<std::string> unfinishedMerge(const platform::Context& ctx, const std::string& worktree);

// The permission bits to write a file of the worktree with (0644 when its
// status cannot be read).
mode_t sourceMode(const std::string& worktree, std::string_view rel);

}  // namespace brevon::team
