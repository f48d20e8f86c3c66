#include "engine/safety/audit/shellargs.h"

#include <cctype>

#include "platform/text/utf8.h"

namespace brevon::audit {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of $'...' starting after the opening quote; returns the
// position after the closing quote, or npos when it never closes.
size_t decodeAnsiC(std::string_view s, size_t i, std::string& out) {
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'') return i + 1;
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'e':
      case 'E': out.push_back('\x1b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'c':
        if (i < s.size()) out.push_back(static_cast<char>(s[i++] & 0x1f));
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t max = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        uint32_t v = 0;
        size_t n = 0;
        while (n < max && i < s.size() && hexValue(s[i]) >= 0) {
          v = v * 16 + static_cast<uint32_t>(hexValue(s[i++]));
          ++n;
        }
        if (n == 0) {
          out.push_back('\\');
          out.push_back(e);
        } else if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          platform::utf8::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n) {
            v = v * 8 + static_cast<uint32_t>(s[i++] - '0');
          }
          out.push_back(static_cast<char>(v & 0xff));
        } else {
          // \\ \' \" \? and unknown escapes keep the character itself
          // (bash keeps the backslash of unknown ones; either way no quote
          // or flag appears that was not written).
          if (e != '\\' && e != '\'' && e != '"' && e != '?') out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  return std::string_view::npos;
}

// A "$" expands when a name, a special parameter, "{" or "(" follows it;
// "foo$" keeps its dollar sign.
bool expandsAt(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return false;
  char n = s[i + 1];
  if (std::isalnum(static_cast<unsigned char>(n)) || n == '_' || n == '{' || n == '(' || n == '[') return true;
  return n == '@' || n == '*' || n == '#' || n == '?' || n == '$' || n == '!' || n == '-';
}

// Whether the word around an unquoted "{" at `open` may hold a brace list
// ({a,b}, {1..3}): a "," or ".." after the "{" and a "}" after that, before
// the word ends. Read once per word, so a word of many braces costs one pass.
class BraceLists {
 public:
  bool at(std::string_view s, size_t open) {
    if (open < scanned_to_) return found_;
    bool separator = false;
    found_ = false;
    size_t i = open + 1;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\n') break;
      if (c == ',' || (c == '.' && i + 1 < s.size() && s[i + 1] == '.')) separator = true;
      if (c == '}' && separator) found_ = true;
    }
    scanned_to_ = i;
    return found_;
  }

 private:
  size_t scanned_to_ = 0;
  bool found_ = false;
};

}  // namespace

std::optional<std::vector<ShellArg>> shellArgs(std::string_view s) {
  std::vector<ShellArg> args;
  args.reserve(8);
  ShellArg cur;
  BraceLists braces;
  bool in_word = false;
  auto finish = [&] {
    if (in_word) args.push_back(std::move(cur));
    cur = ShellArg{};
    in_word = false;
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
      ++i;
      continue;
    }
    in_word = true;
    switch (c) {
      case '\\':
        cur.quoted = true;
        if (i + 1 < s.size()) {
          if (s[i + 1] != '\n') cur.text.push_back(s[i + 1]);
          i += 2;
        } else {
          cur.text.push_back('\\');
          ++i;
        }
        break;
      case '\'': {
        size_t close = s.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        cur.text.append(s.substr(i + 1, close - i - 1));
        cur.quoted = true;
        i = close + 1;
        break;
      }
      case '"': {
        cur.quoted = true;
        ++i;
        bool closed = false;
        while (i < s.size()) {
          char d = s[i];
          if (d == '"') {
            closed = true;
            ++i;
            break;
          }
          if (d == '\\' && i + 1 < s.size()) {
            char e = s[i + 1];
            if (e == '$' || e == '`' || e == '"' || e == '\\') {
              cur.text.push_back(e);
              i += 2;
              continue;
            }
            if (e == '\n') {
              i += 2;
              continue;
            }
          }
          if (d == '`' || (d == '$' && expandsAt(s, i))) cur.expands = true;
          cur.text.push_back(d);
          ++i;
        }
        if (!closed) return std::nullopt;
        break;
      }
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          cur.quoted = true;
          size_t next = decodeAnsiC(s, i + 2, cur.text);
          if (next == std::string_view::npos) return std::nullopt;
          i = next;
        } else if (i + 1 < s.size() && s[i + 1] == '"') {
          // $"..." is a translated string: read it as a double-quoted one.
          ++i;
        } else {
          if (expandsAt(s, i)) cur.expands = true;
          cur.text.push_back(c);
          ++i;
        }
        break;
      case '`':
        cur.expands = true;
        cur.text.push_back(c);
        ++i;
        break;
      case '*':
      case '?':
      case '[':
        cur.glob = true;
        cur.text.push_back(c);
        ++i;
        break;
      case '{':
        if (braces.at(s, i)) cur.expands = true;
        cur.text.push_back(c);
        ++i;
        break;
      default: cur.text.push_back(c); ++i;
    }
  }
  finish();
  return args;
}

}  // namespace brevon::audit
