#include "team/worker_shell.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "team/store.h"

namespace brevon::team {

namespace path = platform::path;

namespace {

bool IsWordDelimiter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' || c == '>';
}

const RE2& CredentialName() {
  static const RE2 re(
      R"((?i)^(?:\.aws|\.ssh|\.npmrc|\.netrc|\.pypirc|\.git-credentials|auth\.json|credentials\.json|service-account\.json)$)");
  return re;
}

const RE2& FileReadLine() {
  static const RE2 re(R"re(^([A-Za-z_][A-Za-z_0-9]*)\s*=\s*open\((['"])([^'"\\\n]+)(['"])\)\.read\(\)$)re");
  return re;
}

const RE2& SearchLine() {
  static const RE2 re(
      R"re(^([A-Za-z_][A-Za-z_0-9]*)\s*=\s*([A-Za-z_][A-Za-z_0-9]*)\.find\((['"])([^'"\\\n]*)(['"])\)$)re");
  return re;
}

bool ReservedPythonName(std::string_view name) { return name == "print" || name == "max" || name == "open"; }

// The lines of a script body: trimmed, empty ones dropped.
std::vector<std::string_view> BodyLines(std::string_view body) {
  std::vector<std::string_view> lines;
  body = platform::utf8::TrimSpace(body);
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = platform::utf8::TrimSpace(body.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// lstat-based look at one path: 0 for present, the errno otherwise.
int Lstat(const std::string& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0 ? 0 : errno; }

}  // namespace

std::optional<std::vector<ShellSpan>> workerShellParts(std::string_view s) {
  std::vector<ShellSpan> parts;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '|' || c == '&' || c == ';' || c == '>' || c == '\n') {
      if (i + 1 < n) {
        std::string_view two = s.substr(i, 2);
        if (two == "&&" || two == "||" || two == "&>" || two == ">>" || two == ">&") {
          parts.push_back({i, i + 2});
          i += 2;
          continue;
        }
      }
      if (c == '&') return std::nullopt;  // a background job
      parts.push_back({i, i + 1});
      ++i;
      continue;
    }
    enum { kNone, kSingle, kDouble } quote = kNone;
    const size_t start = i;
    while (i < n) {
      const char b = s[i];
      if (quote == kSingle) {
        if (b == '\'') quote = kNone;
        ++i;
        continue;
      }
      if (b == '\\') {
        if (i + 1 >= n || s[i + 1] == '\n' || s[i + 1] == '\r') return std::nullopt;
        i += 2;
        continue;
      }
      if (b == '$' || b == '`' || b == '\r') return std::nullopt;
      if (quote == kDouble) {
        if (b == '"') quote = kNone;
        ++i;
        continue;
      }
      if (b == '\'') {
        quote = kSingle;
        ++i;
        continue;
      }
      if (b == '"') {
        quote = kDouble;
        ++i;
        continue;
      }
      if (b == '#' || b == '(' || b == ')' || b == '<' || b == '{' || b == '}' || b == '~') return std::nullopt;
      if (IsWordDelimiter(b)) break;
      ++i;
    }
    if (quote != kNone) return std::nullopt;
    parts.push_back({start, i});
  }
  return parts;
}

std::string workerShellWord(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      if (quote == 0 || next == '$' || next == '`' || next == '"' || next == '\\') {
        out.push_back(next);
        ++i;
        continue;
      }
      out.push_back(c);
      continue;
    }
    if (quote == 0) {
      if (c == '\'' || c == '"') {
        quote = c;
        continue;
      }
      out.push_back(c);
      continue;
    }
    if (c == quote) {
      quote = 0;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

namespace {

// The simple command a heredoc at `at` belongs to, read from the text before
// it.
struct HeredocOwner {
  std::string name;
  size_t name_start = 0;
  size_t words = 0;
  std::string second;
};

std::optional<HeredocOwner> OwnerOf(std::string_view before) {
  auto parts = workerShellParts(before);
  if (!parts) return std::nullopt;
  HeredocOwner owner;
  for (const ShellSpan& p : *parts) {
    std::string_view raw = before.substr(p.start, p.end - p.start);
    if (raw == ";" || raw == "&&" || raw == "||" || raw == "|") {
      owner = HeredocOwner{};
      continue;
    }
    if (owner.words == 0) {
      owner.name = workerShellWord(raw);
      owner.name_start = p.start;
    } else if (owner.words == 1) {
      owner.second = workerShellWord(raw);
    }
    ++owner.words;
  }
  return owner;
}

bool IsDelimiterByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void Blank(std::string& buf, size_t from, size_t to) {
  for (size_t k = from; k < to && k < buf.size(); ++k) buf[k] = ' ';
}

}  // namespace

std::optional<std::string> workerLiteralHeredocs(const std::string& root, std::string_view cmd) {
  std::string buf(cmd);
  const size_t n = cmd.size();
  char quote = 0;
  size_t i = 0;
  while (i < n) {
    const char c = cmd[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      ++i;
      continue;
    }
    if (c != '<' || i + 1 >= n || cmd[i + 1] != '<') {
      ++i;
      continue;
    }
    // A heredoc at i.
    auto owner = OwnerOf(std::string_view(buf).substr(0, i));
    if (!owner) return std::nullopt;
    const bool cat = owner->name == "cat";
    const bool python = owner->name == "python" || owner->name == "python3";
    if (!cat && !python) return std::nullopt;
    size_t j = i + 2;
    while (j < n && (cmd[j] == ' ' || cmd[j] == '\t')) ++j;
    if (j >= n || (cmd[j] != '\'' && cmd[j] != '"')) return std::nullopt;
    const char q = cmd[j];
    const size_t delim_start = ++j;
    while (j < n && IsDelimiterByte(cmd[j])) ++j;
    if (j == delim_start || j >= n || cmd[j] != q) return std::nullopt;
    const std::string_view delim = cmd.substr(delim_start, j - delim_start);
    const size_t close = j;
    if (close + 1 < n && !IsWordDelimiter(cmd[close + 1])) return std::nullopt;
    const size_t first_break = cmd.find('\n', close + 1);
    if (first_break == std::string_view::npos) return std::nullopt;
    if (cmd.substr(close + 1, first_break - close - 1).find('<') != std::string_view::npos) return std::nullopt;
    const size_t body = first_break + 1;
    size_t term = std::string_view::npos;
    size_t term_end = 0;
    for (size_t line = body; line <= n;) {
      size_t end = cmd.find('\n', line);
      if (end == std::string_view::npos) end = n;
      if (cmd.substr(line, end - line) == delim) {
        term = line;
        term_end = end;
        break;
      }
      if (end == n) break;
      line = end + 1;
    }
    if (term == std::string_view::npos) return std::nullopt;
    if (cat) {
      Blank(buf, i, close + 1);
    } else {
      if (owner->words != 2 || owner->second != "-") return std::nullopt;
      if (!workerReadOnlyLogBody(root, cmd.substr(body, term - body))) return std::nullopt;
      Blank(buf, owner->name_start, close + 1);
      buf.replace(owner->name_start, 4, "true");
    }
    Blank(buf, body, term_end);
    i = term_end;
    quote = 0;
  }
  return buf;
}

bool workerReadOnlyLogBody(const std::string& root, std::string_view body) {
  if (body.size() > 4096) return false;
  std::vector<std::string_view> lines = BodyLines(body);
  if (lines.size() != 2 && lines.size() != 3) return false;
  std::string text_var, q1, file, q2;
  if (!RE2::FullMatch(lines[0], FileReadLine(), &text_var, &q1, &file, &q2) || q1 != q2) return false;
  if (ReservedPythonName(text_var) || !workerLogPath(root, file)) return false;
  const std::string t = RE2::QuoteMeta(text_var);
  int a = 0, b = 0;
  if (lines.size() == 2) {
    const RE2 tail("^print\\(" + t + "\\[-([0-9]{1,4}):\\]\\)$");
    if (!tail.ok() || !RE2::FullMatch(lines[1], tail, &a)) return false;
  } else {
    std::string index_var, of, q3, needle, q4;
    if (!RE2::FullMatch(lines[1], SearchLine(), &index_var, &of, &q3, &needle, &q4)) return false;
    if (of != text_var || q3 != q4 || index_var == text_var || ReservedPythonName(index_var)) return false;
    const std::string ix = RE2::QuoteMeta(index_var);
    const RE2 window("^print\\(" + t + "\\[max\\(0,\\s*" + ix + "\\s*-\\s*([0-9]{1,4})\\):\\s*" + ix +
                     "\\s*\\+\\s*([0-9]{1,4})\\]\\)$");
    if (!window.ok() || !RE2::FullMatch(lines[2], window, &a, &b)) return false;
  }
  const int sum = a + b;
  return sum >= 1 && sum <= 4096;
}

std::vector<std::string> workerTempRoots(const std::string& root) {
  const char* tmp = std::getenv("TMPDIR");
  return {root, tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp"), "/tmp"};
}

bool workerLogPath(const std::string& root, std::string_view p) {
  if (!localWorkerOutput(root, p)) return false;
  const std::string full = !p.empty() && p[0] == '/' ? path::Clean(p) : path::Join(root, p);
  for (const std::string& temp : workerTempRoots(root)) {
    auto rel = path::Rel(temp, full);
    if (!rel || !SafeTaskPath(*rel)) continue;
    auto resolved = path::EvalSymlinks(temp);
    if (!resolved) continue;
    std::string prefix = *resolved;
    std::string_view rest = *rel;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      prefix += "/";
      prefix += part;
      struct stat st {};
      int err = Lstat(prefix, st);
      if (err == ENOENT) break;
      if (err != 0 || S_ISLNK(st.st_mode)) return false;
    }
  }
  return true;
}

bool localWorkerOutput(const std::string& root, std::string_view target) {
  if (target.find_first_of("*?[]{}~") != std::string_view::npos) return false;
  if (target == "/dev/null" || target == "/dev/stdout" || target == "/dev/stderr") return true;
  for (size_t start = 0; start <= target.size();) {
    size_t end = target.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view piece = target.substr(start, end - start);
    if (!piece.empty() && (piece == ".." || RE2::FullMatch(piece, CredentialName()))) return false;
    start = end + 1;
  }
  const bool absolute = !target.empty() && target[0] == '/';
  const std::string full = absolute ? path::Clean(target) : path::Join(root, target);
  for (const std::string& temp : workerTempRoots(root)) {
    if (temp != root) {
      if (!absolute) continue;
      std::string base = path::Base(full);
      size_t dot = base.rfind('.');
      std::string ext = dot == std::string::npos ? "" : platform::utf8::ToLowerASCII(base.substr(dot));
      if (ext != ".log" && ext != ".txt" && ext != ".tap" && ext != ".xml" && ext != ".json") continue;
    }
    auto rel = path::Rel(temp, full);
    if (!rel || !SafeTaskPath(*rel)) continue;
    auto resolved = path::EvalSymlinks(temp);
    if (!resolved) continue;
    auto safe = SafeWorkerPath(*resolved, path::Join(*resolved, *rel));
    if (!safe) continue;
    struct stat st {};
    if (::stat(safe->c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return true;
      continue;
    }
    if (errno == ENOENT) return true;
  }
  return false;
}

}  // namespace brevon::team
