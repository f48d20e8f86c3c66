#include "desktop/runner/scheduled_guards.h"

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

#include "engine/safety/audit/approval.h"
#include "engine/safety/audit/auto.h"
#include "engine/safety/audit/shell.h"
#include "engine/safety/audit/strict.h"
#include "platform/fs/path.h"
#include "engine/tools/terminal_tool.h"
#include "platform/json/json.h"
#include "platform/json/fields.h"
#include "engine/tools/names.h"

namespace brevon::runner {

namespace {

// Whether a terminal call starts a process. Arguments the terminal tool
// cannot read start nothing: it refuses them itself.
bool StartsTerminal(std::string_view arguments) {
  auto v = platform::json::Parse(arguments);
  if (!v) return false;
  std::string action;
  if (!platform::json::ReadObject(*v, "object", {{"action", &action}})) return false;
  return tools::NormalizeTerminalAction(action) == "start";
}

std::string CommandOf(std::string_view arguments) {
  auto v = platform::json::Parse(arguments);
  std::string command;
  if (!v || !platform::json::ReadObject(*v, "object", {{"command", &command}})) return "";
  return command;
}

// A word of the command that names a file the task wrote, as the folder
// keeps it (relative and cleaned); quotes and an input redirection around
// the name do not hide it.
std::optional<std::string> NamesWrittenFile(const TaskFolder& folder, std::string_view command) {
  for (const audit::SimpleCommand& part : audit::simpleCommands(command)) {
    for (std::string_view raw : part.words) {
      std::string word;
      for (char c : raw) {
        if (c != '\'' && c != '"' && c != '\\') word.push_back(c);
      }
      while (!word.empty() && word.front() == '<') word.erase(0, 1);
      if (size_t eq = word.find('='); eq != std::string::npos && word.starts_with('-')) word = word.substr(eq + 1);
      if (word.empty()) continue;
      if (platform::path::IsAbs(word)) {
        auto rel = platform::path::Rel(folder.root(), word);
        if (!rel) continue;
        word = *rel;
      }
      word = platform::path::Clean(word);
      if (folder.Wrote(word)) return word;
    }
  }
  return std::nullopt;
}

// Programs that only move, copy or create files (or record them in git)
// and run none of the project's code. Every other program that is not one
// of the plain readers (a test runner, a package manager's scripts, an
// interpreter, a build, even those the strict audit lets a task without
// writes run) runs code that a task which has changed the folder may have
// written: package.json, conftest.py, a Makefile.
constexpr std::string_view kFileOperations[] = {"cd", "cp",      "git",   "install", "ln",  "mkdir",
                                                "mv", "rustfmt", "gofmt", "gofumpt", "tee", "touch"};

bool IsFileOperation(std::string_view program) {
  return std::ranges::find(kFileOperations, program) != std::end(kFileOperations);
}

// The programs of `line`'s simple commands, wrappers and assignments aside.
std::vector<std::string> ProgramsOf(std::string_view line) {
  std::vector<std::string> out;
  for (const audit::SimpleCommand& part : audit::simpleCommands(line)) {
    audit::WordSpan words = audit::stripWrappers(audit::dropAssignments(part.words));
    if (!words.empty()) out.emplace_back(audit::baseName(words[0]));
  }
  return out;
}

// Whether `line` may change a file even when the strict audit lets it run:
// it writes through a redirection or calls a file operation.
bool MayChangeFiles(std::string_view line) {
  if (line.find('>') != std::string_view::npos) return true;
  return std::ranges::any_of(ProgramsOf(line),
                             [](const std::string& p) { return p != "cd" && p != "git" && IsFileOperation(p); });
}

// The first program of `line` that may run the project's code, or nothing.
std::optional<std::string> RunsProjectCode(std::string_view line) {
  for (std::string& program : ProgramsOf(line)) {
    if (!IsFileOperation(program) && !audit::isReadOnlyCommand(program)) return std::move(program);
  }
  return std::nullopt;
}

}  // namespace

platform::Result<agent::Verdict> ScheduledFileGuard::AskThePerson(const platform::Context& ctx, std::string_view tool,
                                                                  std::string_view arguments, bool read_only,
                                                                  const audit::Transcript& transcript,
                                                                  const std::string& why, const std::string& line) {
  if (!ask_) return platform::Fail(audit::NewApprovalRequired(why + ": " + line));
  permission::Request req;
  req.Tool = std::string(tool);
  req.Arguments = std::string(arguments);
  req.OneTimeOnly = true;
  req.RiskReason = why;
  req.Transcript = &transcript;
  auto answer = ask_->Ask(ctx, req);
  if (!answer) return platform::Fail(answer.error());
  if (!answer->Granted) return agent::Verdict::Refuse("Permission denied: the person did not allow this command.");
  folder_->NoteChanged();
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

platform::Result<agent::Verdict> ScheduledFileGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                            std::string_view arguments, bool read_only,
                                                            const audit::Transcript& transcript) {
  if (tool == tools::names::kWrite || tool == tools::names::kEdit) return agent::Verdict::Run();
  const bool command = tool == tools::names::kBash || (tool == tools::names::kTerminal && StartsTerminal(arguments));
  if (command && folder_) {
    const std::string line = CommandOf(arguments);
    if (auto written = NamesWrittenFile(*folder_, line)) {
      return AskThePerson(ctx, tool, arguments, read_only, transcript,
                          "runs " + *written + ", a file this scheduled task wrote", line);
    }
    const bool changes = !audit::Assess("bash", arguments, transcript).Allowed() || MayChangeFiles(line);
    if (changes) {
      audit::AutoDecision inside = audit::assessAutoCommand(line, folder_->root());
      if (!inside.Allowed())
        return agent::Verdict::Refuse(std::string(kScheduledOutsideCommandText) + inside.Explain());
    }
    if (folder_->Changed()) {
      if (auto program = RunsProjectCode(line)) {
        return AskThePerson(ctx, tool, arguments, read_only, transcript,
                            "runs " + *program + " on files this scheduled task may have changed", line);
      }
    }
    if (changes) folder_->NoteChanged();
  }
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

platform::Result<agent::Verdict> ScheduledNoWriteGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                               std::string_view arguments, bool read_only,
                                                               const audit::Transcript& transcript) {
  if (tool == tools::names::kWrite || tool == tools::names::kEdit || tool == tools::names::kProjectFilesWrite) {
    return agent::Verdict::Refuse(std::string(kScheduledNoWriteText));
  }
  // A terminal's command is judged as a bash command would be: the same
  // shell runs it, only in the background.
  const bool command =
      (tool == tools::names::kBash && !read_only) || (tool == tools::names::kTerminal && StartsTerminal(arguments));
  if (command) {
    audit::Decision d = audit::Assess("bash", arguments, transcript);
    if (!d.Allowed()) return agent::Verdict::Refuse(std::string(kScheduledNoWriteCommandText) + d.Explain());
  }
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

platform::Result<agent::Verdict> ScheduledMCPGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                           std::string_view arguments, bool read_only,
                                                           const audit::Transcript& transcript) {
  if (std::find(allowed_.begin(), allowed_.end(), tool) != allowed_.end()) return agent::Verdict::Run();
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

std::shared_ptr<agent::Guard> ScheduledGuardChain(std::shared_ptr<agent::Guard> permission,
                                                  const turns::TurnRequest& request,
                                                  const std::shared_ptr<TaskFolder>& folder,
                                                  std::shared_ptr<permission::Prompter> ask) {
  std::shared_ptr<agent::Guard> guard = std::move(permission);
  if (request.PlanMode) return guard;
  if (folder) guard = std::make_shared<ScheduledFileGuard>(std::move(guard), folder, std::move(ask));
  if (request.Scheduled && !request.ScheduledFileWrites) {
    guard = std::make_shared<ScheduledNoWriteGuard>(std::move(guard));
  }
  if (request.ScheduledMCP) guard = std::make_shared<ScheduledMCPGuard>(std::move(guard), request.ScheduledMCPTools);
  return guard;
}

}  // namespace brevon::runner
