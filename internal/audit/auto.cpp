/*
 * Decides whether a tool call may run in auto mode: safe, risky, risky but open to review, or
 * refused. AssessAuto screens for credentials, then picks a judge by tool name; bash calls and the
 * terminal's run actions both end in assessCommandIn. That function checks the command line as a
 * whole, then judges its simple commands from left to right, and the first one that neither these
 * rules nor the strict policy accept decides the line. The path tests of one judgement share a
 * PathMemo, which is dropped with it.
 */
#include "internal/audit/auto.h"

#include <algorithm>
#include <optional>

#include "internal/audit/fresh.h"
#include "internal/audit/jsonargs.h"
#include "internal/audit/paths.h"
#include "internal/audit/shell.h"
#include "internal/audit/shellargs.h"
#include "internal/audit/strict.h"
#include "platform/quote.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace brevon::audit {

namespace {

using platform::Quote;
using platform::utf8::ToLowerASCII;
using platform::utf8::TrimSpace;

// The workspace of one judgement and what that judgement has read of the
// file system (never kept beyond it).
struct Where {
  // Both members point at things owned by the caller, so a Where must not outlive the function
  // that built it.
  std::string_view workspace;
  PathMemo& paths;

  bool within(std::string_view path) const { return pathWithinWorkspace(path, workspace, paths); }
};

// Adds the review mark and leaves the verdict and its reason as they are. Some risky results are
// returned without it on purpose of their branch, such as a write outside both the workspace and
// the temporary paths.
AutoDecision reviewable(AutoDecision d) {
  d.Reviewable = true;
  return d;
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// ---- one part ----

enum class Outcome { kAccepted, kStopped, kUndecided };

// The use of the reason depends on the outcome: an accepted one is added to the final summary, a
// stopped one is returned at once, and an undecided one is shown only if the strict policy does
// not allow the part either.
struct PartResult {
  Outcome outcome;
  std::string reason;  // may be empty for kUndecided
};

PartResult accepted(std::string reason) { return {Outcome::kAccepted, std::move(reason)}; }
PartResult stopped(std::string reason) { return {Outcome::kStopped, std::move(reason)}; }
PartResult undecided(std::string reason = "") { return {Outcome::kUndecided, std::move(reason)}; }

// An argument as written and as the shell will pass it.
struct Arg {
  std::string written;
  std::string text;       // quotes removed
  bool unknown = false;   // its value depends on an expansion the reader cannot do
};

// The arguments after the program, read with quotes removed. When the
// shell would group words differently from white space (quoted blanks), the
// arguments are taken from the shell reading; when a quote is left open,
// the words stay as written.
std::vector<Arg> readArgs(std::string_view part, WordSpan all, size_t program_index) {
  std::vector<Arg> out;
  auto bare = shellArgs(part);
  if (bare) out.reserve(bare->size());
  // program_index counts the words before the program. In "A=1 rm x" it is 1, so skip is 2 and the
  // arguments start at x.
  const size_t skip = program_index + 1;
  WordSpan args = all.subspan(skip);
  // Equal counts let the two readings be paired by position, so each argument keeps its raw word
  // for messages and its unquoted text for the checks.
  if (bare && bare->size() == skip + args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      const ShellArg& a = (*bare)[skip + i];
      out.push_back({std::string(args[i]), a.text, a.expands});
    }
    return out;
  }
  if (bare && !args.empty()) {
    // Quoted blanks group words differently: find the program in the
    // shell's reading and take what follows it.
    std::string_view program = all[program_index];
    // For cp "a b" c, white space gives four words and the shell three, so the counts differ. The
    // program is found at index 0, and "a b" and "c" follow it. The raw words cannot be paired
    // here, so the unquoted text also serves as the written form.
    for (size_t i = 0; i < bare->size(); ++i) {
      if ((*bare)[i].text != program) continue;
      for (size_t j = i + 1; j < bare->size(); ++j) {
        const ShellArg& a = (*bare)[j];
        out.push_back({a.text, a.text, a.expands});
      }
      return out;
    }
  }
  for (std::string_view a : args) out.push_back({std::string(a), std::string(a), false});
  return out;
}

// A leading slash or tilde is enough by itself. Elsewhere a slash or backslash counts only in a
// word without an equals sign, so "src/a" is a path and a plain "src" is not.
bool pathLike(std::string_view s) {
  if (s.starts_with('/') || s.starts_with('~') || s == "..") return true;
  return (s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos) &&
         s.find('=') == std::string_view::npos;
}

// The path an argument names for the workspace test, if it names one: the
// word itself, or the value of an option (--out=/x, -o/x).
std::optional<std::string_view> pathOf(std::string_view text) {
  // A URL contains slashes but names no file, so it is set aside before the path tests.
  if (text.find("://") != std::string_view::npos) return std::nullopt;
  if (!text.starts_with('-')) {
    if (pathLike(text)) return text;
    return std::nullopt;
  }
  std::string_view value;
  // "--out=/x" gives "/x" and so does "-o/x", where the two-character flag is cut off. A long
  // option without an equals sign has no value in the same word, so value stays empty and no path
  // is returned.
  if (size_t eq = text.find('='); eq != std::string_view::npos) {
    value = text.substr(eq + 1);
  } else if (text.size() > 2 && text[1] != '-') {
    value = text.substr(2);
  }
  if (!value.empty() && (value.starts_with('/') || value.starts_with('~') || value.starts_with("..") ||
                         value.find('/') != std::string_view::npos)) {
    return value;
  }
  return std::nullopt;
}

// The first argument that names a path outside the workspace.
std::optional<std::string> absoluteOutsideWorkspace(const std::vector<Arg>& args, const Where& where) {
  for (const Arg& a : args) {
    // A word that depends on an expansion cannot be placed, so it counts as outside the workspace
    // and is reported as it was written.
    if (a.unknown) return a.written;
    auto path = pathOf(a.text);
    if (path && !where.within(*path)) return a.written;
  }
  return std::nullopt;
}

// Looks at every argument, wherever it stands and in lower case, so "npm run Deploy:prod" is
// caught by the "deploy:" prefix although "npm run" alone would be accepted. The name is returned
// in its own case for the message.
std::optional<std::string> riskyScriptName(const std::vector<Arg>& args) {
  for (const Arg& a : args) {
    std::string lower = ToLowerASCII(a.text);
    if (lower == "deploy" || lower == "publish" || lower == "release" || lower.starts_with("deploy:") ||
        lower.starts_with("release:")) {
      return a.text;
    }
  }
  return std::nullopt;
}

// Runs for whatever program reaches it, not just package managers, so a "-g" argument stops the
// part whatever it would mean to that program.
std::optional<std::string> systemInstall(const std::vector<Arg>& args) {
  for (const Arg& a : args) {
    std::string lower = ToLowerASCII(a.text);
    if (lower == "-g" || lower == "--global" || lower == "--user" || lower.starts_with("--global=")) return a.text;
  }
  return std::nullopt;
}

std::vector<std::string> texts(const std::vector<Arg>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const Arg& a : args) out.push_back(a.text);
  return out;
}

// An unlisted subcommand is left undecided, not stopped, so assessCommandIn still asks the strict
// policy about it. No reason is attached, which makes the general wording there apply if that
// policy declines too.
PartResult subcommandIn(std::string_view program, const std::string& sub,
                        std::initializer_list<std::string_view> allowed) {
  if (isOneOf(sub, allowed)) return accepted(std::string(program) + " " + sub);
  return undecided();
}

// The list may also hold plain words: gitRule passes "drop" and "clear", which are subcommands of
// git stash and not flags.
bool anyFlag(WordSpan args, std::initializer_list<std::string_view> flags) {
  for (std::string_view a : args) {
    for (std::string_view f : flags) {
      if (flagMatches(a, f)) return true;
    }
  }
  return false;
}

PartResult gitRule(WordSpan args) {
  std::string sub = firstNonFlag(args);
  if (isOneOf(sub, {"add", "fetch", "merge", "rebase", "commit"})) return accepted("git " + sub);
  if (sub == "stash") {
    // Tested before stash is accepted as a whole, since these two forms throw away saved changes
    // while the others go through.
    if (anyFlag(args, {"drop", "clear"})) return stopped("git stash drop or clear deletes saved work");
    return accepted("git stash");
  }
  if (sub == "branch" || sub == "tag") {
    if (anyFlag(args, {"-d", "-D", "--delete", "-m", "-M", "--move", "-c", "-C", "--copy", "-f", "--force"})) {
      return stopped("git " + sub + " can delete or rewrite local work");
    }
    return accepted("git " + sub);
  }
  if (sub == "checkout" || sub == "switch") {
    // The create flags are tested first, so "git switch -c x" is accepted at once. Of what
    // remains, "--" or "." marks a checkout that can write over uncommitted edits, so it is left
    // to the strict policy.
    if (anyFlag(args, {"-b", "-c", "--create"})) return accepted("git " + sub);
    if (anyFlag(args, {"--", "."})) return undecided();
    return accepted("git " + sub);
  }
  // Subcommands not named above, such as log or push, are left to the strict policy.
  return undecided();
}

// The two levels treat unlisted words differently: "docker run" is undecided and goes on to the
// strict policy, while "docker compose down" is stopped here.
PartResult dockerRule(WordSpan args) {
  std::string sub = firstNonFlag(args);
  if (isOneOf(sub, {"build", "ps", "logs", "images"})) return accepted("docker " + sub);
  if (sub == "compose") {
    std::string compose = firstNonFlagAfter(args, "compose");
    if (isOneOf(compose, {"up", "build", "ps", "logs", "config"})) return accepted("docker compose " + compose);
    return stopped("docker compose " + compose + " can remove containers, networks, or volumes");
  }
  return undecided();
}

PartResult phpRule(WordSpan args, const std::vector<Arg>& read) {
  // Compares the base name, so a path to artisan is judged by its command as well. The test comes
  // before the general script rule because artisan has no .php ending.
  if (!args.empty() && baseName(args[0]) == "artisan") {
    std::string command = firstNonFlag(args.subspan(1));
    // Names must match whole: "migrate:fresh" is not covered by "migrate" and ends undecided.
    if (isOneOf(command, {"test", "lint", "pint", "analyse", "migrate", "seed", "route", "config", "cache",
                          "optimize"})) {
      return accepted("php artisan " + command);
    }
    if (command == "serve" && loopbackOnly(texts(read))) return accepted("php artisan serve on the loopback interface");
    return undecided();
  }
  if (!args.empty()) {
    std::string_view script = baseName(args[0]);
    if (script.ends_with(".php")) return accepted("php " + std::string(script));
  }
  return undecided();
}

// The module must follow "-m" directly at the start of the arguments. "python -v -m pytest" and
// "python x.py" therefore both end undecided.
PartResult pythonRule(WordSpan args, const std::vector<Arg>& read) {
  if (args.size() >= 2 && args[0] == "-m" && (args[1] == "pytest" || args[1] == "unittest")) {
    return accepted("python -m " + std::string(args[1]));
  }
  // http.server listens on every interface unless told otherwise.
  if (args.size() >= 3 && args[0] == "-m" && args[1] == "http.server" && loopbackOnly(texts(read), true)) {
    return accepted("python http.server on the loopback interface");
  }
  return undecided();
}

// Accepts many programs by name alone, such as cp and mv, and looks at none of their paths. It
// relies on assessAutoPart having tested the arguments against the workspace and for publishing
// words and machine-wide installs, so it must stay behind those checks.
PartResult programRule(std::string_view program, WordSpan args, const std::vector<Arg>& read) {
  const std::string prog(program);
  if (isOneOf(program, {"cp", "ln", "mv", "tee", "tsc", "mvn", "ruff", "jest", "mypy", "touch", "gofmt", "mkdir",
                        "black", "eslint", "vitest", "gradle", "pytest", "gofumpt", "install", "phpunit", "rustfmt",
                        "prettier"})) {
    return accepted(prog);
  }
  if (isOneOf(program, {".", "source", "kill", "pkill", "killall", "chmod", "chown"})) {
    return stopped(prog + " changes something outside the workspace's files");
  }
  if (program == "make") return stopped("make can run arbitrary recipes, so it needs review");
  const std::string sub = firstNonFlag(args);
  if (program == "go") {
    return subcommandIn(program, sub,
                        {"build", "test", "vet", "fmt", "tidy", "clean", "generate", "install", "run", "mod", "work",
                         "doc", "list", "version"});
  }
  if (program == "cargo") {
    return subcommandIn(program, sub,
                        {"build", "test", "check", "clippy", "fmt", "doc", "nextest", "run", "add", "remove",
                         "update"});
  }
  if (program == "swift") return subcommandIn(program, sub, {"build", "test", "run", "package"});
  if (program == "dotnet") return subcommandIn(program, sub, {"build", "test", "run", "restore", "format"});
  if (program == "bundle") return subcommandIn(program, sub, {"install", "update", "exec"});
  if (program == "composer") {
    return subcommandIn(program, sub, {"test", "validate", "install", "update", "dump-autoload", "require"});
  }
  if (program == "pip" || program == "pip3") return subcommandIn(program, sub, {"install", "list", "show", "freeze"});
  if (isOneOf(program, {"npm", "pnpm", "yarn", "bun"})) {
    return subcommandIn(program, sub,
                        {"test", "run", "lint", "build", "typecheck", "format", "check", "exec", "vitest", "jest",
                         "install", "ci", "add", "remove", "uninstall", "start", "dev", "serve", "preview"});
  }
  // The first word that is not a flag is the tool to be run, so "npx eslint src" is judged by
  // "eslint".
  if (program == "npx" || program == "bunx") {
    return subcommandIn(program, sub,
                        {"tsc", "eslint", "prettier", "vitest", "jest", "vite", "next", "playwright", "tailwindcss"});
  }
  if (isOneOf(program, {"next", "nuxt", "astro"})) {
    if ((sub == "dev" || sub == "start") && loopbackOnly(texts(read))) return accepted(prog + " " + sub);
    return undecided();
  }
  // No subcommand is read, so "vite build" goes through the same host test as the plain dev
  // server.
  if (program == "vite") {
    if (loopbackOnly(texts(read))) return accepted("vite dev server on the loopback interface");
    return undecided();
  }
  if (program == "rails") {
    if ((sub == "server" || sub == "s") && loopbackOnly(texts(read))) {
      return accepted("rails server on the loopback interface");
    }
    return undecided();
  }
  if (program == "git") return gitRule(args);
  if (program == "docker") return dockerRule(args);
  if (program == "php") return phpRule(args, read);
  if (program == "python" || program == "python3") return pythonRule(args, read);
  // Carries a reason, unlike the other undecided results here, so the user sees the program's name
  // if the strict policy does not allow it either.
  return undecided(Quote(program) + " is not a command auto mode runs without review");
}

// Judges one simple command on its own. The order matters: assignments first, then where the
// program lives, then its arguments, and the rules by program name last, since those accept
// without looking at the earlier points.
PartResult assessAutoPart(const SimpleCommand& simple, const Where& where) {
  const std::string_view part = simple.text;
  const Words& all = simple.words;
  WordSpan stripped = stripWrappers(all);
  WordSpan w = dropAssignments(stripped);
  if (w.empty()) return stopped("empty command");
  // This works because w is the tail of all: in "A=1 go test" all has three words and w two, so
  // the first one is tested as an assignment.
  if (auto name = riskyAssignment(WordSpan(all).first(all.size() - w.size()))) {
    return stopped("sets " + *name + ", which can change what the command runs");
  }
  std::string_view program = w.front();
  if (program.find('/') != std::string_view::npos) {
    // The location is checked before the base name replaces it: "/usr/bin/git" goes on as "git",
    // while "./git" stops here.
    if (program.starts_with("./") || program.starts_with("../") || program.starts_with("/tmp/") ||
        program.starts_with("/var/")) {
      return stopped("runs " + std::string(program) + " from a writable location");
    }
    program = baseName(program);
  }
  WordSpan args = w.subspan(1);
  std::vector<Arg> read = readArgs(part, all, all.size() - w.size());
  // Settled before the general path test because the target of cd is a path even without a slash:
  // pathOf would not see "src" as one.
  if (program == "cd") {
    if (read.empty()) return stopped("changes directory with no target");
    if (!read[0].unknown && where.within(read[0].text)) return accepted("cd");
    return stopped("changes directory to " + read[0].written + ", outside the workspace");
  }
  if (auto outside = absoluteOutsideWorkspace(read, where)) {
    return stopped("touches " + *outside + ", outside the workspace");
  }
  if (auto name = riskyScriptName(read)) return stopped(Quote(*name) + " is a publishing action");
  if (auto flag = systemInstall(read)) {
    return stopped("installs " + *flag + " for the whole machine, not just this workspace");
  }
  return programRule(program, args, read);
}

// ---- deletions ----

bool isDeletionCommand(std::string_view program) {
  return isOneOf(program, {"rm", "rmdir", "unlink", "shred", "truncate"});
}

// Words with a leading dash are flags until "--" and names after it, so "rm -f -- -x" has the
// single target "-x". Empty words are dropped.
std::vector<Arg> deletionTargets(const std::vector<Arg>& args) {
  std::vector<Arg> targets;
  bool all = false;
  for (const Arg& a : args) {
    if (!all && a.text == "--") {
      all = true;
      continue;
    }
    if (!all && a.text.starts_with('-')) continue;
    if (a.text.empty()) continue;
    targets.push_back(a);
  }
  return targets;
}

// True only if the line has at least one deletion, each deletion names targets strictly inside the
// workspace, and the other parts would pass by themselves. False refuses nothing: assessCommandIn
// simply goes on with its ordinary checks.
bool deletionReviewable(const SimpleCommands& parts, const Where& where) {
  // Most commands delete nothing: they are told apart before any part is
  // judged or any path resolved.
  const bool any_deletion = std::any_of(parts.begin(), parts.end(), [](const SimpleCommand& part) {
    WordSpan w = dropAssignments(stripWrappers(part.words));
    return !w.empty() && isDeletionCommand(baseName(w.front()));
  });
  if (!any_deletion) return false;
  bool deletion = false;
  std::string ws_abs;
  std::string ws_real;
  if (!where.workspace.empty()) {
    // The workspace root is kept in two forms, cleaned and resolved against what exists on disk,
    // so that each target can be compared with both.
    ws_abs = platform::path::Clean(absoluteInWorkspace(".", where.workspace, where.paths));
    ws_real = resolveExistingPrefix(ws_abs, where.paths);
  }
  for (const SimpleCommand& part : parts) {
    const Words& all = part.words;
    WordSpan w = dropAssignments(stripWrappers(all));
    if (w.empty()) continue;
    if (!isDeletionCommand(baseName(w.front()))) {
      // A part that deletes nothing must be allowed by one of the two policies. In "go test && rm
      // out" the first part is accepted and the scan moves on to the deletion; an undecided part
      // that the strict policy declines makes the whole line unfit for this route.
      if (assessSimpleCommand(part).Allowed()) continue;
      if (assessAutoPart(part, where).outcome == Outcome::kAccepted) continue;
      return false;
    }
    std::vector<Arg> targets = deletionTargets(readArgs(part.text, all, all.size() - w.size()));
    // A deletion without a target, such as "rm -f", gives the review nothing to confirm.
    if (targets.empty()) return false;
    for (const Arg& t : targets) {
      // One bad target is enough to reject the line. The plain spellings of the root are caught
      // here without resolving a path, and also when no workspace is set.
      if (t.unknown || !where.within(t.text) || t.text == "." || t.text == "./") return false;
      if (!where.workspace.empty()) {
        std::string abs = platform::path::Clean(absoluteInWorkspace(t.text, where.workspace, where.paths));
        // Catches the root under another spelling: "src/.." lies within the workspace but cleans
        // to its root.
        if (abs == ws_abs || resolveExistingPrefix(abs, where.paths) == ws_real) return false;
      }
    }
    deletion = true;
  }
  return deletion;
}

// Runs from checks on the whole line to checks on its parts. Each early return ends the judgement,
// so a line that passes all of them and all of its parts is the only one that becomes safe.
AutoDecision assessCommandIn(std::string_view raw_command, const Where& where) {
  std::string_view command = TrimSpace(raw_command);
  if (command.empty()) return reviewable(riskyAuto("no command was given"));
  // Comes before the line is split, because the text of an inner command would make the parts
  // unreliable.
  if (hasCommandSubstitution(command)) {
    return reviewable(riskyAuto("runs a command inside another command, which cannot be read reliably"));
  }
  if (hasWriteRedirect(command)) return reviewable(riskyAuto("redirects output to a file"));
  const SimpleCommands parts = simpleCommands(command);
  // Must stay ahead of the deletion route: a line stopped here does not get ReviewerDecides.
  if (auto floor = onTheFloor(command, parts)) return reviewable(riskyAuto(*floor));
  if (deletionReviewable(parts, where)) {
    AutoDecision d =
        riskyAuto("deletes paths inside the workspace; the isolated review must confirm the request covers them");
    d.Reviewable = true;
    // Set on this route only; the other risky results carry at most the Reviewable mark.
    d.ReviewerDecides = true;
    return d;
  }
  if (FreshApproval fresh = freshApprovalOfPrograms(parts); fresh.Required && !fresh.Reason.empty()) {
    return reviewable(riskyAuto(fresh.Reason));
  }
  const std::string rest = withoutHarmlessRedirections(command);
  // Most lines have no redirection to strip: their parts are already read.
  const SimpleCommands stripped_parts = rest == command ? SimpleCommands() : simpleCommands(rest);
  // Both choices are named objects of the same const type, so the reference binds to one of them
  // and nothing is copied. A temporary in either place would force a copy of parts.
  const SimpleCommands& rest_parts = rest == command ? parts : stripped_parts;
  if (rest_parts.empty() || hasOpenQuote(rest)) return reviewable(riskyAuto("the command could not be read"));
  std::vector<std::string> kept;
  // Drops repeated reasons and keeps the order of first use, so "go test && go test" is listed
  // once.
  auto keep = [&](std::string reason) {
    if (std::find(kept.begin(), kept.end(), reason) == kept.end()) kept.push_back(std::move(reason));
  };
  for (const SimpleCommand& part : rest_parts) {
    PartResult r = assessAutoPart(part, where);
    switch (r.outcome) {
      case Outcome::kAccepted:
        keep("workspace-scoped " + r.reason);
        break;
      case Outcome::kStopped:
        return reviewable(riskyAuto(r.reason));
      case Outcome::kUndecided: {
        // The second opinion for parts the rules above do not settle. If it allows the part, its
        // own reasons join the summary without the "workspace-scoped" prefix.
        Decision strict = assessSimpleCommand(part);
        if (!strict.Allowed()) {
          return reviewable(riskyAuto(r.reason.empty() ? "not a command auto mode can establish" : r.reason));
        }
        for (std::string& reason : strict.Reasons) keep(std::move(reason));
        break;
      }
    }
  }
  // For "go test && cd src" the result reads "auto mode: workspace-scoped go test,
  // workspace-scoped cd".
  std::string joined = "auto mode: ";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += kept[i];
  }
  return safeAuto(std::move(joined));
}

// ---- tools ----

AutoDecision assessAutoWrite(std::string_view tool, std::string_view raw_args, const Where& where) {
  auto path = stringField(raw_args, "path");
  if (!path) return riskyAuto("the arguments could not be read, so the target is unknown");
  if (TrimSpace(*path).empty()) return riskyAuto("no path was given");
  const std::string name(tool);
  // Tested before the temporary paths, so a workspace that itself lies under a temporary directory
  // still counts as inside.
  if (where.within(*path)) return safeAuto(name + " writes inside the workspace");
  if (IsTempPath(*path, where.paths)) return reviewable(riskyAuto(name + " would write to the temporary path " + *path));
  return riskyAuto(name + " would write to " + *path + ", outside the assigned workspace");
}

AutoDecision assessAutoBrowser(std::string_view raw_args) {
  // The values come back in the order of the names asked for, so the indexes below depend on this
  // list.
  auto fields = stringFields(raw_args, {"action", "url"});
  if (!fields) return reviewable(riskyAuto("a browser call whose arguments could not be read"));
  const std::string& raw_action = (*fields)[0];
  const std::string& url = (*fields)[1];
  std::string action = ToLowerASCII(TrimSpace(raw_action));
  if (action == "open") {
    std::string lower = ToLowerASCII(url);
    // An open without a URL is accepted too, as it names no page outside http and https.
    if (url.empty() || lower.starts_with("http://") || lower.starts_with("https://")) {
      return safeAuto("opens a page in its own browser session");
    }
    // The one browser outcome that is refused outright; unknown actions and unreadable arguments
    // are only risky and stay open to review.
    return refusedAuto("the browser would open something other than an http or https page");
  }
  if (isOneOf(action, {"console", "requests", "snapshot"})) {
    return safeAuto("reads the page the session already opened");
  }
  if (isOneOf(action, {"goto", "fill", "type", "click", "close", "press", "screenshot"})) {
    return reviewable(riskyAuto("changes the state of its own browser session"));
  }
  // Matching uses the trimmed, lower-case action, but the message quotes it as the caller sent it.
  return reviewable(riskyAuto(Quote(raw_action) + " is not a browser action the auto policy knows"));
}

AutoDecision assessAutoTerminal(std::string_view raw_args, const Where& where) {
  auto fields = stringFields(raw_args, {"action", "command", "cwd"});
  if (!fields) return riskyAuto("the arguments could not be read, so the terminal action is unknown");
  const std::string& raw_action = (*fields)[0];
  const std::string& command = (*fields)[1];
  const std::string& cwd = (*fields)[2];
  std::string action = ToLowerASCII(TrimSpace(raw_action));
  if (isOneOf(action, {"run", "start", "launch"})) {
    if (TrimSpace(command).empty()) return reviewable(riskyAuto("no command was given"));
    // The directory is tested before the command, and a start outside the workspace gets no review
    // mark, whatever the command is. A blank cwd skips the test.
    if (!TrimSpace(cwd).empty() && !where.within(cwd)) {
      return riskyAuto("would start in " + cwd + ", outside the workspace");
    }
    return assessCommandIn(command, where);
  }
  if (isOneOf(action, {"kill", "stop", "terminate"})) return safeAuto("stops a background process");
  if (isOneOf(action, {"list", "logs", "read", "output"})) return safeAuto("reads background terminal output");
  return riskyAuto(Quote(raw_action) + " is not a terminal action the auto policy knows");
}

AutoDecision assessAutoBash(std::string_view raw_args, const Where& where) {
  auto command = stringField(raw_args, "command");
  // Open to review, unlike unreadable arguments in the write and terminal judges.
  if (!command) return reviewable(riskyAuto("the arguments could not be read, so the command is unknown"));
  return assessCommandIn(*command, where);
}

}  // namespace

// Brackets are stripped from both ends, so "[::1]" compares equal to "::1". Names are compared as
// given, and loopbackOnly lowers them first.
bool isLoopbackHost(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // An empty host means every interface to the servers that take one.
  if (host.empty()) return false;
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return true;
  // Only an address literal: a name such as 127.example.com may resolve to
  // any interface.
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool loopbackOnly(const std::vector<std::string>& args, bool explicit_host) {
  static constexpr std::string_view kWithValue[] = {"--host=", "--bind=", "--address=", "-h=", "-b="};
  static constexpr std::string_view kAlone[] = {"--host", "--bind", "--address", "-h", "-b"};
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string lower = ToLowerASCII(args[i]);
    std::optional<std::string> host;
    for (std::string_view prefix : kWithValue) {
      if (lower.starts_with(prefix)) host = lower.substr(prefix.size());
    }
    if (!host) {
      // The next word is taken as the value even if it is a flag: "--host --port" compares
      // "--port", which is no loopback address, so the result is false. At the end of the list the
      // host is empty and fails in the same way.
      for (std::string_view flag : kAlone) {
        if (lower != flag) continue;
        // A host flag with nothing after it means "every interface" to the
        // servers that accept it that way (vite --host).
        host = i + 1 < args.size() ? ToLowerASCII(args[i + 1]) : std::string();
      }
    }
    if (!host) continue;
    if (!isLoopbackHost(*host)) return false;
    named = true;
  }
  return named || !explicit_host;
}

// Judges a bare command line with a memo of its own. The credential screen belongs to AssessAuto
// and is not part of this path.
AutoDecision assessAutoCommand(std::string_view command, std::string_view workspace) {
  PathMemo paths;
  return assessCommandIn(command, Where{workspace, paths});
}

AutoDecision AssessAuto(std::string_view tool, std::string_view raw_args, const Transcript& /*transcript*/,
                        std::string_view workspace) {
  PathMemo paths;
  const Where where{workspace, paths};
  // Has to precede the choice by tool, because read, glob, grep, task and webfetch are declared
  // safe below without a look at their arguments.
  if (std::string why = credentialRefusal(tool, raw_args); !why.empty()) return refusedAuto(std::move(why));
  if (tool == "read" || tool == "glob" || tool == "grep") return safeAuto("reads only");
  if (tool == "task") return safeAuto("a subagent's calls are judged individually");
  if (tool == "webfetch") return safeAuto("fetches a page without changing the workspace");
  if (tool == "write" || tool == "edit") return assessAutoWrite(tool, raw_args, where);
  if (tool == "bash") return assessAutoBash(raw_args, where);
  if (tool == "terminal") return assessAutoTerminal(raw_args, where);
  if (tool == "browser") return assessAutoBrowser(raw_args);
  // A tool without a branch above ends here as risky and without the review mark, so a new tool
  // needs its own line.
  return riskyAuto(Quote(tool) + " is not a tool the auto policy knows");
}

}  // namespace brevon::audit
