/*
 * Answers a preview request in stages, each able to end it with an HTTP status and a sentence. The
 * workspace must match a registered project, the requested path must resolve inside it and outside
 * the private folders, and the opened file must be regular, within the limit and text. The path
 * checks work on links already resolved, and the relative path they yield is the one then opened
 * beneath a handle on the workspace root.
 */
#include "desktop/conversations/workspace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/confined.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"

namespace brevon::conversations {

namespace {

FilePreview Refuse(int status, std::string text) {
  FilePreview p;
  p.status = status;
  p.error = std::move(text);
  return p;
}

// Rel gives "a.json" for /r/config and /r/config/a.json, but a path starting with ".." for
// /r/notes.txt, which is not local.
bool Inside(const std::string& root, const std::string& file) {
  auto rel = platform::path::Rel(root, file);
  return rel && platform::path::IsLocalRel(*rel);
}

}  // namespace

FilePreview PreviewWorkspaceFile(const history::Store& store, std::string_view workspace, std::string_view path,
                                 const std::vector<std::string>& private_dirs) {
  auto projects = store.Projects();
  if (!projects) return Refuse(503, "Brevon AI could not load your workspace");
  const char* not_registered = "choose a file in an existing workspace";
  if (workspace.empty()) return Refuse(403, not_registered);
  auto resolved = platform::path::EvalSymlinks(std::string(workspace));
  if (!resolved) return Refuse(404, "this workspace is unavailable");
  bool known = false;
  for (const auto& p : *projects) {
    // Only the requested side has its links resolved; the recorded path is merely cleaned, so a
    // project matches by its real path.
    known = known || platform::path::Clean(p.Workspace) == platform::path::Clean(*resolved);
  }
  if (!known || path.empty()) return Refuse(403, not_registered);

  auto again = platform::path::EvalSymlinks(std::string(workspace));
  if (!again) return Refuse(404, "this workspace is unavailable");
  auto root = platform::path::Abs(*again);
  if (!root) return Refuse(400, "this workspace could not be resolved");

  std::string target = platform::path::IsAbs(path) ? std::string(path) : platform::path::Join(*root, path);
  // Resolving before the containment test makes a link count as the place it points to. A missing
  // file ends here with 404, wherever it would have been.
  auto file = platform::path::EvalSymlinks(target);
  if (!file) return Refuse(404, "this file is unavailable");
  const char* outside = "choose a file inside this workspace";
  auto rel = platform::path::Rel(*root, *file);
  if (!rel || !platform::path::IsLocalRel(*rel)) return Refuse(403, outside);
  for (const auto& dir : private_dirs) {
    if (dir.empty()) continue;
    // The file's links are already resolved, so the private folder's must be too, or the two paths
    // could not be compared.
    std::string real = platform::path::ResolveLinks(platform::path::Clean(dir));
    if (Inside(real, *file)) return Refuse(403, outside);
  }

  int dir_fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Refuse(404, "this workspace is unavailable");
  platform::confined::Fd dir(dir_fd);
  // Non-blocking, so that a named pipe is reported instead of waiting for
  // a writer that never comes.
  auto fd = platform::confined::OpenAt(dir.get(), *rel, O_RDONLY | O_NONBLOCK, 0, *rel);
  if (!fd) return Refuse(404, "this file is unavailable");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(400, "choose a regular text file");

  std::string content;
  // The one byte beyond the limit tells 262144 bytes, which pass, from 262145, without reading the
  // rest of a large file.
  content.resize(static_cast<size_t>(kPreviewLimit) + 1);
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd->get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refuse(503, "Brevon AI could not read this file");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  if (static_cast<int64_t>(got) > kPreviewLimit) return Refuse(413, "this file exceeds the 256 KB preview limit");
  // A NUL byte is valid UTF-8, so it needs its own search.
  if (!platform::utf8::Valid(content) || content.find('\0') != std::string::npos) {
    return Refuse(415, "only UTF-8 text files can be previewed");
  }
  FilePreview ok;
  ok.path = *rel;
  ok.content = std::move(content);
  return ok;
}

}  // namespace brevon::conversations
