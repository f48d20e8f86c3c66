// The read-only preview of one file of a registered workspace: links are
// resolved, the file must stay inside the workspace, and it is opened
// through a handle that cannot leave it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history/store.h"

namespace brevon::conversations {

inline constexpr int64_t kPreviewLimit = 262144;

struct FilePreview {
  int status = 200;   // the HTTP status to answer
  std::string error;  // the sentence when status is not 200
  std::string path;   // relative to the workspace root, links resolved
  std::string content;
};

// Previews `path` (relative to the workspace, or absolute) of `workspace`,
// which must be a registered project of `store`. A file that resolves into
// one of `private_dirs` (the store root, the folder of the settings and the
// sign-in vault) is refused as if it lay outside the workspace.
FilePreview PreviewWorkspaceFile(const history::Store& store, std::string_view workspace, std::string_view path,
                                 const std::vector<std::string>& private_dirs);

}  // namespace brevon::conversations
