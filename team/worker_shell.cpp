/*
 * Turns a worker's command text into accepted tokens, or nothing, and decides which paths a
 * command may write and which a Python log reader may open. A command with here-documents has to
 * go through workerLiteralHeredocs first, because the token check refuses "<<" and here-document
 * bodies; the blanked text can then pass workerShellTokens. A Python body is handed to
 * workerReadOnlyLogBody, which gives its file name to workerLogPath, which in turn starts from
 * localWorkerOutput and adds a link check. Refusal is reported as std::nullopt or false.
 */
#include "team/worker_shell.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "team/store.h"

namespace brevon::team {

namespace path = platform::path;

namespace {

// Matched against one path component at a time, ignoring case and anchored at both ends:
// "AUTH.JSON" matches, "my-auth.json" does not.
const RE2& CredentialName() {
  static const RE2 re(
      R"((?i)^(?:\.aws|\.ssh|\.npmrc|\.netrc|\.pypirc|\.git-credentials|auth\.json|credentials\.json|service-account\.json)$)");
  return re;
}

// RE2 has no backreferences, so both quotes are captured and the caller must compare them. The
// file name cannot be empty or hold quotes, backslashes or line breaks, so no Python escape can
// alter it.
const RE2& FileReadLine() {
  static const RE2 re(R"re(^([A-Za-z_][A-Za-z_0-9]*)\s*=\s*open\((['"])([^'"\\\n]+)(['"])\)\.read\(\)$)re");
  return re;
}

// The caller compares the two quotes here as well. Unlike the file name above, the needle may be
// empty.
const RE2& SearchLine() {
  static const RE2 re(
      R"re(^([A-Za-z_][A-Za-z_0-9]*)\s*=\s*([A-Za-z_][A-Za-z_0-9]*)\.find\((['"])([^'"\\\n]*)(['"])\)$)re");
  return re;
}

// Names the accepted script lines call. A script that assigned to one of them would no longer mean
// what the patterns read.
bool ReservedPythonName(std::string_view name) { return name == "print" || name == "max" || name == "open"; }

// The lines of a script body: trimmed, empty ones dropped.
std::vector<std::string_view> BodyLines(std::string_view body) {
  // The views point into the caller's text and are valid only as long as it is.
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

namespace {

// A line break is an operator because it ends a command. A lone "&", "|&", "&>>", "<" and "<<" are
// not listed, so they make the whole command fail.
bool AllowedOperator(std::string_view op) {
  return op == "&&" || op == "||" || op == "&>" || op == ">>" || op == ">&" || op == "|" || op == ";" || op == ">" ||
         op == "\n";
}

// The stricter rules the worker policy states over the audit's reading of a
// line: only what it can see the effect of passes.
bool VouchedToken(const audit::ShellToken& t) {
  switch (t.kind) {
    case audit::ShellToken::Kind::kComment:
    case audit::ShellToken::Kind::kHereBody: return false;
    case audit::ShellToken::Kind::kOperator: return AllowedOperator(t.arg.text);
    case audit::ShellToken::Kind::kWord: break;
  }
  // Double quotes do not help against the dollar flag: the shell still expands "$HOME" there,
  // while '$HOME' in single quotes passes.
  if (t.dollar || t.continued) return false;
  // These bytes count only where they stand unquoted: echo '~ #' passes, ls ~ and ls a#b do not.
  for (char c : std::string_view("#(){}<~")) {
    if (t.bare.test(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<audit::ShellToken>> workerShellTokens(std::string_view command) {
  // A carriage return is refused anywhere: terminals and editors disagree
  // about where it ends a line.
  if (command.find('\r') != std::string_view::npos) return std::nullopt;
  auto tokens = audit::shellTokens(command);
  if (!tokens) return std::nullopt;
  // One refused token refuses the whole command, so a caller never gets a partial reading.
  for (const audit::ShellToken& t : *tokens) {
    if (!VouchedToken(t)) return std::nullopt;
  }
  return tokens;
}

std::optional<std::vector<ShellSpan>> workerShellParts(std::string_view command) {
  auto tokens = workerShellTokens(command);
  if (!tokens) return std::nullopt;
  std::vector<ShellSpan> parts;
  parts.reserve(tokens->size());
  for (const audit::ShellToken& t : *tokens) parts.push_back({t.start, t.end});
  return parts;
}

std::string workerShellWord(std::string_view raw) {
  auto args = audit::shellArgs(raw);
  std::string out;
  // Text the reader cannot split comes back unchanged, quotes included. Otherwise the arguments
  // are joined with nothing between them, so the input should be a single word.
  if (!args) return std::string(raw);
  for (const audit::ShellArg& a : *args) out += a.text;
  return out;
}

namespace {

// The simple command a here-document belongs to, as read from the tokens
// before its operator: ";", "&&", "||" and "|" start a new one; here-document
// operators, their delimiters and bodies are not words of it.
struct HeredocOwner {
  std::string name;
  size_t name_start = 0;
  // Redirections before the operator count too: python3 - > out <<'PY' has four and fails the
  // later test for exactly two.
  size_t words = 0;
  std::string second;
};

// For echo a; python3 - <<'PY' the ";" drops what was gathered from echo, leaving name python3,
// second "-" and words 2.
HeredocOwner OwnerOf(const std::vector<audit::ShellToken>& tokens, size_t op) {
  HeredocOwner owner;
  for (size_t k = 0; k < op; ++k) {
    const audit::ShellToken& t = tokens[k];
    if (t.kind == audit::ShellToken::Kind::kHereBody) continue;
    if (t.isOperator("<<") || t.isOperator("<<-")) {
      ++k;  // its delimiter
      continue;
    }
    if (t.isOperator(";") || t.isOperator("&&") || t.isOperator("||") || t.isOperator("|")) {
      owner = HeredocOwner{};
      continue;
    }
    if (owner.words == 0) {
      owner.name = t.arg.text;
      owner.name_start = t.start;
    } else if (owner.words == 1) {
      owner.second = t.arg.text;
    }
    ++owner.words;
  }
  return owner;
}

bool IsDelimiterByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// «'NAME'» or «"NAME"» with NAME made of letters, digits and "_".
bool LiteralDelimiter(std::string_view raw) {
  // Two quotes around one character make three bytes, so '' is refused. A quoted delimiter makes
  // the shell take the body literally, without expansions.
  if (raw.size() < 3 || (raw.front() != '\'' && raw.front() != '"') || raw.back() != raw.front()) return false;
  return std::all_of(raw.begin() + 1, raw.end() - 1, IsDelimiterByte);
}

// Overwrites [from, to), line breaks included, without changing the length; a range past the end
// is cut short.
void Blank(std::string& buf, size_t from, size_t to) {
  for (size_t k = from; k < to && k < buf.size(); ++k) buf[k] = ' ';
}

}  // namespace

std::optional<std::string> workerLiteralHeredocs(const std::string& root, std::string_view cmd) {
  if (cmd.find("<<") == std::string_view::npos) return std::string(cmd);
  auto read = audit::shellTokens(cmd);
  if (!read) return std::nullopt;
  const std::vector<audit::ShellToken>& tokens = *read;
  std::string buf(cmd);
  // The k-th here-document operator owns the k-th body.
  std::vector<size_t> bodies;
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].kind == audit::ShellToken::Kind::kHereBody) bodies.push_back(k);
  }
  size_t next_body = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const audit::ShellToken& op = tokens[k];
    if (op.kind != audit::ShellToken::Kind::kOperator || !op.arg.text.starts_with("<<")) continue;
    // «<<-» strips tabs and «<<<» feeds a word: neither is a literal heredoc.
    if (op.arg.text != "<<" || next_body >= bodies.size() || k + 1 >= tokens.size()) return std::nullopt;
    const HeredocOwner owner = OwnerOf(tokens, k);
    const bool cat = owner.name == "cat";
    const bool python = owner.name == "python" || owner.name == "python3";
    if (!cat && !python) return std::nullopt;
    const audit::ShellToken& delim = tokens[k + 1];
    if (delim.kind != audit::ShellToken::Kind::kWord || !LiteralDelimiter(delim.raw(cmd))) return std::nullopt;
    // The closing quote. Blanking up to close + 1 covers operator and delimiter, seven bytes for
    // <<'EOF' without a space between.
    const size_t close = delim.end - 1;
    if (delim.end < cmd.size()) {
      const char after = cmd[delim.end];
      if (after != ' ' && after != '\t' && after != '\n' && after != '|' && after != '&' && after != ';' &&
          after != '>') {
        return std::nullopt;
      }
    }
    const size_t first_break = cmd.find('\n', delim.end);
    if (first_break == std::string_view::npos) return std::nullopt;
    // This searches the raw rest of the line, so even a quoted "<" is refused. It rules out a
    // second here-document or an input redirection after this one.
    if (cmd.substr(delim.end, first_break - delim.end).find('<') != std::string_view::npos) return std::nullopt;
    const audit::ShellToken& body = tokens[bodies[next_body++]];
    if (cat) {
      // cat just copies its input, so the body is not examined. The command name and whatever
      // follows the delimiter, such as > notes.txt, stay in the text.
      Blank(buf, op.start, close + 1);
    } else {
      // Exactly the interpreter and "-" are accepted, so python3 -u - and a bare python3 are
      // refused.
      if (owner.words != 2 || owner.second != "-") return std::nullopt;
      if (!workerReadOnlyLogBody(root, cmd.substr(body.start, body.terminator - body.start))) return std::nullopt;
      // The name takes at least six bytes, so the four of "true" fit and no offset moves: python3
      // - <<'PY' becomes "true" and twelve spaces.
      Blank(buf, owner.name_start, close + 1);
      buf.replace(owner.name_start, 4, "true");
    }
    Blank(buf, body.start, body.end);
  }
  return buf;
}

bool workerReadOnlyLogBody(const std::string& root, std::string_view body) {
  // The limit applies before trimming, so padding counts.
  if (body.size() > 4096) return false;
  std::vector<std::string_view> lines = BodyLines(body);
  if (lines.size() != 2 && lines.size() != 3) return false;
  std::string text_var, q1, file, q2;
  if (!RE2::FullMatch(lines[0], FileReadLine(), &text_var, &q1, &file, &q2) || q1 != q2) return false;
  if (ReservedPythonName(text_var) || !workerLogPath(root, file)) return false;
  const std::string t = RE2::QuoteMeta(text_var);
  int a = 0, b = 0;
  if (lines.size() == 2) {
    // print(log[-2000:]) sets a to 2000 and leaves b at 0. The name read from the first line is
    // built into the pattern, so printing another variable does not match.
    const RE2 tail("^print\\(" + t + "\\[-([0-9]{1,4}):\\]\\)$");
    if (!tail.ok() || !RE2::FullMatch(lines[1], tail, &a)) return false;
  } else {
    std::string index_var, of, q3, needle, q4;
    if (!RE2::FullMatch(lines[1], SearchLine(), &index_var, &of, &q3, &needle, &q4)) return false;
    // The search must run on the text just read, and its result may not replace that text or a
    // called name.
    if (of != text_var || q3 != q4 || index_var == text_var || ReservedPythonName(index_var)) return false;
    const std::string ix = RE2::QuoteMeta(index_var);
    // print(log[max(0, i - 800): i + 1200]) gives a = 800 and b = 1200. At most four digits each
    // keep the conversion and the sum within int.
    const RE2 window("^print\\(" + t + "\\[max\\(0,\\s*" + ix + "\\s*-\\s*([0-9]{1,4})\\):\\s*" + ix +
                     "\\s*\\+\\s*([0-9]{1,4})\\]\\)$");
    if (!window.ok() || !RE2::FullMatch(lines[2], window, &a, &b)) return false;
  }
  const int sum = a + b;
  // Zero is refused because log[-0:] is the whole text in Python. 4000 + 96 passes, 4000 + 97 does
  // not.
  return sum >= 1 && sum <= 4096;
}

// Narrower than platform::fs::TempRoots(): /var/tmp is not a worker's to write in,
// and its own root comes first.
std::vector<std::string> workerTempRoots(const std::string& root) { return {root, platform::fs::TempDir(), "/tmp"}; }

bool workerLogPath(const std::string& root, std::string_view p) {
  // The refusals of localWorkerOutput apply first; the walk below can only add to them.
  if (!localWorkerOutput(root, p)) return false;
  const std::string full = !p.empty() && p[0] == '/' ? path::Clean(p) : path::Join(root, p);
  for (const std::string& temp : workerTempRoots(root)) {
    auto rel = path::Rel(temp, full);
    if (!rel || !SafeTaskPath(*rel)) continue;
    auto resolved = path::EvalSymlinks(temp);
    if (!resolved) continue;
    // Starting at the resolved root means a link above it does not count. Below it each component
    // is looked at in turn: storage, storage/logs, storage/logs/app.log.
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
      // Nothing can exist below a missing name, so a file that is not there yet is no reason to
      // refuse.
      if (err == ENOENT) break;
      // A link is refused even when it points back into the workspace, as is a component that
      // cannot be looked at.
      if (err != 0 || S_ISLNK(st.st_mode)) return false;
    }
  }
  return true;
}

bool localWorkerOutput(const std::string& root, std::string_view target) {
  // The shell could expand these characters into names other than the one tested here.
  if (target.find_first_of("*?[]{}~") != std::string_view::npos) return false;
  if (target == "/dev/null" || target == "/dev/stdout" || target == "/dev/stderr") return true;
  // This runs on the text as given, before Clean can fold a ".." away. Backslashes split too, so a
  // credential name behind one is also caught.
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
      // Relative targets belong to the workspace. Elsewhere the extension decides, ignoring case:
      // RUN.JSON goes on, run.sh and a name without a dot do not.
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
    // An existing target must be a regular file, so a folder named dir.log is not accepted. ENOENT
    // means a new file, which is allowed; after another error the next root is tried.
    if (::stat(safe->c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return true;
      continue;
    }
    if (errno == ENOENT) return true;
  }
  return false;
}

}  // namespace brevon::team
