// What a created or edited task must be: its fields within their limits, a
// folder the user may give an unattended run, connection tools the cloud
// workspace offers for scheduled use and a model the account can use.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/schedules/service.h"
#include "platform/fs/path.h"
#include "platform/json/fields.h"

namespace brevon::schedules {

namespace json = platform::json;

namespace {

constexpr std::string_view kInvalidTaskText = "choose a local folder, model, valid frequency and future start time";

// Follows symbolic links, so a link to a folder counts as one. The path ends at its first NUL byte
// here; UnfitTaskFolder later refuses a folder holding such a byte.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ValidTask(const LocalTask& t, SysTime now) {
  // Counts bytes, not characters, and the limit itself is allowed: a name of 120 bytes passes, one
  // of 121 does not.
  auto within = [](const std::string& s, size_t max) { return !s.empty() && s.size() <= max; };
  static const std::string_view kFrequencies[] = {"once", "hourly", "daily", "weekly"};
  // The leading slash is tested before the folder is looked up, since a relative path would be
  // read against the process's working directory. A start time equal to `now` is too late.
  return within(t.Name, 120) && within(t.Prompt, 16000) && within(t.Model, 80) && t.Workspace.starts_with("/") &&
         IsDirectory(t.Workspace) && TimezoneLoads(t.Timezone) &&
         std::find(std::begin(kFrequencies), std::end(kFrequencies), t.Frequency) != std::end(kFrequencies) &&
         t.NextRun > now;
}

// The names of the cloud workspace's {"data": [{"name": text}, ...]}; none
// when the reply has another shape.
std::optional<std::vector<std::string>> ToolNamesOf(const std::string& reply) {
  auto v = json::ParseFirst(reply);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  std::vector<std::string> names;
  const json::Value* data = json::Find(*v, "data");
  // No list means no tools, not a bad reply: CheckTask then finds the selected names missing and
  // answers about the tools.
  if (!data || data->is_null()) return names;
  if (!data->is_array()) return std::nullopt;
  for (const json::Value& entry : *data) {
    std::string name;
    if (!entry.is_null() && !entry.is_object()) return std::nullopt;
    if (!entry.is_null() && !json::ReadFields(entry, "", {{"name", &name}})) return std::nullopt;
    names.push_back(std::move(name));
  }
  return names;
}

// Compares whole path names: below "/home/u", "/home/u/work" gives "work" and counts, while
// "/home/user2" gives "../user2" and does not. Both paths should be resolved or cleaned first.
bool Below(const std::string& dir, const std::string& path, bool or_equal) {
  if (dir.empty()) return false;
  if (path == dir) return or_equal;
  auto rel = platform::path::Rel(dir, path);
  return rel && platform::path::IsLocalRel(*rel) && *rel != ".";
}

// Folders of the system, which no unattended task works in.
bool SystemFolder(const std::string& path) {
  static const std::string_view kSystem[] = {"/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                             "/proc", "/run",  "/sbin", "/srv", "/sys", "/usr",   "/var"};
  // The root is matched by equality alone; in the list it would take in every absolute path.
  return path == "/" || std::any_of(std::begin(kSystem), std::end(kSystem),
                                    [&](std::string_view s) { return Below(std::string(s), path, true); });
}

}  // namespace

// The projects are read anew at each call, so one added later counts without a restart. A failed
// read gives no folders, which admits nothing outside the home folder.
ProjectFolders ProjectFoldersOf(std::shared_ptr<const history::Store> store) {
  return [store = std::move(store)] {
    std::vector<std::string> folders;
    if (auto projects = store->Projects()) {
      for (const history::Project& p : *projects) folders.push_back(p.Workspace);
    }
    return folders;
  };
}

// An empty result means the folder is fit. The refusals for system, home and private folders come
// before the project list is read, so a project recorded in one of them does not open it.
std::optional<std::string_view> UnfitTaskFolder(const std::string& folder, std::string home,
                                                const ProjectFolders& projects,
                                                const std::vector<std::string>& private_folders) {
  constexpr std::string_view kUnfit = "choose a folder inside your home folder or a project folder";
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there and
  // count as control characters.
  if (std::any_of(folder.begin(), folder.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return kInvalidTaskText;
  }
  auto resolved = platform::path::EvalSymlinks(folder);
  if (!resolved) return kInvalidTaskText;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env == nullptr ? "" : env;
  }
  // The task's folder is compared in resolved form, so the home must be too. A home that does not
  // resolve is compared as given.
  if (!home.empty()) {
    if (auto h = platform::path::EvalSymlinks(home)) home = *h;
  }
  if (SystemFolder(*resolved) || *resolved == home) return kUnfit;
  for (const std::string& own : private_folders) {
    const std::string real = platform::path::EvalSymlinks(own).value_or(platform::path::Clean(own));
    // Refused both ways. With a private "/home/u/work/store", both "/home/u/work/store/x" and its
    // parent "/home/u/work" are refused, but "/home/u/work/notes" is not.
    if (Below(real, *resolved, true) || Below(*resolved, real, false)) return kProgramFolderText;
  }
  if (Below(home, *resolved, false)) {
    // The first name below the home folder.
    auto rel = platform::path::Rel(home, *resolved);
    // Looks at the first name alone: ".config/app" is refused, "work/.cache" is not. As the path
    // is resolved, a plainly named link to a hidden folder is caught.
    if (rel && rel->starts_with('.')) return kHiddenHomeFolderText;
    return std::nullopt;
  }
  if (projects) {
    for (const std::string& p : projects()) {
      if (Below(platform::path::Clean(p), *resolved, true)) return std::nullopt;
    }
  }
  return kUnfit;
}

// May change `task`: the folder when writes are allowed, the cloud project when no connection is
// selected. Callers must save the task as it stands afterwards. Local checks run first, so a bad
// field costs no request to the cloud workspace.
std::optional<Service::Refusal> Service::CheckTask(const platform::Context& ctx, LocalTask& task,
                                                   const std::string& key) const {
  if (!ValidTask(task, Now())) return Refusal{422, std::string(kInvalidTaskText)};
  if (auto unfit = UnfitTaskFolder(task.Workspace, needs_.home, needs_.project_folders, needs_.private_folders)) {
    return Refusal{422, std::string(*unfit)};
  }
  if (task.AllowFileWrites) {
    // The task's writes are confined to the folder as it resolves now.
    auto resolved = platform::path::EvalSymlinks(task.Workspace);
    if (!resolved) return Refusal{422, "choose an accessible local folder before allowing file writes"};
    task.Workspace = *resolved;
  }
  auto selection = LocalMCPSelection(task.MCPTools);
  if (!selection) return Refusal{422, selection.error().message()};
  if (!selection->ConnectionIDs.empty()) {
    // Starts as a failure, so having no cloud workspace ends in the same refusal as a failed
    // request.
    platform::Result<std::string> reply = platform::Fail("no cloud workspace");
    if (needs_.cloud) {
      reply = needs_.cloud->WorkspaceTools(ctx, task.CloudProjectID, key, selection->ConnectionIDs, true,
                                           selection->ToolNames);
    }
    auto offered = reply ? ToolNamesOf(*reply) : std::nullopt;
    if (!offered) return Refusal{422, "review the selected MCP connections and scheduled access before saving"};
    for (const std::string& name : selection->ToolNames) {
      if (std::find(offered->begin(), offered->end(), name) == offered->end()) {
        return Refusal{422, "choose only available MCP tools enabled for scheduled use"};
      }
    }
  } else {
    task.CloudProjectID.clear();
  }
  // A model list that cannot be read refuses the task just as an unlisted model does.
  auto models = needs_.runner->Models(ctx);
  if (!models ||
      std::none_of(models->begin(), models->end(), [&](const turns::Model& m) { return m.ID == task.Model; })) {
    return Refusal{422, "choose a model available to this account"};
  }
  return std::nullopt;
}

}  // namespace brevon::schedules
