/*
 * Drives a browser through a runner and hands the model its output as bounded text, with an image
 * for a screenshot. Execute checks the arguments, turns the action into one or more commands for a
 * named session, and runs them in order under one shared time limit. For a screenshot it records
 * the folder's files beforehand, and AttachScreenshot uses that record to accept only a file that
 * is new or changed since. Problems with the image are added to the text and do not replace it.
 */
#include "engine/tools/browser.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/tools/bound.h"
#include "engine/tools/tool_args.h"
#include "platform/fs/confined.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/net/url.h"
#include "platform/text/utf8.h"
#include "platform/fs/walk.h"
#include "engine/tools/names.h"

namespace brevon::tools {

using namespace std::chrono_literals;

// Returns the URL as rendered from its parsed form, not the raw input. A blank URL becomes the
// local default for `open` but is an error for other actions, such as "url is required for goto".
platform::Result<std::string> ValidateBrowserURL(std::string_view url, std::string_view action) {
  std::string_view raw = platform::utf8::TrimSpace(url);
  if (raw.empty()) {
    if (action == "open") return std::string("http://localhost:3000");
    return platform::Fail(fmt::format("url is required for {}", action));
  }
  auto u = platform::url::Parse(raw);
  if (!u) return platform::Fail(platform::WrapErrorf(u.error(), "url is not valid: {}", u.error().message()));
  if (u->scheme != "http" && u->scheme != "https") return platform::Fail("only http and https URLs can be opened");
  if (u->user) return platform::Fail("URLs carrying credentials are refused");
  if (u->host.empty()) return platform::Fail("url is missing a host");
  return u->String();
}

namespace {

// Device and inode identify the file, and the change time in nanoseconds shows a rewrite in place.
// Two equal stamps are taken to mean the same untouched file.
FileStamp StampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

FolderState SnapshotFolder(const std::string& dir) {
  FolderState state;
  (void)platform::walk::Walk(dir, [&](const platform::walk::Entry& e) {
    struct stat st {};
    // Links are stamped as links and not followed. Folders are left out, since only files are
    // looked up later.
    if (e.type != platform::walk::Type::kDir &&
        ::fstatat(e.dir_fd, std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Keyed by the path relative to `dir`, the same form AttachScreenshot uses for its lookup.
      state.emplace(std::string(e.rel), StampOf(st));
    }
    return platform::walk::Action::kContinue;
  });
  return state;
}

// Finds the file that the output links to and loads it as an image. The result holds an image, a
// notice about its size, or neither when there is no link; an unreadable file or one not from this
// call is an error.
platform::Result<AttachedImage> AttachScreenshot(std::string_view output, const std::string& dir,
                                                 const FolderState& before, const Workspace& ws) {
  static const RE2 kLink(R"(\[[^\]]*\]\(([^)]+)\))");
  AttachedImage out;
  std::string target;
  re2::StringPiece input(output.data(), output.size());
  // Each match overwrites the one before, so the last Markdown link in the output is used.
  std::string found;
  while (RE2::FindAndConsume(&input, kLink, &found)) target = found;
  if (target.empty()) return out;

  // A relative link is resolved against the folder the commands ran in. Cleaning removes ".."
  // parts before the check that the path lies inside.
  const std::string path = platform::path::Clean(target.starts_with('/') ? target : platform::path::Join(dir, target));
  const std::string shown = ws.Display(path);
  auto unreadable = [&] {
    return platform::Fail(fmt::format("browser: the screenshot was not readable at {}", shown));
  };
  auto foreign = [&] {
    return platform::Fail(
        fmt::format("browser: {} was not saved by the browser during this call, so it was not attached", shown));
  };
  auto rel = platform::path::Rel(dir, path);
  // A link such as ../x.png resolves outside `dir` and is refused before anything is opened.
  if (!rel || !platform::path::IsLocalRel(*rel) || *rel == ".") return foreign();
  // No link is followed below the folder, so the file opened is the one
  // the folder holds under that name.
  auto fd = platform::confined::Open(dir, *rel, O_RDONLY | O_NONBLOCK);
  // ELOOP means a symbolic link stood in the path, which the browser's own file would not be;
  // other failures count as unreadable.
  if (!fd) return platform::fs::Errno(fd.error()) == ELOOP ? foreign() : unreadable();
  struct stat st {};
  // Type, stamp and size are taken from the open descriptor, so they describe the very file that
  // is read below. O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file
  // check then refuses.
  if (::fstat(fd->get(), &st) != 0) return unreadable();
  auto was = before.find(*rel);
  if (!S_ISREG(st.st_mode) || (was != before.end() && was->second == StampOf(st))) return foreign();
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > BrowserTool::kMaxImageBytes) {
    out.notice = fmt::format(
        "browser: the screenshot is {} KB and was saved to {} but not attached, because an image larger than {} KB "
        "would be re-sent on every later step.",
        size / 1024, shown, BrowserTool::kMaxImageBytes / 1024);
    return out;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable();
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The size was checked before reading, so this bounds memory if the file is still being
    // written.
    if (bytes.size() > BrowserTool::kMaxImageBytes) return unreadable();  // grew while being read
  }
  std::string ext = platform::utf8::ToLowerASCII(std::filesystem::path(path).extension().string());
  // The type follows the lower-cased extension, so "A.JPG" is a JPEG; an unknown or missing
  // extension counts as PNG.
  out.image = conversation::Image(ext == ".jpg" || ext == ".jpeg" ? "image/jpeg"
                                  : ext == ".webp"                ? "image/webp"
                                                                  : "image/png",
                                  platform::crypto::Sha256Hex(bytes), platform::crypto::Base64Encode(bytes));
  return out;
}

BrowserTool::BrowserTool(Workspace ws, std::shared_ptr<const BrowserRunner> runner, std::string session)
    : ws_(std::move(ws)), runner_(std::move(runner)), session_(std::move(session)) {}

std::shared_ptr<BrowserTool> NewBrowserTool(Workspace ws) {
  // The session name is derived from the root and must be computed before `ws` is moved into the
  // tool.
  std::string session = BrowserSessionName(ws.Root());
  return std::make_shared<BrowserTool>(std::move(ws), std::make_shared<ExecBrowserRunner>(), std::move(session));
}

std::shared_ptr<BrowserTool> BrowserTool::WithRunner(std::shared_ptr<const BrowserRunner> runner) {
  runner_ = std::move(runner);
  return shared_from_this();
}

tools::Definition BrowserTool::Definition() const {
  tools::Definition d;
  d.Name = std::string(tools::names::kBrowser);
  d.Description =
      "Drive a real browser to check a page the way a person would. Start with open on a URL (usually a local dev "
      "server), use snapshot to get the page structure with ref handles, and click, fill, type or press to act on a "
      "handle. Use console and requests to diagnose a page that misbehaves, and screenshot to save an image into the "
      "workspace. Call close when finished. The session persists between calls, so each call continues the same "
      "page.";
  d.Parameters = R"({
  "type": "object",
  "properties": {
    "action": {"type": "string", "enum": ["open", "snapshot", "click", "fill", "type", "press", "goto", "screenshot", "console", "requests", "close"], "description": "open starts or reuses the session and navigates; snapshot returns the page structure with ref handles; click, fill, type and press act on a ref; goto navigates; screenshot saves a PNG; console and requests list diagnostics; close shuts the session down."},
    "url": {"type": "string", "description": "http or https URL for open and goto. Defaults to a local development server when omitted on open."},
    "ref": {"type": "string", "description": "Element handle from a snapshot, such as e12. Required for click, fill, type and press."},
    "text": {"type": "string", "description": "Text to fill or type."},
    "key": {"type": "string", "description": "Key to press, for example Enter or Escape."},
    "target": {"type": "string", "description": "Optional element ref for a screenshot of one element instead of the page."},
    "timeout_ms": {"type": "integer", "description": "Maximum time for the call in milliseconds."}
  },
  "required": ["action"]
})";
  return d;
}

namespace {

// Searching resumes after the inserted text, so a replacement that contains `from` is not replaced
// again. `from` must not be empty, as it would match at every position.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string Trimmed(std::string_view s) { return std::string(platform::utf8::TrimSpace(s)); }

}  // namespace

platform::Result<Result> BrowserTool::Execute(const platform::Context& ctx, std::string_view arguments) const {
  BrowserArgs args;
  if (auto bad = ReadArguments("browser", arguments,
                               {{"action", &args.action},
                                {"url", &args.url},
                                {"ref", &args.ref},
                                {"text", &args.text},
                                {"key", &args.key},
                                {"target", &args.target},
                                {"timeout_ms", &args.timeout_ms}})) {
    return *bad;
  }
  // " Open " and "open" are the same action from here on, so the comparisons below need only the
  // lower-case form.
  args.action = platform::utf8::ToLowerASCII(platform::utf8::TrimSpace(args.action));
  if (args.action.empty()) return ErrorResult("browser: action is required");
  // Only these two actions use the URL, and the checked form replaces the argument before the
  // commands are built.
  if (args.action == "open" || args.action == "goto") {
    auto url = ValidateBrowserURL(args.url, args.action);
    if (!url) return ErrorResult("browser: " + url.error().message());
    args.url = *url;
  }
  auto commands = BuildBrowserCommands(session_, args);
  if (!commands) return ErrorResult("browser: " + commands.error().message());

  const std::string artifacts = platform::path::Join({ws_.Root(), ".brevon", "browser"});
  // Falls back to the workspace root when the artefact folder cannot be made, so the action can
  // still run.
  const std::string dir = platform::fs::MkdirAll(artifacts, 0755) ? artifacts : ws_.Root();

  // Zero or less gives 60 s, and 400000 ms is lowered to 300 s. The limit covers all commands of
  // the call together, not each one.
  auto limit = args.timeout_ms <= 0
                   ? std::chrono::milliseconds(60s)
                   : std::min<std::chrono::milliseconds>(std::chrono::milliseconds(args.timeout_ms), 300s);
  auto [call_ctx, cancel] = platform::WithTimeout(ctx, limit);
  const bool screenshot = args.action == "screenshot";
  FolderState before;
  // Must be taken before the first command runs; otherwise the new screenshot would be in the
  // record and be refused as old.
  if (screenshot) before = SnapshotFolder(dir);
  BrowserRun run;
  for (const BrowserCommand& command : *commands) {
    // Each run replaces the one before, so the model sees the output of the last command run,
    // which is the failed one if the loop stops early.
    run = runner_->Run(call_ctx, dir, command);
    // The program reports a failed step ("### Error") with a zero exit, and
    // typing after a failed focus would land in whatever had the focus.
    if (run.error || run.output.find("### Error") != std::string::npos) break;
  }
  cancel();
  std::string output = std::move(run.output);
  // The runner's error text is used only when the program printed nothing itself.
  if (run.error && output.empty()) output = run.error->message();

  // Paths under the artefact folder read as workspace paths.
  std::string shown = output;
  // Only the copy for the model is rewritten. The original output goes to AttachScreenshot, which
  // needs the real paths. Rewriting comes before the cut, so the omitted count refers to the text
  // as shown.
  if (shown.find(artifacts) != std::string::npos) ReplaceAll(shown, artifacts + "/", ".brevon/browser/");
  auto bounded = BoundText(shown, kHead, kTail);
  std::string text = JoinNotice(Trimmed(bounded.Text), bounded.Omitted);
  if (args.action == "close") text = Trimmed(text + "\n\nBrowser session closed.");

  Result r = Text(text);
  r.Omitted = bounded.Omitted;
  if (screenshot) {
    auto attached = AttachScreenshot(output, dir, before, ws_);
    std::string& body = r.Content.front().Text;
    if (!attached) {
      // A failed attachment is only added to the text, so the model still gets the browser's own
      // output.
      body = Trimmed(body + "\n\n" + attached.error().message());
    } else {
      // AttachScreenshot sets an image or a notice, never both, and this order relies on that:
      // push_back may move the content blocks, after which `body` must not be used.
      if (attached->image) r.Content.push_back(std::move(*attached->image));
      if (!attached->notice.empty()) body = Trimmed(body + "\n\n" + attached->notice);
    }
  }
  return r;
}

}  // namespace brevon::tools
