#include "engine/tools/browser_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/tools/child_env.h"
#include "platform/crypto.h"
#include "platform/fs/path.h"
#include "platform/process.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace brevon::tools {

namespace process = platform::process;

std::string BrowserSessionName(std::string_view root) {
  return "brevon-" + platform::crypto::Sha256Hex(root).substr(0, 12);
}

// Inputs and text areas get the caret at their end, editable elements the
// selection collapsed to their end; other elements are only focused.
const std::string_view kBrowserFocusScript =
    "el => { el.focus(); try { const n = el.value.length; el.setSelectionRange(n, n); } catch (e) { "
    "if (el.isContentEditable) { const s = el.ownerDocument.getSelection(); s.selectAllChildren(el); "
    "s.collapseToEnd(); } } }";

platform::Result<std::vector<BrowserCommand>> BuildBrowserCommands(const std::string& session, const BrowserArgs& a) {
  auto blank = [](const std::string& s) { return platform::utf8::TrimSpace(s).empty(); };
  const std::string s = "-s=" + session;
  std::vector<std::string> args = {s};
  const std::string& act = a.action;
  if (act == "open" || act == "goto") {
    args.insert(args.end(), {act, a.url});
  } else if (act == "click" || act == "fill" || act == "type") {
    if (blank(a.ref)) return platform::Fail(fmt::format("ref is required for {}; take a snapshot first", act));
    if (act == "type") {
      return std::vector<BrowserCommand>{{s, "eval", std::string(kBrowserFocusScript), a.ref}, {s, "type", a.text}};
    }
    args.insert(args.end(), {act, a.ref});
    if (act != "click") args.push_back(a.text);
  } else if (act == "press") {
    if (blank(a.key)) return platform::Fail("key is required for press");
    args.insert(args.end(), {act, a.key});
  } else if (act == "snapshot" || act == "console" || act == "requests" || act == "close") {
    args.push_back(act);
  } else if (act == "screenshot") {
    args.push_back(act);
    if (!a.target.empty()) args.push_back(a.target);
  } else {
    return platform::Fail(fmt::format("unknown action {}", platform::Quote(act)));
  }
  return std::vector<BrowserCommand>{std::move(args)};
}

namespace {

bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> LocalPlaywrightCLI(const std::vector<std::string>& start_dirs) {
  for (const auto& start : start_dirs) {
    std::string dir = platform::path::Clean(start);
    for (int i = 0; i < 6; ++i) {
      for (const char* pkg : {"playwright-core", "playwright"}) {
        std::string cli = platform::path::Join({dir, "node_modules", pkg, "cli.js"});
        if (IsFile(cli)) return cli;
      }
      std::string parent = platform::path::Dir(dir);
      if (parent == dir) break;
      dir = parent;
    }
  }
  return std::nullopt;
}

std::vector<std::string> PlaywrightSearchStarts() {
  // Never the working folder: it is wherever the program was started, and
  // a cli.js in it or above it (a project, a home folder) may have been put
  // there by a command that ran unasked; what is found here runs outside
  // any sandbox.
  std::vector<std::string> dirs;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) dirs.push_back(platform::path::Dir(std::string(buf, static_cast<size_t>(n))));
  return dirs;
}

platform::Result<std::vector<std::string>> ResolveBrowserCommand(std::string_view command,
                                                                 const std::vector<std::string>& start_dirs,
                                                                 std::optional<std::string_view> path_list) {
  if (!platform::utf8::TrimSpace(command).empty()) return std::vector<std::string>{std::string(command), "cli"};
  if (auto cli = LocalPlaywrightCLI(start_dirs)) return std::vector<std::string>{"node", *cli, "cli"};
  if (auto p = process::LookPath("playwright-cli", path_list)) return std::vector<std::string>{*p};
  if (auto p = process::LookPath("playwright", path_list)) return std::vector<std::string>{*p, "cli"};
  return platform::Fail(
      "browser: no browser automation CLI was found. Install it with `npm install -g playwright` (or add "
      "playwright-core to this project), then run `npx playwright install chromium` to fetch the browser.");
}

namespace {

// How a failed run reads: "exit status 2", "signal: killed", or why the
// context ended.
std::string FailureText(const process::RunResult& r, const platform::Context& ctx) {
  if (r.killed) {
    if (auto err = ctx.Err()) return err->message();
  }
  if (r.status.exited) return fmt::format("exit status {}", r.status.code);
  std::string name = r.status.signal != 0 ? ::strsignal(r.status.signal) : "unknown";
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

}  // namespace

BrowserRun ExecBrowserRunner::Run(const platform::Context& ctx, const std::string& dir,
                                  const std::vector<std::string>& args) const {
  BrowserRun out;
  auto prefix = ResolveBrowserCommand(Command, PlaywrightSearchStarts(), std::nullopt);
  if (!prefix) {
    out.error = prefix.error();
    return out;
  }
  process::Options opts;
  opts.argv = std::move(*prefix);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  opts.env = Env.empty() ? ChildEnvironment() : WithoutProgramCredentials(Env);
  // The automation program looks for a browser of its own by default; the
  // system's Chromium is the one this machine has.
  if (::access("/usr/bin/chromium", X_OK) == 0) {
    if (!process::GetEnv(opts.env, "PLAYWRIGHT_MCP_EXECUTABLE_PATH")) {
      process::SetEnv(opts.env, "PLAYWRIGHT_MCP_EXECUTABLE_PATH", "/usr/bin/chromium");
    }
    if (!process::GetEnv(opts.env, "PLAYWRIGHT_MCP_BROWSER"))
      process::SetEnv(opts.env, "PLAYWRIGHT_MCP_BROWSER", "chromium");
  }

  std::string collected;
  auto run = process::Run(ctx, opts, {}, [&](std::string_view b) { collected.append(b); });
  out.output = std::string(platform::utf8::TrimSpace(collected));
  if (run && run->status.Success()) return out;
  std::string failure = run ? FailureText(*run, ctx) : run.error().message();
  out.output = out.output.empty() ? failure : out.output + "\n\n" + failure;
  out.error = platform::Error(out.output);
  return out;
}

}  // namespace brevon::tools
