#include "engine/safety/audit/fresh.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <vector>

#include "engine/safety/audit/jsonargs.h"
#include "engine/safety/audit/options.h"
#include "engine/safety/audit/paths.h"
#include "engine/safety/audit/reader.h"
#include "engine/safety/audit/shell.h"
#include "engine/safety/audit/strict.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"
#include "engine/tools/terminal_tool.h"

namespace brevon::audit {

namespace {

struct ProgramReason {
  std::string_view program;
  std::string_view reason;
};

constexpr std::string_view kUnboundedScript = "runs a script whose effects are not bounded by this command line";

constexpr std::string_view kRunsCommand = "constructs and runs another command";

constexpr std::array<ProgramReason, 49> kFreshPrograms = {{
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
    {"ksh", kUnboundedScript},
    {"mksh", kUnboundedScript},
    {"csh", kUnboundedScript},
    {"tcsh", kUnboundedScript},
    {"ash", kUnboundedScript},
    {"yash", kUnboundedScript},
    {"rbash", kUnboundedScript},
    {"busybox", "runs any of the programs built into it"},
    {"script", "runs a shell or the command given to it"},
    {"source", "runs a script in the current shell"},
    {".", "runs a script in the current shell"},
    {"trap", "runs a command when the shell exits or receives a signal"},
    {"eval", kRunsCommand},
    {"exec", kRunsCommand},
    {"flock", kRunsCommand},
    {"setsid", kRunsCommand},
    {"watch", kRunsCommand},
    {"unshare", kRunsCommand},
    {"chrt", kRunsCommand},
    {"taskset", kRunsCommand},
    // Tracers, debuggers and launchers that run the command line given to them.
    {"strace", kRunsCommand},
    {"ltrace", kRunsCommand},
    {"valgrind", kRunsCommand},
    {"gdb", kRunsCommand},
    {"perf", kRunsCommand},
    {"prlimit", kRunsCommand},
    {"nsenter", kRunsCommand},
    {"chroot", kRunsCommand},
    {"systemd-run", kRunsCommand},
    {"firejail", kRunsCommand},
    {"unbuffer", kRunsCommand},
    // The time program with its own options (bash's time is looked through).
    {"time", kRunsCommand},
}};

bool isAnyOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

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

// A short option word (-Ic, -le) whose letters, before the first letter
// that takes a value, include one of `letters`.
bool bundleHas(std::string_view a, std::string_view letters, std::string_view value_letters) {
  if (a.size() < 2 || a[0] != '-' || a[1] == '-') return false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (letters.find(a[i]) != std::string_view::npos) return true;
    if (value_letters.find(a[i]) != std::string_view::npos) return false;
  }
  return false;
}

bool anyBundleHas(WordSpan args, std::string_view letters, std::string_view value_letters) {
  return std::any_of(args.begin(), args.end(),
                     [&](std::string_view a) { return bundleHas(a, letters, value_letters); });
}

// The twins of the Git operations above: a forced switch throws away
// uncommitted changes as checkout -f does; stash drop and clear delete
// saved work.
std::optional<std::string> gitDiscardReason(WordSpan args) {
  const bool forced_switch = containsAny(args, {"switch"}) &&
                             (containsAny(args, {"--discard-changes", "--force"}) || anyBundleHas(args, "f", "cC"));
  if (forced_switch) return "the Git operation can discard work or publish changes";
  if (containsAny(args, {"stash"}) && containsAny(args, {"drop", "clear"})) {
    return "git stash drop or clear deletes saved work";
  }
  return std::nullopt;
}

bool isPython(std::string_view program) {
  return program == "python" || program == "python3" || program == "python2" || program == "pypy" ||
         program == "pypy3" || (program.starts_with("python3.") && program.size() > 8);
}

// Interpreters that read their program from standard input when they are
// given none, or "-".
bool isInterpreter(std::string_view program) {
  return isPython(program) || program == "node" || program == "nodejs" || program == "perl" || program == "ruby" ||
         program == "php" || program == "deno" || program == "bun" || program == "lua" || program == "Rscript" ||
         program == "osascript" || program == "tclsh" || program == "wish" || program == "irb";
}

std::optional<std::string> interpreterReason(std::string_view program, WordSpan args) {
  const std::string name(program);
  if (isPython(program) && anyBundleHas(args, "c", "WXmQ")) return name + " executes inline code";
  if (program == "perl" && anyBundleHas(args, "eE", "IMmxidDC")) return name + " executes inline code";
  if (program == "ruby" && anyBundleHas(args, "e", "IrCEFKTWx0")) return name + " executes inline code";
  if ((program == "node" || program == "nodejs") &&
      (containsAny(args, {"-p", "--print", "-r", "--require", "--import", "--loader", "--experimental-loader", "-i",
                          "--interactive"}) ||
       anyBundleHas(args, "epr", ""))) {
    return name + " executes inline code or loads a module first";
  }
  if (program == "php" && containsAny(args, {"-R", "-B", "-E", "-F", "-a"})) return name + " executes inline code";
  if (program == "bun" || program == "deno") return std::nullopt;  // their first word is a subcommand
  if (!isInterpreter(program)) return std::nullopt;
  // Only asking for its version or help reads no program.
  bool script = false;
  bool informational = !args.empty();
  for (std::string_view a : args) {
    if (a == "-") return name + " reads a program from standard input";
    // node --test finds its test files; node --run names a package script.
    if (!a.starts_with('-') || a == "--test" || a == "--run") script = true;
    if (!isAnyOf(a, {"--version", "-V", "-v", "--help", "-h"})) informational = false;
  }
  if (!script && !informational) return name + " reads a program from standard input";
  return std::nullopt;
}

// git settings and options that name a program for git to run, and the
// commands that store such a setting for later.
std::optional<std::string> gitProgramReason(WordSpan args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with('-')) {
      if (a != "config") break;
      // Reading a setting is harmless; anything else may store a program.
      WordSpan rest = args.subspan(i + 1);
      const bool reads = !rest.empty() && (isAnyOf(rest.front(), {"get", "list", "--get", "--get-all", "--get-regexp",
                                                                  "--list", "-l", "--show-origin", "--name-only"}) ||
                                           (rest.size() == 1 && !rest.front().starts_with('-')));
      if (!reads) return "git config can store a program for git to run";
      break;
    }
    if (a == "-c" || (a.starts_with("-c") && a.size() > 2) || flagMatches(a, "--config-env") ||
        a.starts_with("--config-env")) {
      return "git -c can name a program for git to run";
    }
    if (a == "--exec-path" || a.starts_with("--exec-path=")) return "git --exec-path chooses the programs git runs";
    if (a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace") ++i;
  }
  for (std::string_view a : args) {
    for (std::string_view opt : {"--upload-pack", "--receive-pack", "--exec"}) {
      if (flagMatches(a, opt)) return "git " + std::string(opt) + " names a program for git to run";
    }
  }
  return std::nullopt;
}

// Package runners: they fetch a package that is not in the workspace and run
// it at once.
std::optional<std::string> packageRunnerReason(std::string_view program, WordSpan args) {
  const std::string sub = firstNonFlag(args);
  const std::string name(program);
  const auto runs = [&](std::string_view what) {
    return name + (what.empty() ? "" : " ") + std::string(what) + " downloads and runs a package";
  };
  if (program == "npm" && isAnyOf(sub, {"exec", "x", "init", "create", "innit"})) {
    if (sub == "exec" || sub == "x" || !firstNonFlagAfter(args, sub).empty()) return runs(sub);
  }
  if ((program == "pnpm" || program == "yarn") && isAnyOf(sub, {"dlx", "create"})) return runs(sub);
  if (program == "bun" && isAnyOf(sub, {"x", "create"})) return runs(sub);
  if (program == "npx" || program == "bunx" || program == "pnpx") {
    if (args.empty()) return std::nullopt;
    std::string_view tool = args.front();
    if (tool.starts_with('-') || tool.find_first_of("@/:") != std::string_view::npos) return runs("");
  }
  if ((program == "pipx" && sub == "run") || program == "uvx") return runs(sub);
  if (program == "go" && sub == "run") {
    for (std::string_view a : args) {
      if (a.find('@') != std::string_view::npos) return "go run downloads and runs a module";
    }
  }
  return std::nullopt;
}

// A value a wrapper's option took (nice -n 10, timeout -s KILL 5): a
// number or a duration.
bool wrapperValue(std::string_view w) {
  if (w.empty()) return false;
  size_t i = w.front() == '-' || w.front() == '+' ? 1 : 0;
  size_t digits = 0;
  while (i < w.size() && (std::isdigit(static_cast<unsigned char>(w[i])) != 0 || w[i] == '.')) {
    if (w[i] != '.') ++digits;
    ++i;
  }
  if (i < w.size() && (w[i] == 's' || w[i] == 'm' || w[i] == 'h' || w[i] == 'd')) ++i;
  return digits > 0 && i == w.size();
}

// The words from the program on. stripWrappers leaves the value of a
// wrapper's option in front (nice -n 10 ls gives 10 ls), where it would hide
// the program that really runs from the rules below.
WordSpan programWords(const Words& words) {
  WordSpan w = dropAssignments(stripWrappers(words));
  for (int round = 0; round < 8 && w.size() > 1; ++round) {
    if (!wrapperValue(w.front()) && !w.front().starts_with('-')) break;
    while (!w.empty() && (wrapperValue(w.front()) || w.front().starts_with('-'))) w = w.subspan(1);
    w = dropAssignments(stripWrappers(w));
  }
  return w;
}

// The wrappers stripWrappers looks through do not show a command that they
// build themselves: env -S splits its own text into a command line.
std::optional<std::string> wrapperReason(WordSpan w) {
  w = dropAssignments(w);
  while (!w.empty() && baseName(w.front()) == "env") {
    w = w.subspan(1);
    while (!w.empty() && (w.front().starts_with('-') || w.front().find('=') != std::string_view::npos)) {
      std::string_view a = w.front();
      if (a.starts_with("--split-string") || bundleHas(a, "S", "uC")) {
        return "env -S builds a command line from its own text";
      }
      w = w.subspan(1);
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 16> kRememberedFlags = {
    "-g", "--global", "-f",    "--force", "--hard",       "-r",       "--recursive", "--delete",
    "-D", "-d",       "--all", "-a",      "--privileged", "--system", "--no-verify", "--dangerously-allow-all",
};

std::string scopePart(std::string_view program, WordSpan args) {
  std::string part(program);
  if (isAnyOf(program, {"go", "git", "npm", "pnpm", "yarn", "make", "cargo", "docker", "kubectl", "composer"})) {
    std::string sub = firstNonFlag(args);
    if (sub.empty()) return part;
    part += " " + sub;
    if (sub == "run" && isAnyOf(program, {"npm", "pnpm", "yarn"})) {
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
  if (isAnyOf(program, {"node", "ruby", "perl", "python", "python3", "php"})) {
    std::string target = firstNonFlag(args);
    if (!target.empty()) part += " " + target;
  }
  return part;
}

// The command of a "terminal" call that starts one: the background terminal
// runs it through the shell as "bash" would, so the same rules judge it.
std::optional<std::string> terminalCommand(std::string_view raw_args) {
  auto fields = stringFields(raw_args, {"action", "command"});
  if (!fields) return std::nullopt;
  if (tools::NormalizeTerminalAction((*fields)[0]) != "start") return std::nullopt;
  if (platform::utf8::TrimSpace((*fields)[1]).empty()) return std::nullopt;
  return std::move((*fields)[1]);
}

}  // namespace

FreshApproval RequiresFreshApproval(std::string_view tool, std::string_view raw_args) {
  if (tool == tools::names::kTerminal) {
    auto command = terminalCommand(raw_args);
    return command ? freshApprovalOfCommand(*command) : FreshApproval{};
  }
  if (tool != tools::names::kBash) return {};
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
    if (auto why = wrapperReason(part.words)) return {true, *why};
    WordSpan w = programWords(part.words);
    if (w.empty()) continue;
    if (auto name = riskyAssignment(WordSpan(part.words).first(part.words.size() - w.size()))) {
      return {true, "sets " + *name + ", which can change what the command runs"};
    }
    std::string_view program = baseName(w.front());
    WordSpan args = w.subspan(1);
    for (const ProgramReason& row : kFreshPrograms) {
      if (row.program == program) return {true, std::string(program) + " " + std::string(row.reason)};
    }
    if (auto why = inlineCodeReason(program, args)) return {true, *why};
    if (auto why = interpreterReason(program, args)) return {true, *why};
    if (program == "git") {
      if (auto why = gitDiscardReason(args)) return {true, *why};
      if (auto why = gitProgramReason(args)) return {true, *why};
    }
    if (auto why = packageRunnerReason(program, args)) return {true, *why};
    if (auto why = serverMisuse(program, args, part.text)) return {true, *why};
    if (auto why = runsUnshownProgram(program, args, part.text)) return {true, *why};
    if (program == "awk" || program == "sed") {
      auto why = readOnlyMisuse(program, args, part.text);
      if (why && why->find("runs commands") != std::string::npos) return {true, *why};
    }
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
  if (tool == tools::names::kWrite || tool == tools::names::kEdit) {
    auto path = stringField(raw_args, "path");
    if (!path || platform::utf8::TrimSpace(*path).empty()) return name + ":unreadable";
    return name + ":" + platform::path::Clean(*path);
  }
  std::optional<std::string> command;
  if (tool == tools::names::kTerminal) {
    command = terminalCommand(raw_args);
    if (!command) return name;
  } else if (tool == tools::names::kBash) {
    command = stringField(raw_args, "command");
    if (!command) return "bash:unreadable";
  } else {
    return name;
  }
  std::string_view line = platform::utf8::TrimSpace(*command);
  const CommandLine read(line);
  const SimpleCommands& parts = read.parts();
  std::string key;
  PathMemo paths;
  for (const SimpleCommand& part : parts) {
    WordSpan w = dropAssignments(stripWrappers(part.words));
    if (w.empty()) continue;
    key += key.empty() ? name + ":" : "+";
    const std::string_view program = baseName(w.front());
    std::string scoped = scopePart(program, w.subspan(1));
    // A program that a command could have put in place keeps its path: an
    // answer for the system's ls does not cover ./ls or /tmp/x/ls.
    if (w.front().find('/') != std::string_view::npos && runsFromWritableLocation(w.front(), "", paths)) {
      scoped = std::string(w.front()) + scoped.substr(program.size());
    }
    key += scoped;
  }
  if (key.empty()) return name + ":empty";
  std::string flags = rememberedFlagsOf(parts);
  if (!flags.empty()) key += ":flags=" + flags;
  return key;
}

}  // namespace brevon::audit
