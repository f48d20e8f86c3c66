#include "engine/safety/audit/shell.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>

#include <dirent.h>
#include <fnmatch.h>

#include <cstdlib>

#include "platform/text/utf8.h"

namespace brevon::audit {

namespace utf8 = platform::utf8;

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

Words words(std::string_view text) {
  // A line of many short parts asks for as many word lists: the words are
  // gathered on the stack first so that each list is allocated once at its
  // exact size. Text beyond ASCII takes the general reader.
  constexpr size_t kOnStack = 16;
  std::array<std::string_view, kOnStack> first;
  size_t count = 0;
  Words more;
  auto add = [&](std::string_view word) {
    if (count < kOnStack) {
      first[count++] = word;
      return;
    }
    if (more.empty()) {
      more.reserve(2 * kOnStack);
      more.assign(first.begin(), first.end());
    }
    more.push_back(word);
  };
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x80) return utf8::Fields(text);
    if (isAsciiSpace(u)) {
      if (start != std::string_view::npos) add(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) add(text.substr(start));
  if (!more.empty()) return more;
  return Words(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count));
}

std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view afterLastSlash(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool hasValueOf(std::string_view s, std::string_view prefix) {
  return s.size() > prefix.size() && s.starts_with(prefix) && s[prefix.size()] == '=';
}

bool flagMatches(std::string_view s, std::string_view flag) { return s == flag || hasValueOf(s, flag); }

namespace {

// Hands each trimmed, non-empty part of the line to `take`, in order.
template <typename Take>
void forEachPart(std::string_view line, Take&& take) {
  size_t start = 0;
  auto end_part = [&](size_t end) {
    std::string_view part = utf8::TrimSpace(line.substr(start, end - start));
    if (!part.empty()) take(part);
  };
  char quote = 0;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (quote != 0) {
      // The rest of a quoted stretch cannot end a part.
      const size_t close = line.find(quote, i);
      if (close == std::string_view::npos) break;
      quote = 0;
      i = close + 1;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        ++i;
        break;
      case '\n':
      case ';':
      case '(':
      case ')':
        end_part(i);
        start = ++i;
        break;
      case '&':
      case '|':
        end_part(i);
        ++i;
        if (i < line.size() && line[i] == c) ++i;
        start = i;
        break;
      default: ++i;
    }
  }
  end_part(line.size());
}

}  // namespace

std::vector<std::string_view> splitCommands(std::string_view line) {
  std::vector<std::string_view> parts;
  parts.reserve(4);
  forEachPart(line, [&](std::string_view part) { parts.push_back(part); });
  return parts;
}

SimpleCommands simpleCommands(std::string_view line) {
  // Counted first, so that a line of thousands of parts fills one list of
  // the right size instead of growing it and a list of views beside it.
  size_t count = 0;
  forEachPart(line, [&](std::string_view) { ++count; });
  SimpleCommands out;
  out.reserve(count);
  forEachPart(line, [&](std::string_view part) { out.push_back({part, words(part)}); });
  return out;
}

namespace {

bool isTargetEnd(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case ';':
    case '|':
    case '&':
    case '(':
    case ')':
    case '\n': return true;
    default: return false;
  }
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool hasWriteRedirect(std::string_view line) {
  char quote = 0;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    if (c != '>') {
      ++i;
      continue;
    }
    ++i;
    if (i < n && line[i] == '>') ++i;
    // ">|" writes even where noclobber would refuse ">".
    if (i < n && line[i] == '|') ++i;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) return true;
    if (line[i] == '&') {
      // ">&2" and ">&-" duplicate or close a descriptor, but ">&word" with
      // any other word sends both output streams into that file.
      size_t t = i + 1;
      while (t < n && (line[t] == ' ' || line[t] == '\t')) ++t;
      size_t e = t;
      while (e < n && !isTargetEnd(line[e])) ++e;
      std::string_view target = line.substr(t, e - t);
      if (target.ends_with('-')) target.remove_suffix(1);
      if (!target.empty() && !allDigits(target) && target != "/dev/null") return true;
      continue;
    }
    size_t e = i;
    while (e < n && !isTargetEnd(line[e])) ++e;
    std::string_view target = line.substr(i, e - i);
    if (!target.empty() && target != "/dev/null") return true;
    i = e;
  }
  return false;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every match taken out of `s`, leftmost first: `end_of` tells, for a ">" at
// `gt`, where a match using it ends (npos when none does); the match starts
// at the digits and then the blanks before that ">", but never before the
// end of the previous match.
std::string removeRedirections(std::string_view s, size_t (*end_of)(std::string_view s, size_t gt)) {
  std::string out;
  size_t kept = 0;
  for (size_t gt = s.find('>'); gt != std::string_view::npos; gt = s.find('>', gt + 1)) {
    const size_t end = end_of(s, gt);
    if (end == std::string_view::npos) continue;
    size_t start = gt;
    while (start > kept && isDigit(s[start - 1])) --start;
    while (start > kept && isBlank(s[start - 1])) --start;
    out.append(s.substr(kept, start - kept));
    kept = end;
    gt = end - 1;
  }
  out.append(s.substr(kept));
  return out;
}

size_t duplicationEnd(std::string_view s, size_t gt) {
  size_t i = gt + 1;
  if (i >= s.size() || s[i] != '&') return std::string_view::npos;
  ++i;
  if (i >= s.size() || !isDigit(s[i])) return std::string_view::npos;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

size_t devNullEnd(std::string_view s, size_t gt) {
  constexpr std::string_view kDevNull = "/dev/null";
  size_t i = gt + 1;
  while (i < s.size() && isBlank(s[i])) ++i;
  return s.substr(i).starts_with(kDevNull) ? i + kDevNull.size() : std::string_view::npos;
}

}  // namespace

std::string withoutHarmlessRedirections(std::string_view line) {
  return removeRedirections(removeRedirections(line, duplicationEnd), devNullEnd);
}

bool hasOpenQuote(std::string_view line) {
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    }
  }
  return quote != 0;
}

namespace {

// Variables through which a command line chooses other programs, libraries,
// configuration or start-up code for the program it runs.
bool changesWhatRuns(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"LD_",        "DYLD_",       "GIT_",
                                                                "BASH_FUNC_", "NPM_CONFIG_", "npm_config_"};
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  static constexpr std::array<std::string_view, 47> kNames = {
      "CDPATH",
      "OLDPWD",
      "PYTHONPATH",
      "PYTHONHOME",
      "PYTHONSTARTUP",
      "PYTHONUSERBASE",
      "PYTHONBREAKPOINT",
      "PERL5OPT",
      "PERL5LIB",
      "PERLLIB",
      "PERL5DB",
      "ZDOTDIR",
      "PATH",
      "BASH_ENV",
      "ENV",
      "SHELLOPTS",
      "BASHOPTS",
      "PS4",
      "PROMPT_COMMAND",
      "IFS",
      "HOME",
      "XDG_CONFIG_HOME",
      "PAGER",
      "MANPAGER",
      "MANOPT",
      "MANPATH",
      "BROWSER",
      "LESSOPEN",
      "LESSCLOSE",
      "EDITOR",
      "VISUAL",
      "NODE_OPTIONS",
      "NODE_PATH",
      "RUBYOPT",
      "RUBYLIB",
      "GCONV_PATH",
      "GOFLAGS",
      "GOENV",
      "JAVA_TOOL_OPTIONS",
      "_JAVA_OPTIONS",
      "AWKPATH",
      "AWKLIBPATH",
      "RIPGREP_CONFIG_PATH",
      "KUBECONFIG",
      "DOCKER_CONFIG",
      "DOCKER_HOST",
      "TAR_OPTIONS",
  };
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> riskyAssignment(WordSpan before_program) {
  for (std::string_view word : before_program) {
    size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0 || word.starts_with('-')) continue;
    std::string_view name = word.substr(0, eq);
    if (changesWhatRuns(name)) return std::string(name);
  }
  return std::nullopt;
}

WordSpan dropAssignments(WordSpan w) {
  while (!w.empty() && w.front().find('=') != std::string_view::npos && !w.front().starts_with('=')) {
    w = w.subspan(1);
  }
  return w;
}

namespace {
WordSpan dropFlags(WordSpan w) {
  while (!w.empty() && w.front().starts_with('-')) w = w.subspan(1);
  return w;
}

// Reserved words after which bash reads a command: the program that runs
// is the word after them (if rm x; then rm y; fi, { rm x; }, ! rm x).
bool leadsIntoCommand(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kWords = {"!",    "{",     "if",    "then", "else",
                                                              "elif", "while", "until", "do",   "coproc"};
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

}  // namespace

WordSpan stripWrappers(WordSpan w) {
  while (!w.empty()) {
    std::string_view prog = baseName(w.front());
    if (leadsIntoCommand(w.front())) {
      w = w.subspan(1);
    } else if (prog == "env") {
      w = dropAssignments(w.subspan(1));
    } else if (prog == "nice" || prog == "nohup" || prog == "ionice" || prog == "stdbuf" || prog == "builtin" ||
               prog == "command" || prog == "\\command" || prog == "caffeinate") {
      w = dropFlags(w.subspan(1));
    } else if (prog == "time") {
      // bash's time takes only -p; the time program's other options (-o,
      // --output, -a) write a file, so it stays the program then.
      WordSpan rest = w.subspan(1);
      while (!rest.empty() && rest.front() == "-p") rest = rest.subspan(1);
      if (!rest.empty() && rest.front().starts_with('-')) break;
      w = rest;
    } else if (prog == "timeout") {
      w = dropFlags(w.subspan(1));
      if (!w.empty()) w = w.subspan(1);
    } else {
      break;
    }
  }
  return w;
}

std::string firstNonFlag(WordSpan w) {
  for (std::string_view word : w) {
    if (word.empty() || !word.starts_with('-')) return std::string(baseName(word));
  }
  return "";
}

std::string firstNonFlagAfter(WordSpan w, std::string_view marker) {
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == marker) return firstNonFlag(w.subspan(i + 1));
  }
  return "";
}

namespace {

constexpr std::array<std::string_view, 28> kPrivatePaths = {
    ".ssh/",
    ".aws/",
    ".gnupg/",
    ".kube/",
    ".docker/config.json",
    ".netrc",
    ".npmrc",
    ".pypirc",
    ".git-credentials",
    "id_rsa",
    "id_ed25519",
    "id_ecdsa",
    "id_dsa",
    "authorized_keys",
    "known_hosts",
    "credentials.json",
    "service-account.json",
    ".env",
    ".env.local",
    ".env.production",
    "login.keychain",
    "keychain-db",
    "/etc/shadow",
    "/etc/sudoers",
    ".velto/session.json",
    ".velto/config.json",
    // The keyring holding the signed-in session, by its service name and by
    // the folder that stores it.
    "velto-quarnel",
    ".local/share/keyrings/",
};

// `s` without the home prefixes ("$HOME/", "~/", "${HOME}/"), one prefix
// after the other, each in one pass. Text that a removal joins into a new
// occurrence goes too ("~~//" loses both), which can only uncover more
// private names, never hide one.
std::string withoutHomePrefixes(std::string_view s) {
  std::string out = std::string(s);
  for (std::string_view what : {std::string_view("$HOME/"), std::string_view("~/"), std::string_view("${HOME}/")}) {
    std::string next;
    next.reserve(out.size());
    for (char c : out) {
      next.push_back(c);
      // Compared only where a prefix could end: a long line of '$' and no
      // slash would otherwise cost a comparison per byte.
      if (c == what.back() && next.size() >= what.size() &&
          std::string_view(next).substr(next.size() - what.size()) == what) {
        next.resize(next.size() - what.size());
      }
    }
    out = std::move(next);
  }
  return out;
}

std::string_view needleOf(std::string_view entry) { return entry.starts_with('/') ? entry.substr(1) : entry; }

// A folder of credentials is named with or without its final slash: a
// recursive reader given the folder alone (rg . ~/.ssh) reads every file in
// it. Without the slash the name must end there, so .sshrc is another file.
bool namesPrivate(std::string_view at, std::string_view needle) {
  if (at.starts_with(needle)) return true;
  if (!needle.ends_with('/')) return false;
  needle.remove_suffix(1);
  if (!at.starts_with(needle)) return false;
  if (at.size() == needle.size()) return true;
  return std::string_view(" \t\n\r\f\v;|&()<>'\"`*?[").find(at[needle.size()]) != std::string_view::npos;
}

// The first entry of kPrivatePaths (in table order, not text order) whose
// name occurs in `text`. The text is read once: at each byte only the names
// that begin with it are compared.
std::optional<std::string> privateIn(std::string_view text) {
  static_assert(kPrivatePaths.size() <= 32);
  static const std::array<uint32_t, 256> kStartingWith = [] {
    std::array<uint32_t, 256> masks{};
    for (size_t i = 0; i < kPrivatePaths.size(); ++i) {
      masks[static_cast<unsigned char>(needleOf(kPrivatePaths[i])[0])] |= uint32_t{1} << i;
    }
    return masks;
  }();
  uint32_t found = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    uint32_t candidates = kStartingWith[static_cast<unsigned char>(text[at])] & ~found;
    while (candidates != 0) {
      const int i = std::countr_zero(candidates);
      candidates &= candidates - 1;
      if (namesPrivate(text.substr(at), needleOf(kPrivatePaths[static_cast<size_t>(i)]))) found |= uint32_t{1} << i;
    }
  }
  if (found == 0) return std::nullopt;
  return "touches " + std::string(kPrivatePaths[static_cast<size_t>(std::countr_zero(found))]) +
         ", which holds credentials";
}

struct FloorRow {
  std::string_view program;
  std::string_view reason;
};

constexpr std::array<FloorRow, 22> kFloorCommands = {{
    {"sudo", "escalates privilege"},
    {"su", "escalates privilege"},
    {"doas", "escalates privilege"},
    {"ssh", "reaches another machine"},
    {"scp", "copies to another machine"},
    {"rsync", "can copy to another machine"},
    {"nc", "opens a network connection"},
    {"netcat", "opens a network connection"},
    {"telnet", "opens a network connection"},
    {"curl", "reaches the network"},
    {"wget", "reaches the network"},
    {"git-push", "publishes"},
    {"mkfs", "destroys a filesystem"},
    {"dd", "writes raw devices"},
    {"fdisk", "changes disks"},
    {"diskutil", "changes disks"},
    {"shutdown", "stops the machine"},
    {"reboot", "stops the machine"},
    {"crontab", "schedules work that outlives this session"},
    {"at", "schedules work that outlives this session"},
    {"eval", "runs a constructed command"},
    {"exec", "replaces the running process"},
}};

}  // namespace

std::vector<std::string> PrivateHomePaths() {
  std::vector<std::string> out;
  for (std::string_view entry : kPrivatePaths) {
    if (!entry.starts_with('.')) continue;
    if (entry.ends_with('/')) entry.remove_suffix(1);
    out.emplace_back(entry);
  }
  return out;
}

std::optional<std::string> touchesSomethingPrivate(std::string_view line) {
  // Only a line with "~" or "$" can hold a home prefix to take out.
  std::string owned;
  std::string_view text = line;
  if (std::ranges::any_of(line, [](char c) { return c == '~' || c == '$'; })) {
    owned = withoutHomePrefixes(line);
    text = owned;
  }
  if (auto found = privateIn(text)) return found;
  // The shell removes quotes and backslashes before it opens anything, so
  // ~/.s''sh/id_rsa names the same file as ~/.ssh/id_rsa.
  if (std::ranges::none_of(text, [](char c) { return c == '\'' || c == '"' || c == '\\'; })) return std::nullopt;
  std::string bare;
  bare.reserve(text.size());
  for (char c : text) {
    if (c != '\'' && c != '"' && c != '\\') bare.push_back(c);
  }
  return privateIn(withoutHomePrefixes(bare));
}

namespace {

// Every process's environment and command line sit under /proc, the
// program's own included; only this command's own command line is harmless.
std::optional<std::string> procSecret(std::string_view text) {
  if (text.find("/proc") == std::string_view::npos) return std::nullopt;
  if (text.find("environ") != std::string_view::npos) {
    return std::string("reads a process environment, which holds credentials");
  }
  for (size_t at = text.find("cmdline"); at != std::string_view::npos; at = text.find("cmdline", at + 1)) {
    std::string_view before = text.substr(0, at);
    if (!before.ends_with("/proc/self/") && !before.ends_with("/proc/thread-self/")) {
      return std::string("reads another process's command line, which can hold credentials");
    }
  }
  return std::nullopt;
}

bool hasGlob(std::string_view w) { return w.find_first_of("*?[") != std::string_view::npos; }

std::string withoutQuotes(std::string_view w) {
  std::string out;
  out.reserve(w.size());
  for (char c : w) {
    if (c != '\'' && c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}

// How many names a pattern may visit before the rule gives up on seeing
// them all and counts the pattern as naming a credential file.
constexpr size_t kGlobBudget = 20000;

// The existing paths an absolute pattern names, as the shell would expand
// it (a leading dot is matched only by a dot); false when the budget ran
// out first.
bool expandGlob(const std::string& pattern, std::vector<std::string>& out) {
  std::vector<std::string> current = {"/"};
  size_t visited = 0;
  size_t at = 1;
  while (at <= pattern.size() && !current.empty()) {
    size_t slash = pattern.find('/', at);
    std::string part = pattern.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? pattern.size() + 1 : slash + 1;
    if (part.empty()) continue;
    std::vector<std::string> next;
    for (const std::string& dir : current) {
      const std::string prefix = dir == "/" ? "/" : dir + "/";
      if (!hasGlob(part)) {
        next.push_back(prefix + part);
        continue;
      }
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (++visited > kGlobBudget) {
          ::closedir(d);
          return false;
        }
        if (::fnmatch(part.c_str(), e->d_name, FNM_PERIOD) == 0) next.push_back(prefix + std::string(name));
      }
      ::closedir(d);
    }
    current = std::move(next);
  }
  for (std::string& p : current) out.push_back(std::move(p));
  return true;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

// A pattern names a credential file when the shell would expand it to one:
// absolute and home patterns are expanded against the file system; the
// dot-names of a relative pattern are matched against the credential names,
// because the folder it is run in is not known here.
std::optional<std::string> globReachesPrivate(std::string_view raw) {
  std::string w = withoutQuotes(raw);
  if (size_t eq = w.find('='); eq != std::string::npos && w.starts_with('-')) w = w.substr(eq + 1);
  for (std::string_view home : {"~/", "$HOME/", "${HOME}/"}) {
    if (w.starts_with(home)) {
      w = homeFolder() + "/" + w.substr(home.size());
      break;
    }
  }
  if (w.starts_with('/')) {
    std::vector<std::string> paths;
    if (!expandGlob(w, paths)) return "names too many files to tell whether it touches credentials";
    for (const std::string& p : paths) {
      if (auto found = privateIn(p)) return found;
      if (auto found = procSecret(p)) return found;
    }
    return std::nullopt;
  }
  size_t start = 0;
  while (start < w.size()) {
    size_t slash = w.find('/', start);
    std::string part = w.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? w.size() : slash + 1;
    if (!part.starts_with('.') || !hasGlob(part)) continue;
    for (std::string_view entry : kPrivatePaths) {
      std::string_view name = needleOf(entry);
      name = name.substr(0, name.find('/'));
      if (!name.starts_with('.')) continue;
      if (::fnmatch(part.c_str(), std::string(name).c_str(), FNM_PERIOD) == 0) {
        return "touches " + std::string(entry) + ", which holds credentials";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> onTheFloor(std::string_view line) { return onTheFloor(line, simpleCommands(line)); }

std::optional<std::string> onTheFloor(std::string_view line, const SimpleCommands& parts) {
  if (auto found = touchesSomethingPrivate(line)) return found;
  if (auto found = procSecret(withoutQuotes(line))) return found;
  for (const SimpleCommand& part : parts) {
    for (std::string_view word : part.words) {
      if (!hasGlob(word)) continue;
      if (auto found = globReachesPrivate(word)) return found;
    }
  }
  for (const SimpleCommand& part : parts) {
    WordSpan rest = stripWrappers(part.words);
    if (rest.empty()) continue;
    std::string_view prog = afterLastSlash(rest.front());
    for (const FloorRow& row : kFloorCommands) {
      if (row.program == prog) return std::string(prog) + " " + std::string(row.reason);
    }
  }
  return std::nullopt;
}

}  // namespace brevon::audit
