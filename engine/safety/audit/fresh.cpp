#include "engine/safety/audit/fresh.h"

#include <algorithm>
#include <array>
#include <vector>

#include "engine/safety/audit/jsonargs.h"
#include "engine/safety/audit/paths.h"
#include "engine/safety/audit/reader.h"
#include "engine/safety/audit/shell.h"
#include "engine/safety/audit/strict.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"

namespace brevon::audit {

namespace {

struct ProgramReason {
  std::string_view program;
  std::string_view reason;
};

constexpr std::string_view kUnboundedScript = "runs a script whose effects are not bounded by this command line";

constexpr std::array<ProgramReason, 17> kFreshPrograms = {{
    {"rm", "deletes files"},
    {"rmdir", "deletes directories"},
    {"unlink", "deletes a file"},
    {"shred", "destroys file contents"},
    {"truncate", "destroys file contents"},
    {"mv", "moves or overwrites files"},
    {"tee", "writes to files"},
    {"xargs", "constructs and runs another command"},
    {"parallel", "constructs and runs other commands"},
    {"osascript", "runs automation code with access to desktop applications"},
    {"powershell", kUnboundedScript},
    {"pwsh", kUnboundedScript},
    {"bash", kUnboundedScript},
    {"dash", kUnboundedScript},
    {"fish", kUnboundedScript},
    {"sh", kUnboundedScript},
    {"zsh", kUnboundedScript},
}};

bool containsAny(WordSpan args, std::initializer_list<std::string_view> triggers) {
  for (std::string_view a : args) {
    for (std::string_view t : triggers) {
      if (flagMatches(a, t)) return true;
    }
  }
  return false;
}

std::optional<std::string> inlineCodeReason(std::string_view program, WordSpan args) {
  if (program == "find" && containsAny(args, {"-delete", "-exec", "-execdir", "-ok", "-okdir"})) {
    return "find can delete files or execute another command";
  }
  if (program == "git" && containsAny(args, {"clean", "reset", "push", "restore", "checkout"})) {
    return "the Git operation can discard work or publish changes";
  }
  if ((program == "python" || program == "python3") && containsAny(args, {"-c"})) {
    return std::string(program) + " executes inline code";
  }
  if (program == "node" && containsAny(args, {"-e", "--eval"})) return "node executes inline code";
  if ((program == "perl" || program == "ruby") && containsAny(args, {"-e"})) {
    return std::string(program) + " executes inline code";
  }
  if (program == "php" && containsAny(args, {"-r"})) return "php executes inline code";
  return std::nullopt;
}

constexpr std::array<std::string_view, 16> kRememberedFlags = {
    "-g", "--global", "-f",    "--force", "--hard",       "-r",       "--recursive", "--delete",
    "-D", "-d",       "--all", "-a",      "--privileged", "--system", "--no-verify", "--dangerously-allow-all",
};

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string scopePart(std::string_view program, WordSpan args) {
  std::string part(program);
  if (isOneOf(program, {"go", "git", "npm", "pnpm", "yarn", "make", "cargo", "docker", "kubectl", "composer"})) {
    std::string sub = firstNonFlag(args);
    if (sub.empty()) return part;
    part += " " + sub;
    if (sub == "run" && isOneOf(program, {"npm", "pnpm", "yarn"})) {
      std::string script = firstNonFlagAfter(args, "run");
      if (!script.empty()) part += " " + script;
    }
    return part;
  }
  if (program == "php" && !args.empty() && baseName(args[0]) == "artisan") {
    part = "php artisan";
    if (args.size() > 1 && !args[1].starts_with('-')) part += " " + std::string(args[1]);
    return part;
  }
  if (isOneOf(program, {"node", "ruby", "perl", "python", "python3", "php"})) {
    std::string target = firstNonFlag(args);
    if (!target.empty()) part += " " + target;
  }
  return part;
}

}  // namespace

FreshApproval RequiresFreshApproval(std::string_view tool, std::string_view raw_args) {
  if (tool != "bash") return {};
  auto command = stringField(raw_args, "command");
  if (!command) return {true, "the Bash arguments could not be read"};
  return freshApprovalOfCommand(*command);
}

FreshApproval freshApprovalOfCommand(std::string_view command) {
  std::string_view line = platform::utf8::TrimSpace(command);
  if (line.empty()) return {true, "the Bash command is empty"};
  const CommandLine read(line);
  switch (read.problem()) {
    case CommandLine::Problem::kTooLong: return {true, std::string(kTooLongReason)};
    case CommandLine::Problem::kSubstitution: return {true, "the command runs hidden command substitution"};
    case CommandLine::Problem::kRedirect: return {true, "the command redirects output to a file"};
    case CommandLine::Problem::kFloor: return {true, read.floor()};
    case CommandLine::Problem::kUnreadable:
      // Only a line with no part at all (blank once comments are gone) is
      // harmless; anything else bash may read otherwise.
      if (read.reading().unreadable.empty() && read.parts().empty()) return {};
      return {true, "the command could not be read"};
    case CommandLine::Problem::kHereDocument:
      // Its text is data to the programs, which the rules below judge.
      if (read.reading().hides_words) return {true, std::string(kHiddenWordsReason)};
      break;
    case CommandLine::Problem::kHidden: return {true, std::string(kHiddenWordsReason)};
    case CommandLine::Problem::kNone: break;
  }
  return freshApprovalOfPrograms(read.parts());
}

FreshApproval freshApprovalOfPrograms(const SimpleCommands& parts) {
  for (const SimpleCommand& part : parts) {
    WordSpan w = dropAssignments(stripWrappers(part.words));
    if (w.empty()) continue;
    std::string_view program = baseName(w.front());
    WordSpan args = w.subspan(1);
    for (const ProgramReason& row : kFreshPrograms) {
      if (row.program == program) return {true, std::string(program) + " " + std::string(row.reason)};
    }
    if (auto why = inlineCodeReason(program, args)) return {true, *why};
  }
  return {};
}

namespace {

std::string rememberedFlagsOf(const SimpleCommands& parts) {
  std::vector<std::string_view> found;
  for (const SimpleCommand& part : parts) {
    for (std::string_view word : stripWrappers(part.words)) {
      if (!word.starts_with('-')) continue;
      for (std::string_view flag : kRememberedFlags) {
        if (flagMatches(word, flag) && std::find(found.begin(), found.end(), flag) == found.end()) {
          found.push_back(flag);
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out += ",";
    out += found[i];
  }
  return out;
}

}  // namespace

std::string rememberedFlags(std::string_view command) { return rememberedFlagsOf(simpleCommands(command)); }

std::string ApprovalScope(std::string_view tool, std::string_view raw_args) {
  const std::string name(tool);
  if (tool == "write" || tool == "edit") {
    auto path = stringField(raw_args, "path");
    if (!path || platform::utf8::TrimSpace(*path).empty()) return name + ":unreadable";
    return name + ":" + platform::path::Clean(*path);
  }
  if (tool != "bash") return name;
  auto command = stringField(raw_args, "command");
  if (!command) return "bash:unreadable";
  std::string_view line = platform::utf8::TrimSpace(*command);
  const CommandLine read(line);
  const SimpleCommands& parts = read.parts();
  std::string key;
  for (const SimpleCommand& part : parts) {
    WordSpan w = dropAssignments(stripWrappers(part.words));
    if (w.empty()) continue;
    key += key.empty() ? "bash:" : "+";
    key += scopePart(baseName(w.front()), w.subspan(1));
  }
  if (key.empty()) return "bash:empty";
  std::string flags = rememberedFlagsOf(parts);
  if (!flags.empty()) key += ":flags=" + flags;
  return key;
}

}  // namespace brevon::audit
