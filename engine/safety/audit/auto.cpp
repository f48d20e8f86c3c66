/*
 * Decides whether a tool call may run unattended, goes to the isolated review, waits for a person
 * or is refused. AssessAuto picks the judge by tool name, and shell text from the bash and
 * terminal tools ends in assessCommandIn. That function asks in turn whether the line can be read,
 * whether a person must decide, whether it deletes and whether it needs fresh approval, and then
 * judges it part by part. The parts share one Where, whose lists of folders and links grow as
 * parts are accepted, so they must be judged in line order.
 */
#include "engine/safety/audit/auto.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "engine/safety/audit/fresh.h"
#include "engine/safety/audit/jsonargs.h"
#include "engine/safety/audit/options.h"
#include "engine/safety/audit/paths.h"
#include "engine/safety/audit/reader.h"
#include "engine/safety/audit/shell.h"
#include "engine/safety/audit/shellargs.h"
#include "engine/safety/audit/strict.h"
#include "platform/text/quote.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"

namespace brevon::audit {

namespace {

using platform::Quote;
using platform::utf8::ToLowerASCII;
using platform::utf8::TrimSpace;

// The workspace of one judgement and what that judgement has read of the
// file system (never kept beyond it).
struct Where {
  // Both this view and the memo below belong to the caller and must outlive the object.
  std::string_view workspace;
  PathMemo& paths;
  // The folders a part may run in, besides the workspace itself: each
  // accepted "cd" of the line so far adds its target to every folder known,
  // since whether it ran (or ran in a subshell) is not known here.
  std::vector<std::string>* cds = nullptr;

  // The names that an earlier part of the line may have made into links
  // (cleaned, as written): what lies below them is only known once that
  // part has run.
  std::vector<std::string>* links = nullptr;

  // The name made a link earlier in the line that `path` goes through.
  std::optional<std::string> throughNewLink(std::string_view path) const {
    // A null list means that links are not tracked, as when a file tool's single path is judged.
    if (links == nullptr || links->empty()) return std::nullopt;
    // Recorded names were cleaned in the same way, so both sides are compared in one spelling.
    const std::string clean = platform::path::Clean(std::string(TrimSpace(path)));
    for (const std::string& name : *links) {
      // The slash test keeps whole names apart: with "out" recorded, "out/a" matches but "output"
      // does not.
      if (clean == name || (clean.size() > name.size() && clean.starts_with(name) && clean[name.size()] == '/')) {
        return name;
      }
    }
    return std::nullopt;
  }

  // True when `path`, taken from every folder the part may run in, lies
  // inside the workspace.
  bool within(std::string_view path) const {
    // A path through a link that the line may have made counts as outside, because nobody knows
    // yet where that link leads.
    if (throughNewLink(path) || !pathWithinWorkspace(path, workspace, paths)) return false;
    std::string_view p = TrimSpace(path);
    // Absolute and home paths do not depend on the current folder, so the check from the workspace
    // has settled them.
    if (cds == nullptr || p.starts_with('/') || p.starts_with('~')) return true;
    for (const std::string& dir : *cds) {
      // "data/x" may be fine from the workspace while "sub/data/x" passes through a link that
      // leads out, so one failing folder is enough.
      if (!pathWithinWorkspace(dir + "/" + std::string(p), workspace, paths)) return false;
    }
    return true;
  }
};

// More "cd"s in one line than this are not followed.
constexpr size_t kMaxFolders = 16;

// Wraps a decision that the isolated review may still settle. A write outside both the workspace
// and the temporary folders, for one, is returned without it.
AutoDecision reviewable(AutoDecision d) {
  d.Reviewable = true;
  return d;
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// ---- one part ----

enum class Outcome { kAccepted, kStopped, kUndecided };

// A stopped part ends the whole line with its reason. An undecided one is handed to the strict
// rules, which may still allow it.
struct PartResult {
  Outcome outcome;
  std::string reason;  // may be empty for kUndecided
};

PartResult accepted(std::string reason) { return {Outcome::kAccepted, std::move(reason)}; }
PartResult stopped(std::string reason) { return {Outcome::kStopped, std::move(reason)}; }
PartResult undecided(std::string reason = "") { return {Outcome::kUndecided, std::move(reason)}; }

// An argument as written and as the shell will pass it.
struct Arg {
  // Quoted in the reasons. It equals text when the shell's own grouping had to be used.
  std::string written;
  std::string text;      // quotes removed
  bool unknown = false;  // its value depends on an expansion the reader cannot do
};

// The arguments after the program, read with quotes removed. When the
// shell would group words differently from white space (quoted blanks), the
// arguments are taken from the shell reading; when a quote is left open,
// the words stay as written.
std::vector<Arg> readArgs(std::string_view part, WordSpan all, size_t program_index) {
  std::vector<Arg> out;
  auto bare = shellArgs(part);
  if (bare) out.reserve(bare->size());
  const size_t skip = program_index + 1;
  WordSpan args = all.subspan(skip);
  // Equal counts mean that both readings split the line alike, so one index names the same
  // argument in each. In `A=1 rm "x"` the program's index is 1, skip is 2, and both readings hold
  // 2 + 1 = 3 words.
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
    // `cp "a b" c` is four words by white space but three to the shell, so positions no longer
    // line up and the program's name serves as the anchor.
    for (size_t i = 0; i < bare->size(); ++i) {
      if ((*bare)[i].text != program) continue;
      for (size_t j = i + 1; j < bare->size(); ++j) {
        const ShellArg& a = (*bare)[j];
        out.push_back({a.text, a.text, a.expands});
      }
      return out;
    }
  }
  // Also reached when the program is not found in the shell's reading. There is no word about
  // expansions here, so nothing is marked unknown.
  for (std::string_view a : args) out.push_back({std::string(a), std::string(a), false});
  return out;
}

// Every piece of an argument that can name a file: the word itself, the
// value of an option (--out=x, -ox, --out x is the next word), and each
// part of a list of settings (type=local,dest=x).
std::vector<std::string_view> namedFiles(std::string_view text) {
  // The pieces are views into the argument, which must therefore outlive them.
  std::vector<std::string_view> out;
  if (text.find("://") != std::string_view::npos) return out;
  if (text.starts_with('-')) {
    if (size_t eq = text.find('='); eq != std::string_view::npos) {
      text = text.substr(eq + 1);
    } else if (text.size() > 2 && text[1] != '-') {
      text = text.substr(2);
    } else {
      return out;
    }
  }
  // "--output=type=local,dest=out/x" has lost everything up to its first "=" by now. The loop cuts
  // the rest at the comma, and each piece keeps what follows its last "=", which gives "local" and
  // "out/x".
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    if (size_t eq = piece.rfind('='); eq != std::string_view::npos) piece = piece.substr(eq + 1);
    // Blank pieces, as from "--out=" or after a trailing comma, name no file and are dropped.
    if (!TrimSpace(piece).empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

bool configuresByName(std::string_view name) {
  // Compares one path component, so a path such as "app/.npmrc" has to be split before it is
  // passed in.
  return name == ".git" || name == ".npmrc" || name == ".yarnrc" || name == ".yarnrc.yml" || name == ".envrc";
}

// True when a file at `path` (inside the workspace) can make a later
// command that only reads run a program: git's configuration, hooks and
// repository link, and the package managers' and shell's project settings.
bool configuresPrograms(std::string_view path, const Where& where) {
  // A ".git" component settles it at any depth, because all that lies below it belongs to the
  // repository's own data. The other names count only in last place: ".git/hooks/x" and
  // "app/.npmrc" match, ".envrc/x" does not.
  auto names_it = [](std::string_view p) {
    p = TrimSpace(p);
    size_t start = 0;
    std::string_view last;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) slash = p.size();
      std::string_view name = p.substr(start, slash - start);
      if (name == ".git") return true;
      // Skipping empty components keeps the real last name when the path ends in a slash:
      // ".npmrc/" still gives ".npmrc".
      if (!name.empty()) last = name;
      start = slash + 1;
    }
    return configuresByName(last);
  };
  // The path as written is tried first, since that needs no lookup. The resolved path then finds
  // an innocent-looking name that is a link to such a file.
  if (names_it(path)) return true;
  const std::string abs = absoluteInWorkspace(path, where.workspace, where.paths);
  return !abs.empty() && abs.size() < 4096 && names_it(resolveExistingPrefix(platform::path::Clean(abs), where.paths));
}

// Holds the whole argument even when only one piece of it failed, because the reason quotes it as
// the user wrote it.
struct Outside {
  std::string written;
  bool configures = false;  // inside, but a file that configures programs
};

// Programs the auto rules accept that write the files they name.
bool writesNamedFiles(std::string_view program) {
  return isOneOf(program, {"cp", "ln", "mv", "tee", "touch", "mkdir", "install", "gofmt", "gofumpt", "black",
                           "prettier", "rustfmt", "eslint", "ruff", "tsc"});
}

// The first argument that names a path outside the workspace, or a file
// inside it that configures programs. A plain name (no "/") is looked up
// only for the programs that write what they name: a link in the
// workspace's folder leads their writes elsewhere, while resolving every
// word of every command would cost a file-system lookup per word.
std::optional<Outside> absoluteOutsideWorkspace(std::string_view program, const std::vector<Arg>& args,
                                                const Where& where) {
  const bool writes = writesNamedFiles(program);
  for (const Arg& a : args) {
    // A value that cannot be known before the shell runs is treated as outside, whatever the
    // program is.
    if (a.unknown) return Outside{a.written};
    for (std::string_view path : namedFiles(a.text)) {
      // Comes before the shortcut for plain names, so that after `ln -s a out` a bare "out" is
      // found for every program and not only for those that write.
      if (where.throughNewLink(path)) return Outside{a.written};
      const bool plain = path.find('/') == std::string_view::npos && !path.starts_with('~') && path != "..";
      // A name that configures programs goes on to the checks below even when the program only
      // reads, so `cat .npmrc` is reported as well.
      if (plain && !writes && !configuresByName(path)) continue;
      if (!where.within(path)) return Outside{a.written};
      if (configuresPrograms(path, where)) return Outside{a.written, true};
    }
  }
  return std::nullopt;
}

// Every argument is compared, not just the one in the script's place, so `npm run deploy:prod`
// matches. The comparison ignores case, but the argument is returned in its own spelling for the
// message.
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

// An option, possibly shortened as long options may be, that installs for
// the whole machine or the user rather than the workspace: -g, --global,
// --user, --location global (and bundles holding g for the JavaScript
// package managers, whose short options bundle).
std::optional<std::string> systemInstall(std::string_view program, const std::vector<Arg>& args) {
  const bool bundles = isOneOf(program, {"npm", "pnpm", "yarn", "bun", "npx", "bunx"});
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string lower = ToLowerASCII(args[i].text);
    if (lower == "-g") return args[i].text;
    // Short options can be joined, so "-dg" holds -g. For other programs such a word is passed
    // over, since its g may mean something else.
    if (bundles && lower.size() > 2 && lower[0] == '-' && lower[1] != '-' && lower.find('g') != std::string::npos) {
      return args[i].text;
    }
    if (!lower.starts_with("--") || lower.size() == 2) continue;
    const size_t eq = lower.find('=');
    // In "--location=global" the "=" stands at index 10, so the name is the 8 characters from
    // index 2.
    const std::string name = lower.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (name.empty()) continue;
    // The full option must start with what was typed: "--glo" and even "--u" match, "--globals"
    // does not.
    if (std::string_view("global").starts_with(name) || std::string_view("user").starts_with(name)) {
      return args[i].text;
    }
    // At least three letters are needed, so "--lo" is passed over. The value follows "=" or is the
    // next argument, and anything but "project" counts as machine-wide, a missing value included.
    if (std::string_view("location").starts_with(name) && name.size() >= 3) {
      std::string value =
          eq != std::string::npos ? lower.substr(eq + 1) : (i + 1 < args.size() ? ToLowerASCII(args[i + 1].text) : "");
      if (value != "project") return args[i].text;
    }
  }
  return std::nullopt;
}

// Order and empty arguments are kept, because loopbackOnly takes the word after an option as its
// value.
std::vector<std::string> texts(const std::vector<Arg>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const Arg& a : args) out.push_back(a.text);
  return out;
}

// A verb that is not listed is left undecided rather than stopped, so the strict rules still get
// to judge it.
PartResult subcommandIn(std::string_view program, const std::string& sub,
                        std::initializer_list<std::string_view> allowed) {
  if (isOneOf(sub, allowed)) return accepted(std::string(program) + " " + sub);
  return undecided();
}

bool anyFlag(WordSpan args, std::initializer_list<std::string_view> flags) {
  for (std::string_view a : args) {
    for (std::string_view f : flags) {
      if (flagMatches(a, f)) return true;
    }
  }
  return false;
}

// A short option bundle (-ix) holding the letter.
bool bundleHolds(std::string_view a, char letter) {
  // Finds x in "-ix" but takes neither a lone "-" nor a long option such as "--exec" for a bundle.
  return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string_view::npos;
}

PartResult gitRule(WordSpan args, std::string_view part) {
  // Comes first so that no verb accepted below can carry a misused option past the rule.
  if (auto why = gitMisuse(args, part)) return stopped(*why);
  std::string sub = firstNonFlag(args);
  for (std::string_view a : args) {
    if (sub == "rebase" && bundleHolds(a, 'x')) return stopped("git rebase -x runs another command");
    // The verb matters here: -s chooses a merge strategy for merge and rebase, but for commit it
    // adds a sign-off line and is not stopped by this loop.
    if ((sub == "merge" || sub == "rebase") && bundleHolds(a, 's')) {
      return stopped("git -s runs a merge program chosen by name");
    }
  }
  if (isOneOf(sub, {"add", "fetch", "merge", "rebase", "commit"})) return accepted("git " + sub);
  if (sub == "stash") {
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
    // Creating a branch is tested before the file forms, so a "." further on in such a call does
    // not change the answer.
    if (anyFlag(args, {"-b", "-c", "--create"})) return accepted("git " + sub);
    // With "--" or "." git can put files back over local edits, so the call is left to the strict
    // rules.
    if (anyFlag(args, {"--", "."})) return undecided();
    return accepted("git " + sub);
  }
  return undecided();
}

PartResult phpRule(WordSpan args, const std::vector<Arg>& read) {
  if (!args.empty() && baseName(args[0]) == "artisan") {
    std::string command = firstNonFlag(args.subspan(1));
    // migrate arrives here without --force, because needsAPerson has looked at every part of the
    // line by then and sends that form to a person.
    if (isOneOf(command, {"test", "lint", "pint", "analyse", "migrate", "seed", "route", "config", "cache", "optimize",
                          "key:generate"})) {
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

PartResult pythonRule(WordSpan args, const std::vector<Arg>& read) {
  // The module has to follow a leading -m directly. With any option in front of it the call stays
  // undecided.
  if (args.size() >= 2 && args[0] == "-m" && (args[1] == "pytest" || args[1] == "unittest")) {
    return accepted("python -m " + std::string(args[1]));
  }
  // http.server listens on every interface unless told otherwise.
  if (args.size() >= 3 && args[0] == "-m" && args[1] == "http.server" && loopbackOnly(texts(read), true)) {
    return accepted("python http.server on the loopback interface");
  }
  return undecided();
}

PartResult programRule(std::string_view program, WordSpan args, const std::vector<Arg>& read, std::string_view part) {
  const std::string prog(program);
  // Both option checks must come before the list of accepted names, or a listed program could
  // start another command through one of its options.
  if (auto why = runsThroughOption(program, texts(read))) return stopped(*why);
  if (auto why = serverMisuse(program, args, part)) return stopped(*why);
  if (isOneOf(program, {"cp",     "ln",      "mv",      "tee",     "tsc",     "mvn",     "ruff",   "jest",
                        "mypy",   "touch",   "gofmt",   "mkdir",   "black",   "eslint",  "vitest", "gradle",
                        "pytest", "gofumpt", "install", "phpunit", "rustfmt", "prettier"})) {
    return accepted(prog);
  }
  if (isOneOf(program, {".", "source", "kill", "pkill", "killall", "chmod", "chown"})) {
    return stopped(prog + " changes something outside the workspace's files");
  }
  if (program == "make") return stopped("make can run arbitrary recipes, so it needs review");
  const std::string sub = firstNonFlag(args);
  if (program == "go") {
    // Asked before the verbs, since an option can change what an otherwise accepted `go build` or
    // `go test` runs.
    if (auto why = goMisuse(args, part)) return stopped(*why);
    return subcommandIn(
        program, sub,
        {"build", "test", "vet", "fmt", "tidy", "clean", "generate", "run", "mod", "work", "doc", "list", "version"});
  }
  if (program == "cargo") {
    return subcommandIn(
        program, sub, {"build", "test", "check", "clippy", "fmt", "doc", "nextest", "run", "add", "remove", "update"});
  }
  if (program == "swift") return subcommandIn(program, sub, {"build", "test", "run", "package"});
  if (program == "dotnet") return subcommandIn(program, sub, {"build", "test", "run", "restore", "format"});
  // The exec verbs run whatever command follows them.
  if (program == "composer") return subcommandIn(program, sub, {"test", "validate", "dump-autoload"});
  if (program == "pip" || program == "pip3") return subcommandIn(program, sub, {"list", "show", "freeze"});
  // Verbs that fetch packages, such as install and add, are absent because needsAPerson has
  // already taken them. The scripts started by run or dev have had their host options checked
  // there too.
  if (isOneOf(program, {"npm", "pnpm", "yarn", "bun"})) {
    return subcommandIn(program, sub,
                        {"test", "run", "lint", "build", "typecheck", "format", "check", "vitest", "jest", "remove",
                         "uninstall", "start", "dev", "serve", "preview"});
  }
  if (program == "npx" || program == "bunx") {
    // An option before the tool can choose the package it comes from or
    // run a command of its own.
    if (!args.empty() && args[0].starts_with('-')) return undecided();
    return subcommandIn(program, sub,
                        {"tsc", "eslint", "prettier", "vitest", "jest", "vite", "next", "playwright", "tailwindcss"});
  }
  if (isOneOf(program, {"next", "nuxt", "astro"})) {
    // Only the verbs that start a server are accepted here, so `next build` stays undecided and
    // goes to the strict rules.
    if ((sub == "dev" || sub == "start") && loopbackOnly(texts(read))) return accepted(prog + " " + sub);
    return undecided();
  }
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
  if (program == "git") return gitRule(args, part);
  if (program == "php") return phpRule(args, read);
  if (program == "python" || program == "python3") return pythonRule(args, read);
  // This reason is shown only when the strict rules do not allow the program either.
  return undecided(Quote(program) + " is not a command auto mode runs without review");
}

// cd's options (-L, -P, -e, -@) come before its folder; "-" is the previous
// folder, and a plain name may be looked up along CDPATH first.
PartResult cdRule(const std::vector<Arg>& read, const Where& where) {
  size_t i = 0;
  // A lone "-" is too short to be an option and stays as the target. An argument with an unknown
  // value also ends the loop, so that it is judged as the folder.
  while (i < read.size() && read[i].text.size() > 1 && read[i].text.starts_with('-') && !read[i].unknown) {
    // The "--" is stepped over before the loop ends: in `cd -P -- -x` the index stops at 2 and the
    // target is "-x".
    if (read[i++].text == "--") break;
  }
  // A bare cd goes to the home folder, so it is stopped as well.
  if (i >= read.size()) return stopped("changes directory with no target");
  const Arg& target = read[i];
  if (target.unknown || target.text == "-") {
    return stopped("changes directory to " + target.written + ", outside the workspace");
  }
  const std::string_view t = target.text;
  const char* cdpath = std::getenv("CDPATH");
  // The spellings excluded here are those for which the shell does not search CDPATH: absolute and
  // home paths, and those that begin with "." or ".." as a component.
  if (cdpath != nullptr && *cdpath != '\0' && !t.starts_with('/') && !t.starts_with('~') && t != "." && t != ".." &&
      !t.starts_with("./") && !t.starts_with("../")) {
    return stopped("changes directory to " + target.written + ", which CDPATH may find outside the workspace");
  }
  // The target is also tried from the folders of earlier cds, so for `cd a && cd b` both "b" and
  // "a/b" must lie inside.
  if (!where.within(t)) return stopped("changes directory to " + target.written + ", outside the workspace");
  if (where.cds != nullptr) {
    std::vector<std::string>& dirs = *where.cds;
    // With a relative target, n known folders become 2n + 1: the old ones, each of them with the
    // target below it, and the target on its own. The count runs 1, 3, 7, 15, so a fifth cd would
    // reach 31 and is stopped. The same bound is used for absolute targets.
    if (dirs.size() * 2 + 1 > kMaxFolders) return stopped("changes directory more often than the audit follows");
    // Fixed before the loop, because the loop appends to the list it reads and would otherwise
    // never reach the end.
    const size_t known = dirs.size();
    for (size_t d = 0; d < known; ++d) {
      // An absolute or home folder is the same from everywhere, so it is added just once, after
      // the loop.
      if (!t.starts_with('/') && !t.starts_with('~')) dirs.push_back(dirs[d] + "/" + std::string(t));
    }
    dirs.push_back(std::string(t));
  }
  return accepted("cd");
}

// Programs that can leave a link behind under a name they are given: every
// path they name is remembered, since which of them becomes the link
// depends on their options.
void recordLinks(std::string_view program, const std::vector<Arg>& args, const Where& where) {
  if (where.links == nullptr) return;
  bool links = program == "ln";
  if (program == "cp" || program == "rsync") {
    for (const Arg& a : args) {
      // Words after "--" are file names even if they begin with a dash, so they are not read as
      // options.
      if (a.text == "--") break;
      if (a.text.starts_with("--")) {
        links = links || a.text == "--symbolic-link" || a.text == "--link" || a.text == "--archive" ||
                a.text == "--no-dereference" || a.text == "--links" || a.text.starts_with("--preserve");
      } else if (a.text.starts_with('-')) {
        // One letter anywhere in a bundle is enough: "-av" counts through its a. The set serves cp
        // and rsync alike, and a letter that makes no link for one of them only causes more names
        // to be recorded.
        links = links || a.text.find_first_of("sPdaRrl") != std::string::npos;
      }
    }
  }
  // mv can carry an existing link to a new name, whatever its options are.
  if (program == "mv") links = true;
  if (!links) return;
  // `ln -s a out` records both "a" and "out", so a later part that names either of them, or
  // something below, is stopped.
  for (const Arg& a : args) {
    for (std::string_view path : namedFiles(a.text)) {
      std::string clean = platform::path::Clean(std::string(TrimSpace(path)));
      // The current folder and the root do not turn into links themselves, and with "." recorded
      // every later "." would be stopped.
      if (clean.empty() || clean == "." || clean == "/") continue;
      if (std::find(where.links->begin(), where.links->end(), clean) == where.links->end()) {
        where.links->push_back(std::move(clean));
      }
    }
  }
}

// Applies the checks common to all programs before the program's own rule, and the first one that
// fails stops the part. Only cd leaves early for a rule of its own. Accepting a part can change
// the lists in where, so judging the same part twice is not neutral.
PartResult assessAutoPart(const SimpleCommand& simple, const Where& where) {
  const std::string_view part = simple.text;
  const Words& all = simple.words;
  WordSpan stripped = stripWrappers(all);
  WordSpan w = dropAssignments(stripped);
  if (w.empty()) return stopped("empty command");
  // The words before the program are those that the two strips took off the front. For `A=1 touch
  // x` all has 3 words and w has 2, so the first 3 - 2 = 1 is examined, and 1 is also the
  // program's index.
  if (auto name = riskyAssignment(WordSpan(all).first(all.size() - w.size()))) {
    return stopped("sets " + *name + ", which can change what the command runs");
  }
  std::string_view program = w.front();
  // The location has to be judged before the path is cut to its last name, after which "./git" and
  // "git" look the same.
  if (program.find('/') != std::string_view::npos) {
    if (runsFromWritableLocation(program, where.workspace, where.paths)) {
      return stopped("runs " + std::string(program) + " from a writable location");
    }
    program = baseName(program);
  }
  WordSpan args = w.subspan(1);
  std::vector<Arg> read = readArgs(part, all, all.size() - w.size());
  // cd has its own path rule, because its plain folder names need checking too and accepted
  // folders must be remembered for the parts that follow.
  if (program == "cd") return cdRule(read, where);
  if (auto outside = absoluteOutsideWorkspace(program, read, where)) {
    if (outside->configures) {
      return stopped("touches " + outside->written + ", a file that can make a later command run a program");
    }
    // The result does not say which check failed, so the link test is repeated to choose the
    // message that fits.
    if (auto name = where.throughNewLink(outside->written)) {
      return stopped("names " + outside->written + ", which goes through " + *name +
                     ", a link this command may make first");
    }
    return stopped("touches " + outside->written + ", outside the workspace");
  }
  // Must follow the path check, or `ln -s a out` would be stopped by the very names it records.
  recordLinks(program, read, where);
  if (auto name = riskyScriptName(read)) return stopped(Quote(*name) + " is a publishing action");
  if (auto flag = systemInstall(program, read)) {
    return stopped("installs " + *flag + " for the whole machine, not just this workspace");
  }
  return programRule(program, args, read, part);
}

// ---- what a person decides ----

// The verbs that install packages, by package manager: they download code
// and run it (install scripts, build steps, native extensions). A lockfile
// install (npm ci, a bare npm install or yarn) runs the downloaded scripts
// just the same.
bool installs(std::string_view program, const std::string& sub) {
  // The odd spellings are aliases that npm itself accepts, so each of them does the same as the
  // plain verb.
  if (program == "npm") {
    return isOneOf(sub, {"install",
                         "i",
                         "in",
                         "ins",
                         "inst",
                         "insta",
                         "instal",
                         "isnt",
                         "isnta",
                         "isntal",
                         "isntall",
                         "add",
                         "ci",
                         "clean-install",
                         "ic",
                         "install-clean",
                         "isntall-clean",
                         "install-test",
                         "it",
                         "install-ci-test",
                         "cit",
                         "update",
                         "up",
                         "upgrade",
                         "udpate",
                         "rebuild",
                         "rb"});
  }
  // yarn without a verb installs what the project lists, hence the empty case; bundle below
  // behaves likewise.
  if (program == "yarn") return sub.empty() || isOneOf(sub, {"install", "add", "upgrade", "up"});
  if (program == "pnpm") return isOneOf(sub, {"install", "i", "add", "update", "up", "upgrade", "rebuild"});
  if (program == "bun") return isOneOf(sub, {"install", "i", "add", "a", "update"});
  if (program == "pip" || program == "pip3") return isOneOf(sub, {"install", "download", "wheel"});
  if (program == "go") return isOneOf(sub, {"install", "get"});
  if (program == "bundle") return sub.empty() || isOneOf(sub, {"install", "update", "add"});
  if (program == "cargo") return sub == "install";
  if (program == "gem") return isOneOf(sub, {"install", "update"});
  if (program == "composer") return isOneOf(sub, {"install", "update", "require", "create-project"});
  return false;
}

// A listening option that names an interface other than loopback, for the
// programs that start a development server.
bool servesBeyondLoopback(std::string_view program, WordSpan args, const std::vector<Arg>& read) {
  const std::string sub = firstNonFlag(args);
  if (isOneOf(program, {"npm", "pnpm", "yarn", "bun"})) {
    return isOneOf(sub, {"run", "run-script", "start", "dev", "serve", "preview"}) && !loopbackOnly(texts(read));
  }
  if (isOneOf(program, {"next", "nuxt", "astro", "vite", "rails"})) return !loopbackOnly(texts(read));
  if (program == "php") {
    if (!args.empty() && baseName(args[0]) == "artisan") return !loopbackOnly(texts(read));
    // php -S host:port
    for (size_t i = 0; i + 1 < read.size(); ++i) {
      if (read[i].text != "-S") continue;
      const std::string& where = read[i + 1].text;
      const size_t colon = where.rfind(':');
      return !isLoopbackHost(colon == std::string::npos ? where : where.substr(0, colon));
    }
  }
  if ((program == "python" || program == "python3") && args.size() >= 2 && args[0] == "-m" &&
      args[1] == "http.server") {
    // `python -m http.server 8000` names no host, so it counts as reaching beyond loopback.
    return !loopbackOnly(texts(read), true);
  }
  return false;
}

// Why only a person may let this part run, or nothing.
std::optional<std::string> needsAPerson(const SimpleCommand& simple) {
  const Words& all = simple.words;
  WordSpan w = dropAssignments(stripWrappers(all));
  if (w.empty()) return std::nullopt;
  // Cut to the last name, so "/usr/bin/docker" is treated like "docker".
  const std::string_view program = baseName(w.front());
  WordSpan args = w.subspan(1);
  std::string sub = firstNonFlag(args);
  std::string said(program);
  // This is pip under another name, so its verb is looked for after the first two words, "-m" and
  // "pip".
  if ((program == "python" || program == "python3") && args.size() >= 2 && args[0] == "-m" && args[1] == "pip") {
    sub = firstNonFlag(args.subspan(2));
    said += " -m pip";
    if (isOneOf(sub, {"install", "download", "wheel"})) {
      return said + " " + sub + " downloads packages and runs code that comes with them, so a person decides";
    }
  }
  if (installs(program, sub)) {
    // The verb is empty for a bare yarn or bundle, and the message then names the program alone.
    if (!sub.empty()) said += " " + sub;
    return said + " downloads packages and runs code that comes with them, so a person decides";
  }
  if (isOneOf(program, {"docker", "docker-compose", "podman", "podman-compose", "buildah", "nerdctl"})) {
    return said + " reaches the container engine, which can act as the machine's administrator, so a person decides";
  }
  if (program == "kubectl") return std::string("kubectl acts on a cluster outside the workspace, so a person decides");
  if (program == "php" && !args.empty() && baseName(args[0]) == "artisan") {
    const std::string command = firstNonFlag(args.subspan(1));
    // The prefixes take in forms such as "migrate:fresh" and "db:seed". Without --force artisan
    // asks before it changes a production database, so only the forced form is taken here.
    const bool database = command.starts_with("migrate") || command.starts_with("db:") || command == "seed";
    if (database && anyFlag(args, {"--force"})) {
      return "php artisan " + command +
             " --force changes the configured database, which may be a server outside the workspace, so a person "
             "decides";
    }
  }
  const std::vector<Arg> read = readArgs(simple.text, all, all.size() - w.size());
  if (servesBeyondLoopback(program, args, read)) {
    return said + " would listen beyond the loopback interface, where other machines can reach it, so a person decides";
  }
  return std::nullopt;
}

// Does not go through reviewable, unlike most refusals of a command line, and sets its own flag
// instead.
AutoDecision personDecides(std::string reason) {
  AutoDecision d = riskyAuto(std::move(reason));
  d.PersonDecides = true;
  return d;
}

// ---- deletions ----

bool isDeletionCommand(std::string_view program) {
  return isOneOf(program, {"rm", "rmdir", "unlink", "shred", "truncate"});
}

std::vector<Arg> deletionTargets(const std::vector<Arg>& args) {
  std::vector<Arg> targets;
  bool all = false;
  for (const Arg& a : args) {
    // For `rm -rf -- -x` the only target is "-x": words with a dash are dropped up to the first
    // "--", and from there on each non-empty word is a path.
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

// True only if at least one part deletes, each target lies strictly inside the workspace and the
// remaining parts are acceptable by themselves. On false the caller goes on to the ordinary
// judgement, which finds its own reason.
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
    // The workspace is kept both as written and with its links resolved, so that a target which
    // reaches the root by either way is recognised.
    ws_abs = platform::path::Clean(absoluteInWorkspace(".", where.workspace, where.paths));
    ws_real = resolveExistingPrefix(ws_abs, where.paths);
  }
  for (const SimpleCommand& part : parts) {
    const Words& all = part.words;
    WordSpan w = dropAssignments(stripWrappers(all));
    if (w.empty()) continue;
    if (!isDeletionCommand(baseName(w.front()))) {
      if (assessSimpleCommand(part).Allowed()) continue;
      // An accepted part can add folders or links to where, and the targets of later deletions are
      // checked against them.
      if (assessAutoPart(part, where).outcome == Outcome::kAccepted) continue;
      return false;
    }
    std::vector<Arg> targets = deletionTargets(readArgs(part.text, all, all.size() - w.size()));
    // A deletion that names nothing, such as `rm -rf`, gives the reviewer no path to confirm.
    if (targets.empty()) return false;
    for (const Arg& t : targets) {
      if (t.unknown || !where.within(t.text) || t.text == "." || t.text == "./") return false;
      if (!where.workspace.empty()) {
        std::string abs = platform::path::Clean(absoluteInWorkspace(t.text, where.workspace, where.paths));
        // Removing the workspace itself is not a deletion inside it. A target such as "sub/..", or
        // a link that leads back to the root, is turned away here.
        if (abs == ws_abs || resolveExistingPrefix(abs, where.paths) == ws_real) return false;
      }
    }
    deletion = true;
  }
  return deletion;
}

AutoDecision assessCommandIn(std::string_view raw_command, const Where& where) {
  std::string_view line = TrimSpace(raw_command);
  if (line.empty()) return reviewable(riskyAuto("no command was given"));
  const CommandLine command(line);
  // Any problem in reading the line ends the judgement here, since the rules below rely on its
  // parts being read correctly.
  switch (command.problem()) {
    case CommandLine::Problem::kTooLong: return reviewable(riskyAuto(std::string(kTooLongReason)));
    case CommandLine::Problem::kSubstitution:
      return reviewable(riskyAuto("runs a command inside another command, which cannot be read reliably"));
    case CommandLine::Problem::kRedirect: return reviewable(riskyAuto("redirects output to a file"));
    case CommandLine::Problem::kFloor: return reviewable(riskyAuto(command.floor()));
    case CommandLine::Problem::kUnreadable: return reviewable(riskyAuto("the command could not be read"));
    case CommandLine::Problem::kHereDocument: return reviewable(riskyAuto(std::string(kHereDocumentReason)));
    case CommandLine::Problem::kHidden: return reviewable(riskyAuto(std::string(kHiddenWordsReason)));
    case CommandLine::Problem::kNone: break;
  }
  const SimpleCommands& parts = command.parts();
  for (const SimpleCommand& part : parts) {
    // All parts are asked before any of them is judged further, so neither the deletion review nor
    // an accepting rule can take the decision away from the person.
    if (auto why = needsAPerson(part)) return personDecides(std::move(*why));
  }
  std::vector<std::string> cds;
  std::vector<std::string> links;
  // Shares the caller's memo of paths but has lists of its own, so folders and links from one line
  // do not reach the next.
  const Where in_line{where.workspace, where.paths, &cds, &links};
  if (deletionReviewable(parts, in_line)) {
    AutoDecision d =
        riskyAuto("deletes paths inside the workspace; the isolated review must confirm the request covers them");
    d.Reviewable = true;
    d.ReviewerDecides = true;
    return d;
  }
  // Follows the deletion case, so a line that qualifies there gets the reviewer's decision and not
  // this reason.
  if (FreshApproval fresh = freshApprovalOfPrograms(parts); fresh.Required && !fresh.Reason.empty()) {
    return reviewable(riskyAuto(fresh.Reason));
  }
  const std::string_view text = command.text();
  const std::string rest = withoutHarmlessRedirections(text);
  // Most lines have no redirection to strip: their parts are already read.
  const SimpleCommands stripped_parts = rest == text ? SimpleCommands() : simpleCommands(rest);
  // A reference avoids copying the parts. The second reading is a named object because it has to
  // live as long as this reference.
  const SimpleCommands& rest_parts = rest == text ? parts : stripped_parts;
  // Tested on the text without its redirections, since that is what the loop below judges.
  if (rest_parts.empty() || hasOpenQuote(rest)) return reviewable(riskyAuto("the command could not be read"));
  std::vector<std::string> kept;
  auto keep = [&](std::string reason) {
    // Parts that give the same reason are reported once, so `go test && go test` adds a single
    // entry.
    if (std::find(kept.begin(), kept.end(), reason) == kept.end()) kept.push_back(std::move(reason));
  };
  // deletionReviewable may have filled both lists from these same parts. Left in place, they would
  // use up the limit on folders, and an accepted ln would be stopped by the names it recorded the
  // first time.
  cds.clear();
  links.clear();
  for (const SimpleCommand& part : rest_parts) {
    PartResult r = assessAutoPart(part, in_line);
    switch (r.outcome) {
      case Outcome::kAccepted: keep("workspace-scoped " + r.reason); break;
      case Outcome::kStopped: return reviewable(riskyAuto(r.reason));
      case Outcome::kUndecided: {
        // The strict rules have the last word on an undecided part. If they allow it, their own
        // reasons join the list; if not, the whole line is refused.
        Decision strict = assessSimpleCommand(part);
        if (!strict.Allowed()) {
          return reviewable(riskyAuto(r.reason.empty() ? "not a command auto mode can establish" : r.reason));
        }
        for (std::string& reason : strict.Reasons) keep(std::move(reason));
        break;
      }
    }
  }
  // When `mkdir a && go build` is accepted by the rules above, this gives "auto mode:
  // workspace-scoped mkdir, workspace-scoped go build".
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
  // The workspace is tested before the temporary folders, so a workspace that itself lies in a
  // temporary folder can still be written to.
  if (where.within(*path)) {
    // Lying inside is not enough: "sub/.git/config" passes the first test but goes to review here.
    if (configuresPrograms(*path, where)) {
      return reviewable(riskyAuto(name + " would change " + *path + ", which can make a later command run a program"));
    }
    return safeAuto(name + " writes inside the workspace");
  }
  if (IsTempPath(*path, where.paths))
    return reviewable(riskyAuto(name + " would write to the temporary path " + *path));
  return riskyAuto(name + " would write to " + *path + ", outside the assigned workspace");
}

AutoDecision assessAutoBrowser(std::string_view raw_args) {
  auto fields = stringFields(raw_args, {"action", "url"});
  if (!fields) return reviewable(riskyAuto("a browser call whose arguments could not be read"));
  // The values come back in the order in which the names were asked for.
  const std::string& raw_action = (*fields)[0];
  const std::string& url = (*fields)[1];
  std::string action = ToLowerASCII(TrimSpace(raw_action));
  if (action == "open") {
    std::string lower = ToLowerASCII(url);
    if (url.empty() || lower.starts_with("http://") || lower.starts_with("https://")) {
      return safeAuto("opens a page in its own browser session");
    }
    return refusedAuto("the browser would open something other than an http or https page");
  }
  if (isOneOf(action, {"console", "requests", "snapshot"})) {
    return safeAuto("reads the page the session already opened");
  }
  if (isOneOf(action, {"goto", "fill", "type", "click", "close", "press", "screenshot"})) {
    return reviewable(riskyAuto("changes the state of its own browser session"));
  }
  // Quotes the action as it was given, not its trimmed lower-case form, so the message shows what
  // the caller sent.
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
    // A blank folder counts as not given. One outside the workspace ends the call before its
    // command is read.
    if (!TrimSpace(cwd).empty() && !where.within(cwd)) {
      return riskyAuto("would start in " + cwd + ", outside the workspace");
    }
    // Both command tools meet in this function, so a line is judged by the same rules whichever of
    // them sends it.
    return assessCommandIn(command, where);
  }
  // Only the action is needed here; a command or folder sent along with it is not looked at.
  if (isOneOf(action, {"kill", "stop", "terminate"})) return safeAuto("stops a background process");
  if (isOneOf(action, {"list", "logs", "read", "output"})) return safeAuto("reads background terminal output");
  return riskyAuto(Quote(raw_action) + " is not a terminal action the auto policy knows");
}

AutoDecision assessAutoBash(std::string_view raw_args, const Where& where) {
  auto command = stringField(raw_args, "command");
  if (!command) return reviewable(riskyAuto("the arguments could not be read, so the command is unknown"));
  return assessCommandIn(*command, where);
}

}  // namespace

// Takes a host without its port: "localhost:80" is not recognised, so callers cut the port off
// first.
bool isLoopbackHost(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // An empty host means every interface to the servers that take one.
  if (host.empty()) return false;
  // "[::1]" has lost its brackets by now and matches as "::1".
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return true;
  // Only an address literal: a name such as 127.example.com may resolve to
  // any interface.
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// One named host that is not loopback makes the answer false, and a loopback host elsewhere in the
// arguments cannot make up for it. When no host is named, explicit_host decides: false accepts the
// server's default, true does not.
bool loopbackOnly(const std::vector<std::string>& args, bool explicit_host) {
  // Long options that say where a server listens, also shortened (--bin)
  // or in their longer spellings (--binding, --hostname).
  static constexpr std::string_view kNames[] = {"host", "hostname", "bind",      "binding", "address",
                                                "addr", "listen",   "interface", "ip"};
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string lower = ToLowerASCII(args[i]);
    // A host option with nothing after it means "every interface" to the
    // servers that accept it that way (vite --host).
    const std::string next = i + 1 < args.size() ? ToLowerASCII(args[i + 1]) : std::string();
    // No value means that this word is not a host option. An empty string means a host option with
    // nothing after it, which isLoopbackHost then rejects.
    std::optional<std::string> host;
    if (lower.starts_with("--") && lower.size() > 2) {
      const size_t eq = lower.find('=');
      const std::string_view name =
          std::string_view(lower).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      bool listens = false;
      // The prefix test runs both ways: "--bin" shortens "bind", and "--bindings" extends it. Even
      // "--i" matches, through "interface", and its value is then judged as a host.
      for (std::string_view n : kNames)
        listens = listens || (!name.empty() && (n.starts_with(name) || name.starts_with(n)));
      // "--host=::1" gives "::1" from the same word, while "--host ::1" takes it from the next
      // one.
      if (listens) host = eq == std::string::npos ? next : lower.substr(eq + 1);
    } else if (lower.size() >= 2 && lower[0] == '-' && (lower[1] == 'h' || lower[1] == 'b')) {
      // -h/-H/-b with the host in the next word, after "=" or attached.
      if (lower.size() == 2) {
        host = next;
      } else {
        host = lower.substr(lower[2] == '=' ? 3 : 2);
      }
    }
    if (!host) continue;
    if (!isLoopbackHost(*host)) return false;
    named = true;
  }
  return named || !explicit_host;
}

AutoDecision assessAutoCommand(std::string_view command, std::string_view workspace) {
  // Lives for this one call, so a later judgement looks at the file system afresh.
  PathMemo paths;
  return assessCommandIn(command, Where{workspace, paths});
}

AutoDecision AssessAuto(std::string_view tool, std::string_view raw_args, const Transcript& /*transcript*/,
                        std::string_view workspace) {
  PathMemo paths;
  const Where where{workspace, paths};
  // Asked before the tool is looked at, so a call that would otherwise be accepted, such as a
  // read, is refused as soon as this gives a reason.
  if (std::string why = credentialRefusal(tool, raw_args); !why.empty()) return refusedAuto(std::move(why));
  if (tool == tools::names::kRead || tool == tools::names::kGlob || tool == tools::names::kGrep)
    return safeAuto("reads only");
  if (tool == tools::names::kTask) return safeAuto("a subagent's calls are judged individually");
  if (tool == tools::names::kWebFetch) return safeAuto("fetches a page without changing the workspace");
  if (tool == tools::names::kWrite || tool == tools::names::kEdit) return assessAutoWrite(tool, raw_args, where);
  if (tool == tools::names::kBash) return assessAutoBash(raw_args, where);
  if (tool == tools::names::kTerminal) return assessAutoTerminal(raw_args, where);
  if (tool == tools::names::kBrowser) return assessAutoBrowser(raw_args);
  // A tool without a line above ends as risky, so a new one has to be added here before it can run
  // unattended.
  return riskyAuto(Quote(tool) + " is not a tool the auto policy knows");
}

}  // namespace brevon::audit
