/*
 * Runs a shell command for the model and turns its outcome into text plus an exit code. The setup
 * methods store the environment, sandbox and notice callback, which Execute then only reads.
 * Execute parses the arguments, picks a time limit, an environment and whether to confine the
 * command, and feeds the output to both a bounded buffer and the call's observer while the command
 * runs. Afterwards it settles the exit code and adds the omission notice, any sandbox notes and
 * the status line, in that order.
 */
#include "engine/tools/bash.h"

#include "engine/tools/bound.h"
#include "engine/tools/call_context.h"
#include "engine/tools/child_env.h"
#include "engine/tools/output.h"
#include "engine/tools/tool_args.h"
#include "platform/text/duration.h"
#include "platform/process.h"
#include "platform/sandbox_controls.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"

namespace brevon::tools {

namespace process = platform::process;
using namespace std::chrono_literals;

BashTool::BashTool(Workspace ws, std::string shell, std::chrono::milliseconds timeout)
    : ws_(std::move(ws)), shell_(std::move(shell)), timeout_(timeout) {}

std::shared_ptr<BashTool> NewBashTool(Workspace ws) {
  return std::make_shared<BashTool>(std::move(ws), "/bin/bash", 60s);
}

// Held in an optional, so an empty list still counts as set and Execute does not fall back to the
// inherited environment. shared_from_this needs the tool to be owned by a shared_ptr already.
std::shared_ptr<BashTool> BashTool::WithEnvironment(std::vector<std::string> env) {
  environment_ = std::move(env);
  return shared_from_this();
}

std::shared_ptr<BashTool> BashTool::WithSandbox(std::shared_ptr<const platform::sandbox::Sandbox> sandbox) {
  sandbox_ = std::move(sandbox);
  return shared_from_this();
}

std::shared_ptr<BashTool> BashTool::WithIsolationNotice(std::function<bool()> first) {
  isolation_notice_ = std::move(first);
  return shared_from_this();
}

tools::Definition BashTool::Definition() const {
  tools::Definition d;
  d.Name = std::string(tools::names::kBash);
  d.Description =
      "Run a shell command in the workspace root. Returns the combined output and the exit code. Pipelines fail when "
      "any stage fails. Long output is truncated from the middle; a failing command is reported as a result, not as "
      "an error.";
  d.Parameters = R"({
  "type": "object",
  "properties": {
    "command": {"type": "string", "description": "The command to run."},
    "reason": {"type": "string", "description": "Explain why this exact command is needed for the user request. This is not user authorization."},
    "timeout_ms": {"type": "integer", "description": "Optional timeout in milliseconds."}
  },
  "required": ["command"]
})";
  return d;
}

platform::Result<Result> BashTool::Execute(const platform::Context& ctx, std::string_view arguments) const {
  std::string command;
  int64_t timeout_ms = 0;
  // The schema's `reason` is not read here. A missing `command` leaves the string empty, which the
  // next check turns into an error.
  if (auto bad = ReadArguments("bash", arguments, {{"command", &command}, {"timeout_ms", &timeout_ms}})) return *bad;
  if (platform::utf8::TrimSpace(command).empty()) return ErrorResult("bash: a command is required.");

  // Zero and negative values select the tool's own limit; 3600000 ms is lowered to the 600 s
  // maximum.
  std::chrono::milliseconds timeout = timeout_ms > 0 ? std::chrono::milliseconds(timeout_ms) : timeout_;
  if (timeout > kMaxTimeout) timeout = kMaxTimeout;
  auto [call_ctx, cancel] = platform::WithTimeout(ctx, timeout);
  // Cancels the call's context on every way out, including the early error return below.
  struct CancelOnExit {
    platform::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } release{cancel};

  process::Options opts;
  opts.argv = {shell_, "-o", "pipefail", "-c", command};
  opts.dir = ws_.Root();
  // The call's own environment wins over the tool's, and the tool's over the inherited one. All
  // but the middle branch set PWD to the root, so the shell does not start with another
  // directory's value or none.
  if (const std::vector<std::string>* env = CommandEnvironment(ctx)) {
    opts.env = WithoutProgramCredentials(*env);
    process::SetEnv(opts.env, "PWD", ws_.Root());
  } else if (environment_) {
    opts.env = WithoutProgramCredentials(*environment_);
  } else {
    opts.env = ChildEnvironment();
    process::SetEnv(opts.env, "PWD", ws_.Root());
  }
  const bool sandboxed = sandbox_ && RunsUnasked(ctx);
  std::vector<std::string> controls_before;
  if (sandboxed) {
    opts.sandbox = sandbox_;
    // Taken before the command starts, because SetAsideNewControlFiles needs the earlier state to
    // tell which files are new.
    controls_before = platform::sandbox::ControlFilesNow(*sandbox_);
  }
  process::RunOptions run_opts;
  run_opts.drain = kPipeDrain;

  process::HeadTail output(kHead, kTail);
  const auto started = platform::Clock::now();
  auto run = process::Run(call_ctx, opts, run_opts, [&](std::string_view bytes) {
    output.Append(bytes);
    ReportOutput(ctx, bytes, "combined");
  });
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::now() - started);

  // Read while the guard has not yet cancelled call_ctx. A caller's cancellation is not a deadline
  // error, so it ends as "Command exited -1." and not as a time-out.
  const auto done = call_ctx.Err();
  const bool timed_out = done && platform::Is(*done, platform::ErrDeadlineExceeded());
  int exit_code = 0;
  if (run && run->status.Success() && run->output_closed) {
    exit_code = 0;
  } else if (timed_out) {
    exit_code = -1;
  } else if (run) {
    // Also reached by a shell that succeeded while a background child still holds the output pipe
    // open.
    exit_code = run->status.Success() ? 0 : run->status.ExitCode();
  } else {
    return ErrorResult("bash: could not run the command: " + run.error().message());
  }

  std::string status = timed_out ? fmt::format("Command timed out after {}.", platform::FormatDuration(timeout))
                                 : fmt::format("Command exited {}.", exit_code);
  auto cut = output.Bound();
  tools::Omitted omitted;
  omitted.Unit = "bytes";
  omitted.Kind = std::string(cut.cut ? kOmittedExact : kOmittedNone);
  omitted.Count = static_cast<int64_t>(cut.omitted);
  // Only blank output is replaced; other text keeps its newlines, so "hi\n" is followed by a blank
  // line and one more newline before the status.
  std::string body = platform::utf8::TrimSpace(cut.text).empty() ? std::string("(no output)") : std::move(cut.text);

  std::string text = JoinNotice(body, omitted);
  // A command that needed the internet says why it failed, so the model
  // does not go looking for another way out.
  if (sandboxed && exit_code != 0 && sandbox_->isolation() == platform::sandbox::Isolation::kNamespaces &&
      !sandbox_->policy().network) {
    if (std::string note = platform::sandbox::NetworkNote(body); !note.empty()) text += "\n\n" + note;
  }
  if (sandboxed) {
    if (std::string note = platform::sandbox::SetAsideNewControlFiles(*sandbox_, controls_before); !note.empty())
      text += "\n\n" + note;
  }
  // The callback comes last in the condition, so its one "first" answer is not used up by calls
  // that would not show the notice.
  if (sandboxed && sandbox_->isolation() == platform::sandbox::Isolation::kReduced && isolation_notice_ &&
      isolation_notice_()) {
    text += "\n\n" + std::string(platform::sandbox::ReducedIsolationText());
  }
  Result r = Text(text + "\n\n" + status);
  r.Omitted = omitted;
  r.IsError = exit_code != 0;
  r.ExitCode = exit_code;
  r.DurationMs = duration.count();
  return r;
}

}  // namespace brevon::tools
