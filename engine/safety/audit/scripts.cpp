// Readers for the small languages of awk and sed: just enough grammar to
// tell a program that only reads from one that runs commands or writes
// files. Anything they cannot follow is reported as unreadable.
#include <cctype>

#include "engine/safety/audit/options.h"

namespace brevon::audit {

namespace {

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Skips a bracket expression starting at s[i] == '['; returns the index
// after its closing ']', or npos.
size_t skipBracket(std::string_view s, size_t i) {
  ++i;
  if (i < s.size() && s[i] == '^') ++i;
  if (i < s.size() && s[i] == ']') ++i;
  while (i < s.size() && s[i] != ']') {
    if (s[i] == '[' && i + 1 < s.size() && (s[i + 1] == ':' || s[i + 1] == '.' || s[i + 1] == '=')) {
      char kind = s[i + 1];
      size_t close = s.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
      continue;
    }
    ++i;
  }
  return i < s.size() ? i + 1 : std::string_view::npos;
}

// Skips a delimited regular expression whose opening delimiter is at
// s[i - 1]; returns the index after the closing delimiter, or npos.
size_t skipDelimited(std::string_view s, size_t i, char delim, bool brackets) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == delim) return i + 1;
    if (brackets && c == '[') {
      size_t next = skipBracket(s, i);
      if (next == std::string_view::npos) return next;
      i = next;
      continue;
    }
    if (c == '\n' && delim != '\n') return std::string_view::npos;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

ScriptReading readAwkProgram(std::string_view s) {
  // Where a "/" opens a regular expression rather than dividing: after an
  // operator or at the start of an expression, but not after an operand,
  // ")", "]" or a postfix "++"/"--".
  bool regex_allowed = true;
  bool in_print = false;
  int depth = 0;
  int print_depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"') {
      size_t next = skipDelimited(s, i + 1, '"', false);
      if (next == std::string_view::npos) return ScriptReading::kUnreadable;
      i = next;
      regex_allowed = false;
      continue;
    }
    if (c == '/' && regex_allowed) {
      size_t next = skipDelimited(s, i + 1, '/', true);
      if (next == std::string_view::npos) return ScriptReading::kUnreadable;
      i = next;
      regex_allowed = false;
      continue;
    }
    if (isIdentStart(c)) {
      size_t start = i;
      while (i < s.size() && isIdentChar(s[i])) ++i;
      std::string_view id = s.substr(start, i - start);
      if (id == "system") return ScriptReading::kDangerous;
      if (id == "getline") {
        // After getline a "/" may divide its result or open a regular
        // expression: the two readings disagree on what follows.
        size_t next = i;
        while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) ++next;
        if (next < s.size() && s[next] == '/') return ScriptReading::kUnreadable;
      }
      if (id == "print" || id == "printf") {
        in_print = true;
        print_depth = depth;
        regex_allowed = true;
      } else {
        // Keywords after which an expression starts.
        regex_allowed = id == "in" || id == "return" || id == "case" || id == "do" || id == "else" || id == "printf";
      }
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      while (i < s.size() && (isIdentChar(s[i]) || s[i] == '.')) ++i;
      regex_allowed = false;
      continue;
    }
    switch (c) {
      case '@':  // gawk's @load, @include and indirect calls of any function
        return ScriptReading::kDangerous;
      case '|':
        if (i + 1 < s.size() && s[i + 1] == '|') {
          i += 2;
          regex_allowed = true;
          continue;
        }
        return ScriptReading::kDangerous;  // print | "cmd", "cmd" | getline, |&
      case '>':
        if (in_print && depth == print_depth) return ScriptReading::kDangerous;
        break;
      case '(':
      case '[': ++depth; break;
      case ')':
      case ']':
        --depth;
        ++i;
        regex_allowed = false;
        continue;
      // A line break does not end a print statement for certain (after a
      // ",", "&&" or "||" the statement goes on), so only these do.
      case ';':
      case '{':
      case '}':
        in_print = false;
        depth = 0;
        break;
      case '+':
      case '-':
        if (i + 1 < s.size() && s[i + 1] == c) {
          i += 2;
          // After a postfix increment a "/" divides; after a prefix one an
          // operand must follow, which never starts with "/". Either way no
          // regular expression can start here.
          regex_allowed = false;
          continue;
        }
        break;
      case '$':
        ++i;
        regex_allowed = true;
        continue;
      default: break;
    }
    ++i;
    regex_allowed = true;
  }
  return ScriptReading::kReadOnly;
}

namespace {

size_t skipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// One sed address at s[i]; returns the index after it (i when there is
// none) or npos when it cannot be read.
size_t sedAddress(std::string_view s, size_t i, bool second) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (std::isdigit(static_cast<unsigned char>(c))) {
    i = skipDigits(s, i);
    if (i < s.size() && s[i] == '~') i = skipDigits(s, i + 1);
    return i;
  }
  if (second && (c == '+' || c == '~')) return skipDigits(s, i + 1);
  if (c == '$') return i + 1;
  if (c == '/' || c == '\\') {
    char delim = '/';
    if (c == '\\') {
      if (i + 1 >= s.size() || s[i + 1] == '\n' || s[i + 1] == '\\') return std::string_view::npos;
      delim = s[++i];
    }
    i = skipDelimited(s, i + 1, delim, true);
    if (i == std::string_view::npos) return i;
    while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    return i;
  }
  return i;
}

size_t toLineEnd(std::string_view s, size_t i, bool semicolon_ends) {
  while (i < s.size() && s[i] != '\n' && !(semicolon_ends && s[i] == ';')) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    ++i;
  }
  return i;
}

}  // namespace

ScriptReading readSedScript(std::string_view s) {
  constexpr size_t npos = std::string_view::npos;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';' || s[i] == '\r')) ++i;
    if (i >= s.size()) return ScriptReading::kReadOnly;
    if (s[i] == '#') {
      i = toLineEnd(s, i, false);
      continue;
    }
    i = sedAddress(s, i, false);
    if (i == npos) return ScriptReading::kUnreadable;
    i = skipSpaces(s, i);
    if (i < s.size() && s[i] == ',') {
      i = sedAddress(s, skipSpaces(s, i + 1), true);
      if (i == npos) return ScriptReading::kUnreadable;
    }
    i = skipSpaces(s, i);
    while (i < s.size() && s[i] == '!') i = skipSpaces(s, i + 1);
    if (i >= s.size()) return ScriptReading::kUnreadable;
    char cmd = s[i++];
    switch (cmd) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F': break;
      case 'l':
      case 'L':
      case 'q':
      case 'Q': i = skipDigits(s, skipSpaces(s, i)); break;
      case 'a':
      case 'i':
      case 'c': i = toLineEnd(s, i, false); break;
      case 'r':
      case 'R': i = toLineEnd(s, i, false); break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v': i = toLineEnd(s, i, true); break;
      case 'e':  // runs a command
      case 'w':  // writes a file
      case 'W': return ScriptReading::kDangerous;
      case 's':
      case 'y': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return ScriptReading::kUnreadable;
        char delim = s[i];
        i = skipDelimited(s, i + 1, delim, cmd == 's');
        if (i == npos) return ScriptReading::kUnreadable;
        i = skipDelimited(s, i, delim, false);
        if (i == npos) return ScriptReading::kUnreadable;
        if (cmd == 'y') break;
        while (i < s.size()) {
          char f = s[i];
          if (f == 'e' || f == 'w') return ScriptReading::kDangerous;
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
              std::isdigit(static_cast<unsigned char>(f))) {
            ++i;
            continue;
          }
          break;
        }
        break;
      }
      default: return ScriptReading::kUnreadable;
    }
  }
}

}  // namespace brevon::audit
