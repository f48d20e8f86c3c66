#include "desktop/runner/scheduled_file_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/diff/diff.h"
#include "platform/fs/confined.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/json/fields.h"
#include "platform/fs/path.h"
#include "platform/lock.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"

namespace brevon::runner {

namespace {

namespace path = platform::path;
namespace confined = platform::confined;
namespace fs = platform::fs;

constexpr std::string_view kNoPath = "Provide a file path inside the selected task folder.";
constexpr std::string_view kOutside = "The file must be inside the selected task folder.";
constexpr std::string_view kInaccessible = "The file must be accessible inside the selected task folder.";
constexpr std::string_view kNotRegular = "Scheduled file writes require a regular file inside the selected folder.";
constexpr std::string_view kUnreadable = "Could not read the file inside the selected task folder.";
constexpr std::string_view kEditMissing = "Read an existing file before editing it.";
constexpr std::string_view kNotOnce = "The old text must appear exactly once. Read the file before retrying.";
constexpr std::string_view kNoFolders = "Could not create directories inside the selected task folder.";
constexpr std::string_view kNoCreate = "Could not create a file inside the selected task folder.";
constexpr std::string_view kNoWrite = "Could not save the scheduled task file.";
constexpr std::string_view kNoRename = "Could not save the file inside the selected task folder.";
constexpr std::string_view kConfigures =
    "Scheduled file writes cannot change files that configure programs (.git, .halvex, .envrc, .npmrc, .yarnrc, "
    ".vscode/tasks.json, node_modules/.bin).";

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

tools::Result Refuse(std::string_view text) { return tools::ErrorResult(std::string(text)); }

// An absolute path with the links of its deepest resolvable folder
// resolved, so that a path through a link to the task folder is seen
// inside it. The last element stays as given: a link there is refused
// later, not followed.
std::string ResolveFolderLinks(const std::string& p) {
  std::string dir = path::Dir(p);
  std::string rest = path::Base(p);
  for (;;) {
    if (auto resolved = path::EvalSymlinks(dir)) return path::Join(*resolved, rest);
    if (dir == "/") return p;
    rest = path::Join(path::Base(dir), rest);
    dir = path::Dir(dir);
  }
}

// What is at the target before the write.
struct Existing {
  bool found = false;
  std::string content;
  mode_t mode = kNewFileMode;
};

std::optional<std::string> ReadAll(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Looks the target up without following a final link. A refusal is the
// error result to return.
std::variant<Existing, tools::Result> LookUp(int root_fd, const std::string& dir, const std::string& name,
                                             const std::string& display) {
  auto parent = confined::OpenAt(root_fd, dir, O_RDONLY | O_DIRECTORY, 0, display);
  if (!parent) {
    if (platform::fs::IsNotExist(parent.error())) return Existing{};
    return Refuse(kInaccessible);
  }
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Existing{};
    return Refuse(kInaccessible);
  }
  if (!S_ISREG(st.st_mode)) return Refuse(kNotRegular);
  // O_NONBLOCK: a pipe swapped in since the look-up must not hang the call.
  platform::UniqueFd file(::openat(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return Refuse(errno == ELOOP ? kNotRegular : kUnreadable);
  if (::fstat(file.get(), &st) != 0) return Refuse(kUnreadable);
  if (!S_ISREG(st.st_mode)) return Refuse(kNotRegular);
  auto content = ReadAll(file.get());
  if (!content) return Refuse(kUnreadable);
  return Existing{true, std::move(*content), static_cast<mode_t>(st.st_mode & 0777)};
}

}  // namespace

platform::Result<std::shared_ptr<TaskFolder>> TaskFolder::Open(const std::string& root) {
  platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return platform::Fail(platform::fs::OsError("open", root, errno));
  return std::shared_ptr<TaskFolder>(new TaskFolder(root, std::move(fd)));
}

platform::Result<std::shared_ptr<TaskFolder>> OpenTaskFolder(const turns::TurnRequest& request,
                                                             const std::string& root) {
  if (!request.ScheduledFileWrites || request.PlanMode) return std::shared_ptr<TaskFolder>();
  auto folder = TaskFolder::Open(root);
  if (!folder) return platform::Fail(platform::Wrap("opening the scheduled task folder", folder.error()));
  return folder;
}

bool ConfiguresPrograms(std::string_view rel) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) names.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    const bool last = i + 1 == names.size();
    if (name == ".git" || name == ".halvex") return true;
    if (last && (name == ".envrc" || name == ".npmrc" || name.starts_with(".yarnrc"))) return true;
    if (!last && name == ".vscode" && names[i + 1] == "tasks.json") return true;
    if (!last && name == "node_modules" && names[i + 1] == ".bin") return true;
  }
  return false;
}

void TaskFolder::NoteWritten(const std::string& rel) {
  NoteChanged();
  std::lock_guard lock(written_mu_);
  if (std::find(written_.begin(), written_.end(), rel) == written_.end()) written_.push_back(rel);
}

bool TaskFolder::Wrote(const std::string& rel) const {
  std::lock_guard lock(written_mu_);
  return std::find(written_.begin(), written_.end(), rel) != written_.end();
}

void TaskFolder::Close() {
  platform::UniqueLock lock(mu_);
  fd_.reset();
}

platform::Result<tools::Result> ScheduledFileTool::Execute(const platform::Context& ctx,
                                                           std::string_view arguments) const {
  if (auto err = ctx.Err()) return platform::Fail(*err);

  std::string rel, content, old_text, new_text;
  auto decoded = platform::json::Parse(arguments);
  if (!decoded ||
      !platform::json::ReadObject(*decoded, "object",
                                  {{"path", &rel}, {"content", &content}, {"old", &old_text}, {"new", &new_text}})) {
    return Refuse(kNoPath);
  }
  if (platform::utf8::TrimSpace(rel).empty()) return Refuse(kNoPath);

  if (path::IsAbs(rel)) {
    auto inside = path::Rel(workspace_, ResolveFolderLinks(rel));
    if (!inside) return Refuse(kOutside);
    rel = std::move(*inside);
  }
  rel = path::Clean(rel);
  if (rel == "." || rel == ".." || rel.starts_with("../")) return Refuse(kOutside);
  if (ConfiguresPrograms(rel)) return Refuse(kConfigures);

  platform::SharedLock lock(root_->mu_);
  const int root_fd = root_->fd_.get();
  if (root_fd < 0) return Refuse(kInaccessible);
  // Links among the folders are followed while they stay inside the task
  // folder; the file itself is never a link (LookUp refuses one).
  const std::string name = path::Base(rel);
  auto beneath =
      confined::ResolveBeneath(root_fd, root_->root(), path::Dir(rel), path::Join(root_->root(), path::Dir(rel)));
  if (!beneath) return Refuse(kInaccessible);
  const std::string dir = std::move(*beneath);
  // Judged again on the folder the links lead to: a link such as notes ->
  // .git would otherwise let a task plant a hook or a git setting.
  if (ConfiguresPrograms(path::Join(dir, name))) return Refuse(kConfigures);
  const std::string display = path::Join(root_->root(), dir);

  auto looked = LookUp(root_fd, dir, name, display);
  if (auto* refusal = std::get_if<tools::Result>(&looked)) return std::move(*refusal);
  const Existing& before = std::get<Existing>(looked);

  std::string after = std::move(content);
  if (definition_.Name == tools::names::kEdit) {
    if (!before.found) return Refuse(kEditMissing);
    if (old_text.empty()) return Refuse(kNotOnce);
    const size_t at = before.content.find(old_text);
    if (at == std::string::npos || before.content.find(old_text, at + old_text.size()) != std::string::npos) {
      return Refuse(kNotOnce);
    }
    after = before.content;
    after.replace(at, old_text.size(), new_text);
  }

  if (!confined::MkdirAllAt(root_fd, dir, kFolderMode, root_->root())) return Refuse(kNoFolders);
  auto parent = confined::OpenAt(root_fd, dir, O_RDONLY | O_DIRECTORY, 0, display);
  if (!parent) return Refuse(kNoFolders);

  // The process's umask would narrow a kept mode: an executable script
  // rewritten by a task stays executable. A new file is created as any
  // other, umask and all.
  auto written = fs::WriteFileAtomicAt(parent->get(), name, after,
                                       fs::AtomicWriteOptions{
                                           .mode = before.mode,
                                           .umask_applies = !before.found,
                                           .folder_sync = fs::FolderSync::kBestEffort,
                                           .temp_name = []() -> platform::Result<std::string> {
                                             auto uuid = platform::crypto::NewUUID();
                                             if (!uuid) return platform::Fail(uuid.error());
                                             return std::string(kTaskTempPrefix) + *uuid;
                                           },
                                           .ctx = &ctx,
                                       },
                                       display);
  if (!written) {
    switch (fs::FailedStep(written.error()).value_or(fs::AtomicStep::kCreate)) {
      case fs::AtomicStep::kCreate:
        // A cancelled task stops before the rename and says so.
        if (!fs::FailedStep(written.error())) {
          if (auto err = ctx.Err()) return platform::Fail(*err);
        }
        return Refuse(kNoCreate);
      case fs::AtomicStep::kRename:
      case fs::AtomicStep::kSyncFolder: return Refuse(kNoRename);
      default: return Refuse(kNoWrite);
    }
  }
  root_->NoteWritten(rel);

  tools::Result result = tools::Text(fmt::format("Saved {} ({} bytes).", rel, after.size()));
  result.Diff = diff::Lines(before.content, after);
  result.DiffTarget = rel;
  return result;
}

}  // namespace brevon::runner
