// The browser tool: drives a real browser through the automation program
// (browser_runner.h), run once per call in the workspace's artefact folder.
// The browser session lives in that program between calls under a name
// derived from the workspace root, so calls continue on the same page.
// Screenshots it saves are attached to the result as images.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/conversation/message.h"
#include "engine/tools/browser_runner.h"
#include "engine/tools/tool.h"
#include "engine/tools/workspace.h"

namespace brevon::tools {

// The normalised URL for open and goto, or the refusal (without the tool's
// prefix). An empty URL opens a local development server for open.
platform::Result<std::string> ValidateBrowserURL(std::string_view url, std::string_view action);

// What the program's output folder held before a call: each file (by its
// path below the folder) with what changes whenever it is written.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
using FolderState = std::map<std::string, FileStamp>;
FolderState SnapshotFolder(const std::string& dir);

// A screenshot named by the last Markdown link of the program's output: an
// image block, or a notice when the file is too large to send with every
// later request. Relative links are taken against `dir`, the folder the
// program ran in; paths in texts are shown relative to the workspace. Only
// a regular file below `dir` that the program wrote during the call (new or
// changed since `before`) is attached: the output also carries text of the
// page, whose links must not reach other files.
struct AttachedImage {
  std::optional<conversation::Block> image;
  std::string notice;
};
platform::Result<AttachedImage> AttachScreenshot(std::string_view output, const std::string& dir,
                                                 const FolderState& before, const Workspace& ws);

class BrowserTool : public Tool, public std::enable_shared_from_this<BrowserTool> {
 public:
  static constexpr uint64_t kMaxImageBytes = 3000000;
  static constexpr size_t kHead = 24576;
  static constexpr size_t kTail = 4096;

  BrowserTool(Workspace ws, std::shared_ptr<const BrowserRunner> runner, std::string session);

  // Replaces the runner (setup only, before the tool serves calls). Gives
  // back this tool.
  std::shared_ptr<BrowserTool> WithRunner(std::shared_ptr<const BrowserRunner> runner);

  tools::Definition Definition() const override;
  // Never gives an error: argument problems are error results beginning
  // "browser: "; the program's own failures are ordinary content.
  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  Workspace ws_;
  std::shared_ptr<const BrowserRunner> runner_;
  std::string session_;
};

// The tool on `ws` with an ExecBrowserRunner and the root's session name.
std::shared_ptr<BrowserTool> NewBrowserTool(Workspace ws);

}  // namespace brevon::tools
