#include "engine/safety/audit/reader.h"

#include <cctype>
#include <vector>

#include "engine/safety/audit/strict.h"

namespace brevon::audit {

namespace {

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// True for "${name}", "${10}" and "${@}" style expansions at s[i] == '$',
// s[i + 1] == '{': nothing but a value comes out of them.
bool plainParameter(std::string_view s, size_t i) {
  size_t j = i + 2;
  if (j + 1 < s.size() && std::string_view("@*#?$!-").find(s[j]) != std::string_view::npos && s[j + 1] == '}') {
    return true;
  }
  size_t start = j;
  while (j < s.size() && isNameChar(s[j])) ++j;
  return j > start && j < s.size() && s[j] == '}';
}

bool hidesParameter(std::string_view text) {
  for (size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
    if (!plainParameter(text, at)) return true;
  }
  return false;
}

// An escaped character as the rules should see it: letters and digits and
// a few harmless signs bare, anything else in single quotes, so that it
// neither opens a quote nor ends a word or a part.
void appendEscaped(std::string& out, char e) {
  const auto u = static_cast<unsigned char>(e);
  if (u >= 0x80 || std::isalnum(u) || std::string_view("-_./:+@%^").find(e) != std::string_view::npos) {
    out.push_back(e);
  } else if (e == '\'') {
    out += "\"'\"";
  } else {
    out.push_back('\'');
    out.push_back(e);
    out.push_back('\'');
  }
}

struct HereDoc {
  std::string delimiter;
  bool strip_tabs;
  bool quoted;  // the body is taken as it stands, with no expansion
};

bool endsWithOddBackslashes(std::string_view line) {
  size_t count = 0;
  while (count < line.size() && line[line.size() - 1 - count] == '\\') ++count;
  return count % 2 == 1;
}

// Reads the bodies of the pending here-documents from s[i] (just after the
// line feed that ends the line naming them). False when one is not closed.
bool skipBodies(std::string_view s, size_t& i, std::vector<HereDoc>& pending, LineReading& r) {
  const size_t n = s.size();
  for (const HereDoc& doc : pending) {
    while (true) {
      if (i >= n) return false;
      // One line of the body; bash joins a line ending in a backslash with
      // the next before it compares it with the delimiter, unless the
      // delimiter was quoted.
      std::string line;
      while (true) {
        size_t e = s.find('\n', i);
        if (e == std::string_view::npos) e = n;
        std::string_view segment = s.substr(i, e - i);
        i = e < n ? e + 1 : n;
        if (!doc.quoted && e < n && endsWithOddBackslashes(segment)) {
          segment.remove_suffix(1);
          line.append(segment);
          continue;
        }
        line.append(segment);
        break;
      }
      std::string_view candidate = line;
      if (doc.strip_tabs) {
        while (!candidate.empty() && candidate.front() == '\t') candidate.remove_prefix(1);
      }
      if (candidate == doc.delimiter) break;
      if (!doc.quoted) {
        if (line.find("$(") != std::string::npos || line.find('`') != std::string::npos) r.substitution = true;
        if (hidesParameter(line)) r.hides_words = true;
      }
    }
  }
  pending.clear();
  return true;
}

bool endsDelimiter(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case ';':
    case '&':
    case '|':
    case '(':
    case ')':
    case '<':
    case '>': return true;
    default: return false;
  }
}

// The delimiter word of a here-document at s[i]; false when the reader
// cannot be sure what bash takes it to be.
bool readDelimiter(std::string_view s, size_t& i, HereDoc& doc) {
  const size_t n = s.size();
  while (i < n && !endsDelimiter(s[i])) {
    char d = s[i];
    if (d == '\\') {
      if (i + 1 >= n || s[i + 1] == '\n') return false;
      doc.quoted = true;
      doc.delimiter.push_back(s[i + 1]);
      i += 2;
    } else if (d == '\'' || d == '"') {
      size_t close = s.find(d, i + 1);
      if (close == std::string_view::npos) return false;
      std::string_view inside = s.substr(i + 1, close - i - 1);
      if (d == '"' && inside.find_first_of("\\$`") != std::string_view::npos) return false;
      doc.quoted = true;
      doc.delimiter.append(inside);
      i = close + 1;
    } else if (d == '$' || d == '`') {
      return false;
    } else {
      doc.delimiter.push_back(d);
      ++i;
    }
  }
  if (doc.delimiter.find_first_of("\n'") != std::string::npos) return false;
  return doc.quoted || !doc.delimiter.empty();
}

}  // namespace

LineReading readLine(std::string_view s) {
  LineReading r;
  auto unreadable = [&](std::string why) {
    r.text = std::string(s);
    r.unreadable = std::move(why);
    return r;
  };
  if (s.size() > kMaxCommandBytes) return unreadable(std::string(kTooLongReason));
  constexpr std::string_view kCouldNotRead = "the command could not be read";
  std::string& out = r.text;
  out.reserve(s.size() + 16);
  std::vector<HereDoc> pending;
  // Where a word starts ("#" opens a comment only there), and what the
  // current word holds of a brace list.
  bool word_start = true;
  bool brace_open = false;
  bool brace_list = false;
  char prev = 0;
  auto boundary = [&] {
    word_start = true;
    brace_open = false;
    brace_list = false;
    prev = 0;
  };
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    switch (c) {
      case ' ':
      case '\t':
      case ';':
      case '&':
      case '|':
      case '(':
      case ')':
      case '>':
        out.push_back(c);
        ++i;
        boundary();
        continue;
      case '\n':
        out.push_back(c);
        ++i;
        boundary();
        if (!pending.empty() && !skipBodies(s, i, pending, r)) return unreadable(std::string(kCouldNotRead));
        continue;
      case '<': {
        if (s.substr(i).starts_with("<<<")) {
          out += "<<<";
          i += 3;
        } else if (s.substr(i).starts_with("<<")) {
          HereDoc doc{.delimiter = "", .strip_tabs = false, .quoted = false};
          out += "<<";
          i += 2;
          if (i < n && s[i] == '-') {
            doc.strip_tabs = true;
            out.push_back('-');
            ++i;
          }
          while (i < n && (s[i] == ' ' || s[i] == '\t')) out.push_back(s[i++]);
          if (!readDelimiter(s, i, doc)) return unreadable(std::string(kCouldNotRead));
          if (doc.quoted) {
            out += "'" + doc.delimiter + "'";
          } else {
            out += doc.delimiter;
          }
          pending.push_back(std::move(doc));
          r.here_document = true;
        } else {
          out.push_back(c);
          ++i;
        }
        boundary();
        continue;
      }
      case '#':
        if (word_start) {
          while (i < n && s[i] != '\n') ++i;
          continue;
        }
        break;
      case '\\':
        if (i + 1 >= n) break;  // a backslash at the very end stays itself
        if (s[i + 1] == '\n') {
          i += 2;
          continue;
        }
        appendEscaped(out, s[i + 1]);
        i += 2;
        word_start = false;
        prev = 0;
        continue;
      case '\'': {
        size_t close = s.find('\'', i + 1);
        if (close == std::string_view::npos) return unreadable(std::string(kCouldNotRead));
        out.append(s.substr(i, close - i + 1));
        i = close + 1;
        word_start = false;
        prev = 0;
        continue;
      }
      case '"': {
        out.push_back('"');
        ++i;
        bool closed = false;
        while (i < n) {
          const char d = s[i];
          if (d == '"') {
            out.push_back('"');
            ++i;
            closed = true;
            break;
          }
          if (d == '\\' && i + 1 < n) {
            const char e = s[i + 1];
            i += 2;
            if (e == '\n') continue;
            // A quote that does not close: end the double quotes, give it
            // in single quotes, open them again.
            if (e == '"') {
              out += "\"'\"'\"";
            } else {
              out.push_back(d);
              out.push_back(e);
            }
            continue;
          }
          if (d == '$' && i + 1 < n && s[i + 1] == '{' && !plainParameter(s, i)) r.hides_words = true;
          out.push_back(d);
          ++i;
        }
        if (!closed) return unreadable(std::string(kCouldNotRead));
        word_start = false;
        prev = 0;
        continue;
      }
      case '$':
        if (i + 1 < n && s[i + 1] == '\'') {
          // $'...': a backslash may escape the quote itself, which the
          // rules would take for the end; it becomes \x27.
          out += "$'";
          size_t j = i + 2;
          while (j < n && s[j] != '\'') {
            if (s[j] == '\\' && j + 1 < n) {
              if (s[j + 1] == '\'') {
                out += "\\x27";
              } else {
                out.push_back(s[j]);
                out.push_back(s[j + 1]);
              }
              j += 2;
              continue;
            }
            out.push_back(s[j++]);
          }
          if (j >= n) return unreadable(std::string(kCouldNotRead));
          out.push_back('\'');
          i = j + 1;
          word_start = false;
          prev = 0;
          continue;
        }
        if (i + 1 < n && s[i + 1] == '{') {
          if (!plainParameter(s, i)) r.hides_words = true;
          out += "${";
          i += 2;
          word_start = false;
          prev = 0;
          continue;
        }
        break;
      case '{': brace_open = true; break;
      case ',': brace_list = brace_list || brace_open; break;
      case '.': brace_list = brace_list || (brace_open && prev == '.'); break;
      case '}':
        if (brace_open && brace_list) r.hides_words = true;
        break;
      default: break;
    }
    out.push_back(c);
    ++i;
    word_start = false;
    prev = c;
  }
  if (!pending.empty()) return unreadable(std::string(kCouldNotRead));
  return r;
}

CommandLine::CommandLine(std::string_view line) {
  if (line.size() > kMaxCommandBytes) {
    problem_ = Problem::kTooLong;
    return;
  }
  reading_ = readLine(line);
  const std::string_view text = reading_.text;
  parts_ = simpleCommands(text);
  if (hasCommandSubstitution(line) || hasCommandSubstitution(text) || reading_.substitution) {
    problem_ = Problem::kSubstitution;
    return;
  }
  if (hasWriteRedirect(text)) {
    problem_ = Problem::kRedirect;
    return;
  }
  std::optional<std::string> floor = onTheFloor(text, parts_);
  // Comments and here-document bodies are not run, but a credential file
  // named there still counts.
  if (!floor && text != line) floor = touchesSomethingPrivate(line);
  if (floor) {
    problem_ = Problem::kFloor;
    floor_ = std::move(*floor);
    return;
  }
  if (!reading_.unreadable.empty() || parts_.empty() || hasOpenQuote(text)) {
    problem_ = Problem::kUnreadable;
    return;
  }
  if (reading_.here_document) {
    problem_ = Problem::kHereDocument;
    return;
  }
  if (reading_.hides_words) problem_ = Problem::kHidden;
}

}  // namespace brevon::audit
