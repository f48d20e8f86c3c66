/*
 * Decides whether a shell command may run without a prompt, by passing it through a chain of
 * checks in which each one can only refuse. ProjectAutoCommand first has workerAutoCommand replace
 * the pieces that stay in the workspace (log redirections, loopback previews, the template copy)
 * with neutral words. The rewritten text then goes through the deny pattern, the escalation rules,
 * the shape rules and the outside-path check, and last to the audit functions. Most passes work on
 * one token list from Parse, where commands are cut at the separators IsSeparator names. Text that
 * cannot be split into tokens counts as refused in each function that parses it.
 */
#include "team/worker_permissions.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/safety/audit/auto.h"
#include "engine/safety/audit/fresh.h"
#include "engine/safety/audit/reader.h"
#include "engine/safety/audit/shellargs.h"
#include "platform/json/json.h"
#include "platform/fs/path.h"
#include "platform/net/url.h"
#include "platform/text/utf8.h"
#include "team/store.h"
#include "team/worker_shell.h"

namespace brevon::team {

namespace path = platform::path;

namespace {

// Searched for anywhere in a text, ignoring case. The two dots count only when neither neighbour
// is a dot or a word character: «../out» matches, «main..topic» does not. A folder such as /home
// must be followed by a slash, white space or the end, so «/homework» passes, but nothing is
// required before it, so «src/tmp/x» matches as well.
const RE2& ProjectDenyPattern() {
  static const RE2 re(
      R"((?i)((?:^|[^.\w])\.\.(?:$|[^.\w])|~[/\\]|/(?:Users|home|etc|root|private|tmp|var|Applications|Volumes)(?:[/\s]|$)|\b(?:curl|wget|ssh|scp|sftp|rsync|security|sudo)\b|\.halvex|\.git[/\\]|\b(?:npm|pnpm|yarn|bun)\s+publish\b))");
  return re;
}

const RE2& DescriptorNumber() {
  static const RE2 re(R"(^\d+$)");
  return re;
}
const RE2& AssignmentWord() {
  static const RE2 re(R"(^[A-Za-z_][A-Za-z_0-9]*=)");
  return re;
}
// Case-sensitive and anchored at the start, so only a word that begins with one of these names and
// an equals sign matches; «MY_PATH=x» does not.
const RE2& ProtectedAssignment() {
  static const RE2 re(R"(^(PATH|HOME|LD_PRELOAD|LD_LIBRARY_PATH|DYLD_INSERT_LIBRARIES|BASH_ENV|ENV)=)");
  return re;
}
// The name must stand between delimiters or at an end: «deploy.sh» and «pre-release» match,
// «releases» does not. There is no case flag because Escalates lowers the name first.
const RE2& ReleaseLikeName() {
  static const RE2 re(R"((?:^|[-_.])(?:deploy|publish|release)(?:$|[-_.]))");
  return re;
}
// Looser than ReleaseLikeName, since package script names use other delimiters: «build:release»
// matches here but would not match there.
const RE2& ReleaseLikeScript() {
  static const RE2 re(R"((?i)(?:deploy|publish|release))");
  return re;
}
const RE2& PreviewTimeLimit() {
  static const RE2 re(R"(^\d+(?:\.\d+)?$)");
  return re;
}

template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// What separates simple commands for most of the rules below.
bool IsSeparator(std::string_view raw) { return raw == "|" || raw == ";" || raw == "\n" || raw == "&&" || raw == "||"; }

// Returns a view into its argument, so the argument must outlive the result. A path that ends in a
// slash gives an empty view.
std::string_view LastComponent(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Compares exactly, without lowering case, and expects the IPv6 address without brackets.
bool IsLoopbackHost(std::string_view h) { return h == "127.0.0.1" || h == "localhost" || h == "::1"; }

// A command text split once: raw spans and their values.
struct Parsed {
  // The three vectors run in parallel: index i describes the same token in each of them.
  std::vector<ShellSpan> spans;
  // Views into the text given to Parse, which therefore has to outlive this struct.
  std::vector<std::string_view> raw;
  // The word after quotes are resolved. Rules about operators compare raw, so that a quoted «'>'»
  // is not taken for a redirection; rules about names and paths compare value.
  std::vector<std::string> value;
};

std::optional<Parsed> Parse(std::string_view text) {
  auto tokens = workerShellTokens(text);
  if (!tokens) return std::nullopt;
  Parsed p;
  p.spans.reserve(tokens->size());
  for (audit::ShellToken& t : *tokens) {
    p.spans.push_back({t.start, t.end});
    p.raw.push_back(t.raw(text));
    p.value.push_back(std::move(t.arg.text));
  }
  return p;
}

// A pending edit: the bytes from start up to but not including end are to become replacement.
// Offsets refer to the unedited text.
struct Range {
  size_t start;
  size_t end;
  std::string replacement;
};

// One single range has to contain the whole token; a partial overlap does not count.
bool Covered(const std::vector<Range>& ranges, const ShellSpan& part) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return r.start <= part.start && r.end >= part.end; });
}

bool IsRegularFile(const std::string& p, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return rc == 0 && S_ISREG(st.st_mode);
}

// «cp [-n] [--] .env.example .env» as a command of its own: the one copy a
// project set-up needs, as long as it cannot clobber anything but a plain
// file the user allowed to be replaced.
std::optional<Range> ExampleEnvCopy(const std::string& root, const Parsed& p, size_t i) {
  const size_t n = p.spans.size();
  // i is the index of the «cp» token. The options are accepted in one order only, «-n» and then
  // «--»; anything else lands in the operand comparison below and fails there.
  size_t j = i + 1;
  bool no_overwrite = false;
  if (j < n && p.raw[j] == "-n") {
    no_overwrite = true;
    ++j;
  }
  if (j < n && p.raw[j] == "--") ++j;
  if (j + 1 >= n || p.value[j] != ".env.example" || p.value[j + 1] != ".env") return std::nullopt;
  // The copy must end its command. A third operand, a pipe or a redirection after «.env» means the
  // command does more than this one copy, so it is not replaced.
  if (j + 2 < n) {
    std::string_view after = p.raw[j + 2];
    if (after != "&&" && after != "||" && after != ";" && after != "\n") return std::nullopt;
  }
  auto source = SafeWorkerPath(root, ".env.example");
  if (!source || !IsRegularFile(*source, true)) return std::nullopt;
  // lstat looks at «.env» itself, so a symbolic link there is not a regular file and is refused,
  // even when it points to nothing. An existing regular file is accepted only with «-n».
  struct stat st {};
  const std::string target = path::Join(root, ".env");
  if (::lstat(target.c_str(), &st) == 0) {
    if (!no_overwrite || !S_ISREG(st.st_mode)) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  return Range{p.spans[i].start, p.spans[j + 1].end, "true"};
}

bool IsProbeCommand(std::string_view v) {
  // At most one prefix is removed: «/usr/bin/stat» becomes «stat», while «/opt/bin/ls» keeps its
  // path and is no probe.
  for (std::string_view prefix : {"/bin/", "/usr/bin/"}) {
    if (v.starts_with(prefix)) {
      v.remove_prefix(prefix.size());
      break;
    }
  }
  return v == "[" || v == "ls" || v == "stat" || v == "test";
}

// A word holding one of these bytes cannot be shown without its quotes: «'a b'» would fall into
// two words.
bool HasShellMetaByte(std::string_view v) {
  return v.find_first_of(" \t\n|&;<>$`\\\"'(){}*?[]") != std::string_view::npos;
}

// Judges one simple command of projectEscalation.
bool Escalates(const std::string& name, const std::vector<std::string>& words) {
  // A command made up of nothing but assignments, or an empty stretch between separators, has no
  // program to judge.
  if (name.empty()) return false;
  const std::string base = platform::utf8::ToLowerASCII(LastComponent(name));
  if (RE2::PartialMatch(base, ReleaseLikeName())) return true;
  static constexpr std::array<std::string_view, 10> kCloud = {"aws",     "gcloud", "az",     "terraform", "pulumi",
                                                              "kubectl", "docker", "vercel", "netlify",   "fly"};
  static constexpr std::array<std::string_view, 8> kCloudReads = {"get", "describe", "logs",    "version",
                                                                  "ps",  "images",   "inspect", "status"};
  // words[0] is the program, so words[1] is its first argument. «docker ps» passes; «docker» alone
  // and «docker build .» escalate, and so does «aws s3 ls», because «s3» is not among the reads.
  if (OneOf(base, kCloud) && (words.size() < 2 || !OneOf(std::string_view(words[1]), kCloudReads))) return true;
  static constexpr std::array<std::string_view, 8> kInstallers = {"npm",      "pnpm", "yarn", "bun",
                                                                  "composer", "pip",  "pip3", "gem"};
  static constexpr std::array<std::string_view, 7> kPhpDanger = {
      "migrate:fresh", "migrate:reset", "migrate:refresh", "db:wipe", "db:drop", "--force", "--env=production"};
  const bool installer = OneOf(std::string_view(base), kInstallers);
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    // Matching by prefix covers both «--prefix x» and «--prefix=x». The rule applies to whatever
    // program is being run.
    if (w.starts_with("--prefix") || w.starts_with("--directory") || w.starts_with("--working-dir") ||
        w.starts_with("--project-dir")) {
      return true;
    }
    if (w == "--host" || w.starts_with("--host=")) {
      // With nothing after «--host», the word itself stands in as the host. It is not a loopback
      // name, so a bare «--host» escalates. The 7 is the length of «--host=».
      std::string_view host = w == "--host" ? (k + 1 < words.size() ? words[k + 1] : w) : std::string_view(w).substr(7);
      if (!IsLoopbackHost(host)) return true;
    }
    if (installer) {
      if (w == "-g" || w == "--global" || w == "--system" || w.starts_with("--global=")) return true;
      // Only the word right after «run» is a script name. Testing k == 2 first also guarantees
      // that words[1] exists.
      if (k == 2 && (words[1] == "run" || words[1] == "run-script") && RE2::PartialMatch(w, ReleaseLikeScript())) {
        return true;
      }
    }
    if (base == "php" && OneOf(std::string_view(w), kPhpDanger)) return true;
    if (base == "git" && (w == "-D" || w == "--delete")) return true;
  }
  return false;
}

// The absolute path a word hands to its program, if any: the word itself,
// the value of «--opt=/path», or the value glued to a short option
// («-o/path»).
std::optional<std::string_view> AbsoluteArgument(std::string_view w) {
  // The result is a view into w. «--out=/opt/x» gives «/opt/x» and «-o/opt/x» gives the same;
  // relative paths give nothing.
  if (w.starts_with("/")) return w;
  if (w.starts_with("-")) {
    if (size_t eq = w.find('='); eq != std::string_view::npos && w.substr(eq + 1).starts_with("/")) {
      return w.substr(eq + 1);
    }
    // The size test has to come first, because w[2] is read after it.
    if (w.size() > 2 && w[1] != '-' && w[2] == '/') return w.substr(2);
  }
  return std::nullopt;
}

// If no relative path can be formed, the answer is false, which the caller treats as outside.
// Links are not resolved here, so both paths should be resolved beforehand.
bool Inside(const std::string& base, const std::string& p) {
  auto rel = path::Rel(base, p);
  return rel && path::IsLocalRel(*rel);
}

}  // namespace

// Works as an allow list: a word that is not a listed option must parse as a loopback http
// address. An unknown option such as «-X» therefore fails at the address check and refuses the
// whole request.
bool localPreviewRequest(const std::vector<std::string>& words) {
  if (words.size() < 2 || words[0] != "curl") return false;
  int urls = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-s" || w == "--silent" || w == "-S" || w == "--show-error" || w == "-sS" || w == "-f" || w == "--fail" ||
        w == "-fsS" || w == "-I" || w == "--head" || w == "-q" || w == "--disable") {
      continue;
    }
    if (w == "-o" || w == "--output") {
      if (i + 1 >= words.size() || words[i + 1] != "/dev/null") return false;
      ++i;
      continue;
    }
    // «%output{file}» makes curl write to a file, so the format is refused when it contains that
    // text, as well as when it is longer than 256 bytes.
    if (w == "-w" || w == "--write-out") {
      // "@name" makes curl read the format from a file and print it.
      if (i + 1 >= words.size() || words[i + 1].size() > 256 || words[i + 1].find("%output") != std::string::npos ||
          words[i + 1].starts_with('@')) {
        return false;
      }
      ++i;
      continue;
    }
    if (w == "--max-time" || w == "--connect-timeout") {
      if (i + 1 >= words.size() || !RE2::FullMatch(words[i + 1], PreviewTimeLimit())) return false;
      ++i;
      continue;
    }
    auto u = platform::url::Parse(w);
    if (!u || u->scheme != "http" || u->user || !u->fragment.empty() || !u->raw_fragment.empty() ||
        !IsLoopbackHost(u->Hostname())) {
      return false;
    }
    ++urls;
  }
  return urls == 1;
}

// Runs in passes that only collect ranges over the same unedited text; the edits are applied
// together at the end. The order of the passes matters, because later ones skip tokens that are
// already covered and the refusal of directory changes depends on what was covered before it.
std::optional<std::string> workerAutoCommand(std::string_view root_in, std::string_view command) {
  auto resolved = path::EvalSymlinks(std::string(root_in));
  if (!resolved) return std::nullopt;
  const std::string& root = *resolved;
  // From here on the offsets refer to this text and not to command, since here-documents have been
  // neutralised in it.
  auto neutral = workerLiteralHeredocs(root, command);
  if (!neutral) return std::nullopt;
  const std::string& text = *neutral;
  auto parsed = Parse(text);
  if (!parsed) return std::nullopt;
  const Parsed& p = *parsed;
  const size_t n = p.spans.size();
  std::vector<Range> ranges;

  // A leading change to the root itself.
  if (n >= 3 && p.value[0] == "cd" && p.raw[2] == "&&") {
    const std::string& dir = p.value[1];
    auto target = path::EvalSymlinks(dir.starts_with("/") ? dir : path::Join(root, dir));
    if (target && *target == root) ranges.push_back({p.spans[0].start, p.spans[2].end, " "});
  }

  // Redirections that only write local logs.
  for (size_t i = 0; i < n; ++i) {
    const std::string_view op = p.raw[i];
    if (op != ">" && op != ">>" && op != ">&" && op != "&>") continue;
    if (i + 1 >= n) return std::nullopt;
    const std::string& target = p.value[i + 1];
    // «>&» may only duplicate onto descriptor 1 or 2, so «2>&3» refuses the whole command. The
    // other operators need a target that localWorkerOutput accepts.
    if (op == ">&" ? (target != "1" && target != "2") : !localWorkerOutput(root, target)) return std::nullopt;
    size_t start = p.spans[i].start;
    // Digits touching the operator are its descriptor: in «2>&1» the range starts at the «2». In
    // «echo 2 > x» the space keeps the «2» as an argument of echo.
    if (i > 0 && p.spans[i - 1].end == p.spans[i].start && RE2::FullMatch(p.raw[i - 1], DescriptorNumber())) {
      start = p.spans[i - 1].start;
    }
    ranges.push_back({start, p.spans[i + 1].end, " "});
    ++i;
  }

  // Quiet loopback previews.
  for (size_t first = 0; first < n;) {
    size_t last = first;
    while (last < n && !IsSeparator(p.raw[last])) ++last;
    if (last > first) {
      std::vector<std::string> words;
      for (size_t k = first; k < last; ++k) {
        // Leaving out covered tokens hides redirections already accepted above, so
        // localPreviewRequest sees only the words curl receives.
        if (!Covered(ranges, p.spans[k])) words.push_back(p.value[k]);
      }
      if (localPreviewRequest(words)) {
        const size_t s = p.spans[first].start, e = p.spans[last - 1].end;
        std::erase_if(ranges, [&](const Range& r) { return !(r.end <= s || r.start >= e); });
        ranges.push_back({s, e, "true"});
      }
    }
    first = last + 1;
  }

  // The example environment file copied into place.
  for (size_t i = 0; i < n; ++i) {
    if (p.value[i] != "cp") continue;
    // A «cp» after a pipe is left out on purpose of the accepted positions; it has to start the
    // text or follow one of these four separators.
    if (i > 0 && p.raw[i - 1] != "&&" && p.raw[i - 1] != "||" && p.raw[i - 1] != ";" && p.raw[i - 1] != "\n") continue;
    if (auto r = ExampleEnvCopy(root, p, i)) ranges.push_back(std::move(*r));
  }

  // Arguments: the example template anywhere, workspace paths of probes.
  bool probe = false;
  // probe describes the command being walked: it is set at the command word and cleared at each
  // separator. In «echo src | ls src» only the second «src» is replaced.
  for (size_t i = 0; i < n; ++i) {
    if (IsSeparator(p.raw[i])) {
      probe = false;
      continue;
    }
    const bool at_start = i == 0 || IsSeparator(p.raw[i - 1]);
    if (at_start) probe = IsProbeCommand(p.value[i]);
    if (Covered(ranges, p.spans[i]) || at_start) continue;
    const std::string& v = p.value[i];
    if (v.find('=') == std::string::npos && LastComponent(v) == ".env.example") {
      auto safe = SafeWorkerPath(root, v);
      // The name is checked again on the path SafeWorkerPath returns, so the word is replaced only
      // if both carry the template's name.
      if (safe && LastComponent(*safe) == ".env.example") {
        ranges.push_back({p.spans[i].start, p.spans[i].end, "worker-env-template"});
        continue;
      }
    }
    // Options stay visible, so the later checks can still judge them.
    if (probe && !v.starts_with("-") && SafePath(root, v)) {
      ranges.push_back({p.spans[i].start, p.spans[i].end, "worker-local-metadata"});
    }
  }

  // Command words that change what later words mean, or where they run.
  static constexpr std::array<std::string_view, 8> kRefusedCommands = {".",     "eval",   "exec",   "alias",
                                                                       "shopt", "enable", "source", "unalias"};
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && !IsSeparator(p.raw[i - 1])) continue;
    const std::string& v = p.value[i];
    if (OneOf(std::string_view(v), kRefusedCommands)) return std::nullopt;
    // Only the leading change to the root has a range by now, so any other «cd», «pushd» or «popd»
    // in command position refuses the text.
    if ((v == "cd" || v == "pushd" || v == "popd") && !Covered(ranges, p.spans[i])) return std::nullopt;
  }

  // Quoted words shown as what will really run.
  for (size_t i = 0; i < n; ++i) {
    const std::string& v = p.value[i];
    if (Covered(ranges, p.spans[i]) || v == p.raw[i] || v.empty() || HasShellMetaByte(v)) continue;
    ranges.push_back({p.spans[i].start, p.spans[i].end, v});
  }

  // Both the overlap test and the edits from back to front rely on this order.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  // Overlapping ranges only come from a descriptor that is also the target
  // of the redirection before it («cmd > 12>&2»): not something to vouch for.
  for (size_t k = 1; k < ranges.size(); ++k) {
    if (ranges[k].start < ranges[k - 1].end) return std::nullopt;
  }
  std::string out = text;
  // Going from the last range to the first keeps the earlier offsets valid, although replacements
  // differ in length from what they replace.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
    out.replace(it->start, it->end - it->start, it->replacement);
  std::string trimmed(platform::utf8::TrimSpace(out));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool projectEscalation(std::string_view command) {
  auto parsed = Parse(command);
  if (!parsed) return true;
  std::string name;
  std::vector<std::string> words;
  for (size_t i = 0; i < parsed->spans.size(); ++i) {
    if (IsSeparator(parsed->raw[i])) {
      if (Escalates(name, words)) return true;
      name.clear();
      words.clear();
      continue;
    }
    const std::string& v = parsed->value[i];
    // Until a program is found, assignments and the words «env» and «command» are passed over.
    // That is how «env BASH_ENV=x npm test» is still caught, while in «npm test PATH=./bin» the
    // assignment is an ordinary argument.
    if (name.empty()) {
      if (RE2::PartialMatch(v, AssignmentWord())) {
        if (RE2::PartialMatch(v, ProtectedAssignment())) return true;
        continue;
      }
      if (v == "env" || v == "command") continue;
      name = v;
    }
    words.push_back(v);
  }
  // The last command has no separator after it, so it is judged here.
  return Escalates(name, words);
}

bool writesOutsideWorkspace(const std::string& root, std::string_view command) {
  auto parsed = Parse(command);
  if (!parsed) return true;
  // Programs that never write, whatever paths they are given.
  static constexpr std::array<std::string_view, 26> kReaders = {
      "ls",   "cat",      "head",     "tail",    "wc",       "file", "stat",  "tree", "du",
      "df",   "realpath", "basename", "dirname", "readlink", "grep", "rg",    "diff", "cmp",
      "echo", "printf",   "which",    "test",    "[",        "true", "false", "pwd"};
  std::vector<std::string> allowed;
  // Resolved in the same way as the arguments below, so that a link and its target compare as
  // equal.
  for (const std::string& temp : workerTempRoots(root)) allowed.push_back(path::ResolveLinks(path::Clean(temp)));
  std::string program;
  bool reader = false;
  for (size_t i = 0; i < parsed->spans.size(); ++i) {
    if (IsSeparator(parsed->raw[i])) {
      program.clear();
      continue;
    }
    const std::string& v = parsed->value[i];
    if (program.empty()) {
      // Only assignments are skipped here: «env» would be taken as the program. ProjectAutoCommand
      // runs plainProjectShape first, which refuses such prefixes.
      if (RE2::PartialMatch(v, AssignmentWord())) continue;
      program = v;
      reader = OneOf(LastComponent(v), kReaders);
      continue;
    }
    if (reader) continue;
    auto arg = AbsoluteArgument(v);
    // The devices are compared as written, before links are resolved, because /dev/stdout is
    // itself a link on Linux.
    if (!arg || *arg == "/dev/null" || *arg == "/dev/stdout" || *arg == "/dev/stderr") continue;
    const std::string where = path::ResolveLinks(path::Clean(*arg));
    if (std::none_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return Inside(a, where); })) {
      return true;
    }
  }
  return false;
}

namespace {

// Variables a project command may set for the one program it runs: none of
// them chooses a program, a library or start-up code.
bool allowedAssignment(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "CI",        "NODE_ENV", "FORCE_COLOR", "NO_COLOR",         "RUST_BACKTRACE",          "RUST_LOG",
      "DEBUG",     "TZ",       "LANG",        "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "APP_ENV",
      "LOG_LEVEL", "TERM"};
  // The name is everything before the first equals sign and must match a listed one exactly, case
  // included.
  const size_t eq = word.find('=');
  return eq != std::string_view::npos && OneOf(word.substr(0, eq), kNames);
}

// Prefixes that run the command after them in a way the rewritten text does
// not show (a builtin chosen over a function, a split string, a lock held,
// a new session, a repeat, a trap).
bool runsThroughPrefix(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kPrefixes = {"command", "builtin", "env",     "nice", "flock",
                                                                 "script",  "setsid",  "watch",   "trap", "ionice",
                                                                 "stdbuf",  "nohup",   "timeout", "time"};
  return OneOf(LastComponent(word), kPrefixes);
}

// The worker policy's own rules over the audit's reading of the rewritten
// text: no glob character, no assignment outside the short list above, no
// running prefix. The audit's classifier judges the rest.
bool plainProjectShape(std::string_view rewritten) {
  const audit::CommandLine line(rewritten);
  if (line.problem() == audit::CommandLine::Problem::kUnreadable ||
      line.problem() == audit::CommandLine::Problem::kTooLong ||
      line.problem() == audit::CommandLine::Problem::kHidden) {
    return false;
  }
  for (const audit::SimpleCommand& part : line.parts()) {
    auto args = audit::shellArgs(part.text);
    if (!args) return false;
    for (const audit::ShellArg& a : *args) {
      if (a.glob) return false;
    }
    size_t i = 0;
    // This list is narrower than the rule in projectEscalation: «FOO=1 npm test» does not escalate
    // there but fails here, while «CI=1 npm test» passes both.
    while (i < part.words.size() && RE2::PartialMatch(part.words[i], AssignmentWord())) {
      if (!allowedAssignment(part.words[i])) return false;
      ++i;
    }
    if (i < part.words.size() && runsThroughPrefix(part.words[i])) return false;
  }
  return true;
}

// The bytes the rewrite blanked out of `command` (here-document bodies and
// their operators), one line each, so the deny rules see what the rewritten
// text no longer shows.
std::string blankedText(const std::string& root, std::string_view command) {
  auto neutral = workerLiteralHeredocs(root, command);
  // The byte-by-byte comparison needs texts of equal length. If the rewrite failed or changed the
  // length, the entire command is given to the deny rules instead.
  if (!neutral || neutral->size() != command.size()) return std::string(command);
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    if ((*neutral)[i] != command[i]) out += command[i];
  }
  return out;
}

}  // namespace

bool ProjectAutoCommand(std::string_view root, std::string_view command) {
  auto rewritten = workerAutoCommand(root, command);
  if (!rewritten) return false;
  // writesOutsideWorkspace requires a link-resolved root, and workerAutoCommand keeps its own
  // resolved copy to itself.
  auto resolved = path::EvalSymlinks(std::string(root));
  if (!resolved) return false;
  if (RE2::PartialMatch(*rewritten, ProjectDenyPattern())) return false;
  if (RE2::PartialMatch(blankedText(*resolved, command), ProjectDenyPattern())) return false;
  if (projectEscalation(*rewritten)) return false;
  // The original is checked too, because the rewrite can hide what the shape rules look for, such
  // as a glob character in a word that was replaced by a neutral one.
  if (!plainProjectShape(*rewritten) || !plainProjectShape(command)) return false;
  if (writesOutsideWorkspace(*resolved, *rewritten)) return false;
  platform::json::Value args = platform::json::Value::object();
  args["command"] = *rewritten;
  if (audit::RequiresFreshApproval("bash", platform::json::Encode(args)).Required) return false;
  // The classifier has the last word: what it does not call safe once the
  // local log writes and template reads are taken out is not approved here.
  return audit::assessAutoCommand(*rewritten, *resolved).Allowed();
}

}  // namespace brevon::team
