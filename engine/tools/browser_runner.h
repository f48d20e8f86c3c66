// Running the browser automation program: how its command is found, how an
// action becomes its command line, and the runner that starts it.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace brevon::tools {

// What one run of the outside program gave: its output text, and the
// failure when it did not succeed (the failure's text then also ends the
// output).
struct BrowserRun {
  std::string output;
  std::optional<platform::Error> error;
};

// Runs the outside program once per call. Implementations may be called
// from any thread.
class BrowserRunner {
 public:
  virtual ~BrowserRunner() = default;
  // `args` is the action's command line ("-s=<session>", the action, ...);
  // the program runs in `dir` and is killed when `ctx` ends.
  virtual BrowserRun Run(const platform::Context& ctx, const std::string& dir,
                         const std::vector<std::string>& args) const = 0;
};

// Starts the automation program as a child process in its own process
// group; the group is killed when the context ends.
//
// The program keeps each browser session in a daemon that detaches from
// its caller and would otherwise outlive this process by up to an hour.
// A runner owns the sessions it ran in: when the last runner of this
// process that ran in a session is destroyed, or when the process exits,
// the session's daemon and its browser are ended.
class ExecBrowserRunner : public BrowserRunner {
 public:
  ExecBrowserRunner() = default;
  ExecBrowserRunner(const ExecBrowserRunner&) = delete;
  ExecBrowserRunner& operator=(const ExecBrowserRunner&) = delete;
  ~ExecBrowserRunner() override;

  // The program, run with "cli" first; blank means "find it": a local
  // playwright-core or playwright package, then playwright-cli or
  // playwright on the search path.
  std::string Command;
  // The child's complete environment; empty inherits this process's. Either
  // way the program's own credentials are removed, and on a machine with
  // /usr/bin/chromium the variables that point the program at it are added
  // unless set.
  std::vector<std::string> Env;

  BrowserRun Run(const platform::Context& ctx, const std::string& dir,
                 const std::vector<std::string>& args) const override;

 private:
  mutable std::mutex mu_;
  // The session names this runner ran in.
  mutable std::set<std::string> sessions_ GUARDED_BY(mu_);
};

// The live processes of `session` that this process's runners started:
// the program's daemon and the browser with everything the browser
// started (its helpers rewrite their environment, so they are found by the
// browser's session and by their parents).
std::vector<int> BrowserSessionProcesses(std::string_view session);

// "brevon-" and the first 6 bytes of the SHA-256 of the root, in hex.
std::string BrowserSessionName(std::string_view root);

struct BrowserArgs {
  std::string action{};  // trimmed and lower-cased
  std::string url{}, ref{}, text{}, key{}, target{};
  int64_t timeout_ms = 0;
};
// The command lines of an action ("-s=<session>", the command, ...), run in
// order, or the refusal. Every action is one command but type: the program
// types only into the focused element, so the ref is focused first, with
// the caret after what the element already holds.
using BrowserCommand = std::vector<std::string>;
platform::Result<std::vector<BrowserCommand>> BuildBrowserCommands(const std::string& session, const BrowserArgs& a);
// The script that focuses the type target.
extern const std::string_view kBrowserFocusScript;

// The first node_modules/{playwright-core,playwright}/cli.js file found in
// each start folder or its parents (six folders per start at most).
std::optional<std::string> LocalPlaywrightCLI(const std::vector<std::string>& start_dirs);
// The folder of this process's executable: the program's own install.
std::vector<std::string> PlaywrightSearchStarts();
// The program and its leading arguments for `command`; bare names are
// looked up on `path_list` (this process's PATH when absent).
platform::Result<std::vector<std::string>> ResolveBrowserCommand(std::string_view command,
                                                                 const std::vector<std::string>& start_dirs,
                                                                 std::optional<std::string_view> path_list);

}  // namespace brevon::tools
