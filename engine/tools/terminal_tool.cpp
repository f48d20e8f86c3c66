/*
 * Turns one JSON call from the model into an operation on the shared terminal manager. Execute
 * decodes the arguments, reduces the action word to one of four, and then lists, starts, reads or
 * stops. The tool keeps no terminals itself, so what one call starts a later call can find by id
 * through the same manager. Failures come back as results whose text starts with "terminal: ", and
 * the start, output and stop paths share one conversion from snapshot to result.
 */
#include "engine/tools/terminal_tool.h"

#include "engine/tools/call_context.h"

#include "engine/tools/tool_args.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"

namespace brevon::tools {

using namespace std::chrono_literals;

std::shared_ptr<Terminals> NewTerminals() { return std::make_shared<Terminals>(); }

// Trimming and lowering come before the comparisons, so " LAUNCH " becomes "launch" and then
// "start". Execute relies on the empty return to detect an unknown word.
std::string NormalizeTerminalAction(std::string_view action) {
  std::string a = platform::utf8::ToLowerASCII(platform::utf8::TrimSpace(action));
  if (a == "start" || a == "run" || a == "launch") return "start";
  if (a == "stop" || a == "kill" || a == "terminate") return "stop";
  if (a == "output" || a == "logs" || a == "read") return "output";
  if (a == "list") return "list";
  return "";
}

// Keeps manager_ non-null, which Execute depends on because it dereferences the pointer without a
// check.
TerminalTool::TerminalTool(Workspace ws, std::string shell, std::shared_ptr<Terminals> manager)
    : ws_(std::move(ws)), shell_(std::move(shell)), manager_(manager ? std::move(manager) : NewTerminals()) {}

std::shared_ptr<TerminalTool> NewTerminalTool(Workspace ws, std::string shell, std::shared_ptr<Terminals> manager) {
  return std::make_shared<TerminalTool>(std::move(ws), std::move(shell), std::move(manager));
}

tools::Definition TerminalTool::Definition() const {
  // The qualifier is needed: inside the class, plain Definition names this method and hides the
  // type.
  tools::Definition d;
  d.Name = std::string(tools::names::kTerminal);
  d.Description =
      "Start and manage long-running background processes such as development servers and file watchers. Use start "
      "to launch one that keeps running between turns, list to review the open terminals, output to read what one "
      "has printed since an offset, and stop to shut one down. A command that finishes on its own belongs in the "
      "bash tool instead. On Windows commands run through cmd.exe, so use native Windows syntax or invoke "
      "PowerShell explicitly.";
  // The property names must match the keys Execute hands to ReadArguments. Only "action" is
  // required, since which other fields matter depends on it; the enum offers the four main words,
  // though synonyms are accepted too.
  d.Parameters = R"({
  "type": "object",
  "properties": {
    "action": {"type": "string", "enum": ["start", "list", "output", "stop"], "description": "start launches a command, list shows terminals, output reads captured output, stop terminates one."},
    "command": {"type": "string", "description": "Shell command to launch when action is start."},
    "id": {"type": "string", "description": "Terminal id from start or list. Required for output and stop."},
    "cwd": {"type": "string", "description": "Workspace-relative working directory for start. Defaults to the workspace root."},
    "offset": {"type": "integer", "description": "Character offset to read from, usually the endOffset of the previous read. Omit for the most recent output."},
    "tail": {"type": "integer", "description": "Maximum characters of recent output to return when offset is omitted (default 8000, maximum 64000)."},
    "wait_ms": {"type": "integer", "description": "For start, how long to wait for startup output before returning (maximum 5000). For stop, how long to wait before forcing it (maximum 10000)."}
  },
  "required": ["action"]
})";
  return d;
}

namespace {

struct TerminalArgs {
  std::string action, command, id, cwd;
  // Absent or null means "the latest output", unlike 0.
  std::optional<int64_t> offset;
  // An omitted tail or wait_ms stays 0, so neither can be told apart from an explicit 0.
  int64_t tail = 0;
  int64_t wait_ms = 0;
};

// Zero and negative waits mean "not given". With a fallback of 750ms, -5 gives 750ms, 3000 gives
// 3000ms and 20000 is cut to 10000ms.
std::chrono::milliseconds WaitOr(int64_t wait_ms, std::chrono::milliseconds fallback) {
  if (wait_ms <= 0) return fallback;
  return std::chrono::milliseconds(std::min<int64_t>(wait_ms, 10000));
}

// Copies the exit code as an optional, so a terminal without one yet yields a result without one.
// IsError is left for the caller to decide.
Result SnapshotResult(const TerminalRead& r, std::string text) {
  if (!r.set_aside.empty()) text += "\n\n" + r.set_aside;
  Result res = Text(std::move(text));
  res.ExitCode = r.exit_code;
  res.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count();
  return res;
}

}  // namespace

platform::Result<Result> TerminalTool::Execute(const platform::Context& ctx, std::string_view arguments) const {
  TerminalArgs args;
  if (auto bad = ReadArguments("terminal", arguments,
                               {{"action", &args.action},
                                {"command", &args.command},
                                {"id", &args.id},
                                {"cwd", &args.cwd},
                                {"tail", &args.tail},
                                {"wait_ms", &args.wait_ms},
                                {"offset", &args.offset}})) {
    return *bad;
  }
  const std::string action = NormalizeTerminalAction(args.action);
  if (action.empty()) {
    return ErrorResult(
        fmt::format("terminal: unknown action {}. Use start, list, output, or stop.", platform::Quote(args.action)));
  }
  // Needs neither command nor id, so it is answered before either is looked at.
  if (action == "list") return Text(manager_->FormatList());

  if (action == "start") {
    // The trimmed copy serves only this test; the command itself reaches the shell as it was
    // written.
    if (platform::utf8::TrimSpace(args.command).empty()) {
      return ErrorResult("terminal: a command is required to start a terminal.");
    }
    std::string cwd(platform::utf8::TrimSpace(args.cwd));
    std::string dir = ws_.Root();
    // An empty or "." cwd means the workspace root and skips Resolve. Anything else must resolve,
    // or the call ends before a process is started.
    if (!cwd.empty() && cwd != ".") {
      auto resolved = ws_.Resolve(cwd);
      if (!resolved) return ErrorResult("terminal: " + resolved.error().message());
      dir = *resolved;
    }
    // The sandbox is passed only for calls running without approval; for others the manager gets
    // null.
    auto r =
        manager_->Start(args.command, dir, shell_, WaitOr(args.wait_ms, 750ms), RunsUnasked(ctx) ? sandbox_ : nullptr);
    if (!r) return ErrorResult("terminal: " + r.error().message());
    Result res = SnapshotResult(*r, r->StartedMessage());
    // An error only if the command already ended with a nonzero code during the wait: exit 3 is
    // one, while exit 0 or a command still running is not.
    res.IsError = !r->running && r->exit_code && *r->exit_code != 0;
    return res;
  }

  // An empty id is not caught here; the manager's own error reports it for both remaining actions.
  const std::string id(platform::utf8::TrimSpace(args.id));
  if (action == "output") {
    // The optional is passed on whole, so that offset 0 stays distinct from no offset.
    auto r = manager_->Read(id, args.offset, args.tail);
    if (!r) return ErrorResult("terminal: " + r.error().message());
    return SnapshotResult(*r, r->Format());
  }
  // Reached by elimination, so a new action word from NormalizeTerminalAction would stop a
  // terminal unless handled above. The exit code of a stopped command does not set IsError.
  auto r = manager_->Stop(id, WaitOr(args.wait_ms, 2000ms));
  if (!r) return ErrorResult("terminal: " + r.error().message());
  return SnapshotResult(*r, r->StopMessage());
}

}  // namespace brevon::tools
