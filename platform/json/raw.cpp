/*
 * Works on JSON text by byte position, without building a value. The skip helpers each take the
 * index where a token starts and return the index just past it, and `Walk` chains them to step
 * over members or elements. `RawMember` and `RawElements` hand out views into the caller's text,
 * so that text must outlive them. `AppendCompact` goes the other way: it validates first, then
 * copies the text in one pass.
 */
#include "platform/json/raw.h"

#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace brevon::platform::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string literal that starts at s[i] (the opening quote).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so `\"` does not end the literal while the quote after
      // `\\` does.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at s[i]; the text is valid JSON.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, since valid text always pairs them correctly.
    // `[{"a":1}]` counts 1, 2, 1, 0 and returns 9.
    size_t depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        // Strings are skipped whole so that brackets inside them do not change the depth.
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  // A number, `true`, `false` or `null` stops before the comma, bracket or space that ends it; the
  // caller consumes that.
  return i;
}

// Calls `each(key, value)` for the members of an object, or the elements of
// an array (with an empty key); false when the text is neither.
template <class F>
bool Walk(std::string_view s, char open, F each) {
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != open) return false;
  const char close = open == '{' ? '}' : ']';
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] != close) {
    std::string_view key;
    if (open == '{') {
      const size_t end = SkipString(s, i);
      // `end` is past the closing quote, so both quotes are dropped: in `{"ab":1}` i is 1 and end
      // is 5, giving two characters from index 2. Escapes in the key stay undecoded.
      key = s.substr(i + 1, end - i - 2);
      i = SkipSpace(s, end);
      i = SkipSpace(s, i + 1);  // the colon
    }
    const size_t end = SkipValue(s, i);
    each(key, s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return true;
}

}  // namespace

Status AppendCompact(std::string& out, std::string_view raw) {
  // Declared outside the block because `raw` may view it until the function returns.
  std::string repaired;
  if (!utf8::Valid(raw)) {
    repaired = utf8::ReplaceInvalid(raw);
    raw = repaired;
  }
  // Every check comes before the first append, which keeps `out` untouched on failure. `Parse`
  // runs only to obtain a message; it cannot replace `Valid`, because it refuses deep nesting that
  // `Valid` accepts.
  if (!Valid(raw)) {
    auto parsed = Parse(raw);
    return Fail(parsed ? Error("invalid JSON") : parsed.error());
  }
  out.reserve(out.size() + raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // Copying the escaped character here keeps `\"` from closing the string. Validation
        // guarantees that it exists.
        out.push_back(raw[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default:
        // U+2028 and U+2029 end lines in JavaScript.
        if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out.append(raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
          // With the loop's own step this passes all three bytes of the character.
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return Ok();
}

std::optional<std::string_view> RawMember(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  Walk(object, '{', [&](std::string_view k, std::string_view v) {
    // Overwriting on each match is what makes the last duplicate win.
    if (k == key) found = v;
  });
  return found;
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view array) {
  std::vector<std::string_view> out;
  // An empty array gives an empty vector, which stays distinct from nullopt.
  if (!Walk(array, '[', [&](std::string_view, std::string_view v) { out.push_back(v); })) return std::nullopt;
  return out;
}

}  // namespace brevon::platform::json
