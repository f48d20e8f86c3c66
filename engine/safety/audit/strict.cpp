#include "engine/safety/audit/strict.h"

#include <algorithm>
#include <array>

#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/jsonargs.h"
#include "engine/safety/audit/options.h"
#include "engine/safety/audit/paths.h"
#include "engine/safety/audit/reader.h"
#include "engine/safety/audit/shell.h"
#include "engine/safety/audit/shellargs.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"

namespace brevon::audit {

namespace {

constexpr std::array<std::string_view, 53> kReadOnlyCommands = {
    "ls",       "cat",     "head",     "tail",    "wc",     "file",     "stat", "tree",   "du",     "df",   "realpath",
    "basename", "dirname", "readlink", "pwd",     "find",   "fd",       "grep", "rg",     "ag",     "sort", "uniq",
    "cut",      "tr",      "sed",      "awk",     "jq",     "diff",     "comm", "column", "nl",     "rev",  "tac",
    "fold",     "expand",  "unexpand", "echo",    "printf", "date",     "true", "false",  "whoami", "id",   "uname",
    "hostname", "which",   "type",     "command", "env",    "printenv", "man",  "help",   "sleep",
};

struct SubRule {
  std::string_view sub;
  bool reads;
};

struct SubcommandRules {
  std::string_view program;
  std::vector<SubRule> rules;
};

const std::vector<SubcommandRules>& subcommandRules() {
  static const std::vector<SubcommandRules> table = {
      {"git",
       {{"status", true},
        {"diff", true},
        {"log", true},
        {"show", true},
        {"branch", true},
        {"remote", true},
        {"tag", true},
        {"describe", true},
        {"blame", true},
        {"shortlog", true},
        {"rev-parse", true},
        {"ls-files", true},
        {"cat-file", true},
        {"config", false},
        {"stash", false},
        {"worktree", false}}},
      {"go",
       {{"build", true},
        {"test", true},
        {"vet", true},
        {"list", true},
        {"env", true},
        {"doc", true},
        {"version", true},
        {"fmt", false},
        {"mod", false},
        {"get", false},
        {"install", false},
        {"run", false}}},
      {"npm", {{"test", true}, {"ls", true}, {"list", true}, {"view", true}, {"outdated", true}}},
      {"php", {{"--version", true}, {"-v", true}, {"-r", false}}},
      {"node", {{"--version", true}, {"-v", true}, {"-p", false}, {"-e", false}}},
      {"docker", {{"ps", true}, {"images", true}, {"version", true}, {"logs", true}, {"inspect", true}}},
      {"kubectl", {{"get", true}, {"describe", true}, {"logs", true}, {"version", true}}},
  };
  return table;
}

const SubcommandRules* rulesOf(std::string_view program) {
  for (const SubcommandRules& r : subcommandRules()) {
    if (r.program == program) return &r;
  }
  return nullptr;
}

const SubRule* findSub(const SubcommandRules& rules, std::string_view word) {
  for (const SubRule& r : rules.rules) {
    if (r.sub == word) return &r;
  }
  return nullptr;
}

Decision assessSubcommand(std::string_view program, WordSpan args, const SubcommandRules& rules) {
  const std::string prog(program);
  for (std::string_view a : args) {
    const SubRule* rule = findSub(rules, a);
    if (a.starts_with('-') && rule == nullptr) continue;
    if (rule == nullptr) return risky(prog + " " + std::string(a) + " is not a recognised read-only subcommand");
    if (!rule->reads) return risky(prog + " " + std::string(a) + " changes things");
    if (program == "git") {
      if (auto why = gitListingChanges(a, args)) return risky(*why);
    }
    return safe(prog + " " + std::string(a) + " reads");
  }
  return risky(prog + " with no subcommand does nothing useful");
}

}  // namespace

bool isReadOnlyCommand(std::string_view program) {
  return std::find(kReadOnlyCommands.begin(), kReadOnlyCommands.end(), program) != kReadOnlyCommands.end();
}

bool hasCommandSubstitution(std::string_view line) {
  return line.find("$(") != std::string_view::npos || line.find('`') != std::string_view::npos;
}

Decision assessSimpleCommand(std::string_view part) { return assessSimpleCommand(SimpleCommand{part, words(part)}); }

Decision assessSimpleCommand(const SimpleCommand& simple) {
  const std::string_view part = simple.text;
  const Words& all = simple.words;
  WordSpan w = stripWrappers(all);
  if (w.empty()) return risky("empty command");
  w = dropAssignments(w);
  if (w.empty()) return risky("only environment assignments, no command");
  if (auto name = riskyAssignment(WordSpan(all).first(all.size() - w.size()))) {
    return risky("sets " + *name + ", which can change what the command runs");
  }
  std::string_view program = w.front();
  if (program.find('/') != std::string_view::npos) {
    PathMemo paths;
    if (runsFromWritableLocation(program, "", paths)) {
      return risky("runs " + std::string(program) + " from a writable location");
    }
    program = afterLastSlash(program);
  }
  WordSpan args = w.subspan(1);
  if (const SubcommandRules* rules = rulesOf(program)) {
    if (program == "git") {
      if (auto why = gitMisuse(args, part)) return risky(*why);
    }
    if (program == "go") {
      if (auto why = goMisuse(args, part)) return risky(*why);
    }
    if (auto why = serverMisuse(program, args, part)) return risky(*why);
    if (program == "npm") {
      auto bare = shellArgs(part);
      if (!bare) return risky("npm's arguments could not be read");
      std::vector<std::string> texts;
      for (const ShellArg& a : *bare) texts.push_back(a.text);
      if (auto why = runsThroughOption(program, texts)) return risky(*why);
    }
    return assessSubcommand(program, args, *rules);
  }
  if (isReadOnlyCommand(program)) {
    if (auto why = readOnlyMisuse(program, args, part)) return risky(*why);
    return safe(std::string(program));
  }
  return risky(platform::Quote(program) + " is not a recognised read-only command");
}

Decision assessCommand(std::string_view line) {
  const CommandLine command(line);
  switch (command.problem()) {
    case CommandLine::Problem::kTooLong: return risky(std::string(kTooLongReason));
    case CommandLine::Problem::kSubstitution:
      return risky("runs a command inside another command, which cannot be read reliably");
    case CommandLine::Problem::kRedirect: return risky("redirects output to a file");
    case CommandLine::Problem::kFloor: return risky(command.floor());
    case CommandLine::Problem::kUnreadable:
      // The shell refuses a line with an open quote; a reader that guesses
      // where it ends could guess differently from a later, fixed version.
      return risky("the command could not be read");
    case CommandLine::Problem::kHereDocument: return risky(std::string(kHereDocumentReason));
    case CommandLine::Problem::kHidden: return risky(std::string(kHiddenWordsReason));
    case CommandLine::Problem::kNone: break;
  }
  const SimpleCommands& parts = command.parts();
  std::vector<std::string> reasons;
  for (const SimpleCommand& part : parts) {
    Decision d = assessSimpleCommand(part);
    if (!d.Allowed()) return risky(d.Explain());
    for (std::string& r : d.Reasons) {
      if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(std::move(r));
    }
  }
  std::string joined;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += reasons[i];
  }
  return safe(parts.size() > 1 ? "read-only: " + joined : joined);
}

std::string credentialRefusal(std::string_view tool, std::string_view raw_args) {
  std::vector<Credential> found = FindCredentials(tool, raw_args);
  if (found.empty()) return "";
  return "this call would send " + describe(found) + " to " + std::string(tool) + ", which can reach the network";
}

namespace {

Decision assessWrite(std::string_view tool, std::string_view raw_args) {
  auto path = stringField(raw_args, "path");
  if (!path) return risky("the arguments could not be read, so the target is unknown");
  if (platform::utf8::TrimSpace(*path).empty()) return risky("no path was given");
  return risky(std::string(tool) + " writes to " + *path);
}

Decision assessBash(std::string_view raw_args) {
  auto command = stringField(raw_args, "command");
  if (!command) return risky("the arguments could not be read, so the command is unknown");
  std::string_view trimmed = platform::utf8::TrimSpace(*command);
  if (trimmed.empty()) return risky("no command was given");
  return assessCommand(trimmed);
}

}  // namespace

Decision Assess(std::string_view tool, std::string_view raw_args, const Transcript& /*transcript*/) {
  if (std::string why = credentialRefusal(tool, raw_args); !why.empty()) return refused(std::move(why));
  if (tool == tools::names::kRead || tool == tools::names::kGlob || tool == tools::names::kGrep)
    return safe("reads only");
  if (tool == tools::names::kWrite || tool == tools::names::kEdit) return assessWrite(tool, raw_args);
  if (tool == tools::names::kBash) return assessBash(raw_args);
  if (tool == tools::names::kTask) return risky("a subagent can run any tool, so it is judged on its own calls");
  if (tool == tools::names::kWebFetch) return risky("fetches a page the model chose, whose contents are untrusted");
  return risky(platform::Quote(tool) + " is not a tool this auditor knows");
}

}  // namespace brevon::audit
