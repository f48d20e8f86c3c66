// The "write" and "edit" of a scheduled task that may write files. Nobody
// watches such a turn, so its writes go through a handle on the task's
// folder that no path can leave, by ".." or through a symbolic link, and
// each file is replaced whole by a rename: a reader sees the old content or
// the new, never half of it, and a failed write leaves the file untouched
// and no temporary file behind.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"
#include "desktop/turns/records.h"

namespace brevon::runner {

// An open handle on a task's folder. The runner opens it for the turn and
// closes it when the turn ends; a tool still holding it afterwards finds it
// closed. Close and the file tool's calls may come from different threads:
// mu_ guards the descriptor, shared by every call, exclusive for Close.
class TaskFolder {
 public:
  // Opens the folder at `root` (an absolute, link-resolved path).
  static platform::Result<std::shared_ptr<TaskFolder>> Open(const std::string& root);

  const std::string& root() const { return root_; }
  void Close();

  // The files the task wrote during this turn, by their cleaned paths
  // relative to the folder: running one of them is not left to the task.
  void NoteWritten(const std::string& rel);
  bool Wrote(const std::string& rel) const;
  // Whether the task may have changed a file of the folder this turn: a
  // write of the file tool, or a command let through that is not read-only.
  // From then on the project's own code may be the task's.
  void NoteChanged() { changed_ = true; }
  bool Changed() const { return changed_; }

 private:
  friend class ScheduledFileTool;
  TaskFolder(std::string root, platform::UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}

  const std::string root_;
  mutable std::shared_mutex mu_;
  platform::UniqueFd fd_ GUARDED_BY(mu_);  // invalid once closed
  mutable std::mutex written_mu_;
  std::vector<std::string> written_ GUARDED_BY(written_mu_);
  std::atomic<bool> changed_{false};
};

// Files that make a later command run a program (git's configuration and
// hooks, the project's shell and package-manager settings, editor tasks,
// installed command shims): a task that could write them would run code the
// next time anyone, the user included, runs git or npm in the folder.
bool ConfiguresPrograms(std::string_view rel);

// The folder of a turn that is an unattended task allowed to write files:
// the workspace root `root`, opened. Null for any other turn, and in plan
// mode, whose policy refuses writes anyway. Fails with "opening the
// scheduled task folder: <cause>".
platform::Result<std::shared_ptr<TaskFolder>> OpenTaskFolder(const turns::TurnRequest& request,
                                                             const std::string& root);

// Closes whatever folder `slot` holds when it goes, so that a turn's folder
// is closed on whichever path the turn ends. The slot must outlive it.
class FolderCloser {
 public:
  explicit FolderCloser(const std::shared_ptr<TaskFolder>& slot) : slot_(slot) {}
  FolderCloser(const FolderCloser&) = delete;
  FolderCloser& operator=(const FolderCloser&) = delete;
  ~FolderCloser() {
    if (slot_) slot_->Close();
  }

 private:
  const std::shared_ptr<TaskFolder>& slot_;
};

// Temporary files of a write sit beside the target under this prefix and a
// random version-4 UUID.
inline constexpr std::string_view kTaskTempPrefix = ".halvex-task-";

// Replaces the "write" or "edit" tool named by `definition`, whose
// definition it keeps unchanged. Arguments: one JSON object with "path",
// "content", "old" and "new" (missing keys read as empty); write uses path
// and content, edit path, old and new. Every refusal or failure is an error
// result; the error value is only the context's, when it ended.
class ScheduledFileTool : public tools::Tool {
 public:
  // `workspace`: the folder's path as the model names it (absolute paths
  // are taken relative to it).
  ScheduledFileTool(std::shared_ptr<TaskFolder> root, std::string workspace, tools::Definition definition)
      : root_(std::move(root)), workspace_(std::move(workspace)), definition_(std::move(definition)) {}

  tools::Definition Definition() const override { return definition_; }
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  const std::shared_ptr<TaskFolder> root_;
  const std::string workspace_;
  const tools::Definition definition_;
};

}  // namespace brevon::runner
