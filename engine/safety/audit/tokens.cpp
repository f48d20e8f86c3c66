#include "engine/safety/audit/tokens.h"

#include <array>

namespace brevon::audit {

namespace {

bool isMeta(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '|':
    case '&':
    case ';':
    case '(':
    case ')':
    case '<':
    case '>': return true;
    default: return false;
  }
}

// Longest first, so that the first match at a place is bash's operator.
constexpr std::array<std::string_view, 24> kTokenOperators = {
    ";;&", "&>>", "<<<", "<<-", "&&", "||", ";;", ";&", "|&", "&>", ">>", ">&",
    ">|",  "<<",  "<&",  "<>",  "<(", ">(", "|",  "&",  ";",  "<",  ">",  "(",
};

size_t operatorLength(std::string_view rest) {
  if (rest.front() == ')' || rest.front() == '\n') return 1;
  for (std::string_view op : kTokenOperators) {
    if (rest.starts_with(op)) return op.size();
  }
  return 0;
}

struct PendingBody {
  std::string delimiter;
  bool quoted = false;
  bool strip_tabs = false;
};

// Skips a quoted or nested piece that starts at s[i] (after its opening
// bytes) up to and including `close`, with backslashes escaping the byte
// after them; quoted strings inside are skipped whole when `quotes` is set.
// For "$(" pieces `open` counts nesting. Gives npos when it never closes.
size_t skipNested(std::string_view s, size_t i, char open, char close, bool quotes) {
  int depth = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (quotes && c == '\'') {
      size_t q = s.find('\'', i + 1);
      if (q == std::string_view::npos) return std::string_view::npos;
      i = q + 1;
      continue;
    }
    if (quotes && c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      if (j >= s.size()) return std::string_view::npos;
      i = j + 1;
      continue;
    }
    if (c == close && --depth == 0) return i + 1;
    if (open != 0 && c == open) ++depth;
    ++i;
  }
  return std::string_view::npos;
}

// Scans the word at s[i]; false when a quote or a nested piece never closes.
bool scanWord(std::string_view s, size_t& i, ShellToken& t) {
  const size_t n = s.size();
  auto markBare = [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 128) t.bare.set(u);
  };
  while (i < n && !isMeta(s[i])) {
    const char c = s[i];
    switch (c) {
      case '\\':
        if (i + 1 >= n || s[i + 1] == '\n') t.continued = true;
        i = i + 1 >= n ? n : i + 2;
        continue;
      case '\'': {
        size_t q = s.find('\'', i + 1);
        if (q == std::string_view::npos) return false;
        i = q + 1;
        continue;
      }
      case '"': {
        ++i;
        bool closed = false;
        while (i < n) {
          const char d = s[i];
          if (d == '\\') {
            if (i + 1 < n && s[i + 1] == '\n') t.continued = true;
            i += 2;
            continue;
          }
          if (d == '"') {
            closed = true;
            ++i;
            break;
          }
          if (d == '$' || d == '`') t.dollar = true;
          if (d == '`') {
            size_t e = skipNested(s, i + 1, 0, '`', false);
            if (e == std::string_view::npos) return false;
            i = e;
            continue;
          }
          if (d == '$' && i + 1 < n && s[i + 1] == '(') {
            size_t e = skipNested(s, i + 2, '(', ')', true);
            if (e == std::string_view::npos) return false;
            i = e;
            continue;
          }
          ++i;
        }
        if (!closed) return false;
        continue;
      }
      case '`': {
        t.dollar = true;
        markBare(c);
        size_t e = skipNested(s, i + 1, 0, '`', false);
        if (e == std::string_view::npos) return false;
        i = e;
        continue;
      }
      case '$': {
        t.dollar = true;
        markBare(c);
        if (i + 1 < n && s[i + 1] == '\'') {
          size_t j = i + 2;
          while (j < n && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
          if (j >= n) return false;
          i = j + 1;
          continue;
        }
        if (i + 1 < n && (s[i + 1] == '(' || s[i + 1] == '{')) {
          markBare(s[i + 1]);
          const bool paren = s[i + 1] == '(';
          size_t e = skipNested(s, i + 2, paren ? '(' : '{', paren ? ')' : '}', true);
          if (e == std::string_view::npos) return false;
          i = e;
          continue;
        }
        ++i;
        continue;
      }
      default:
        markBare(c);
        ++i;
        continue;
    }
  }
  return true;
}

// Reads the bodies of `pending` from s[i], the byte after the line feed
// that ends the line naming them.
bool readBodies(std::string_view s, size_t& i, std::vector<PendingBody>& pending, std::vector<ShellToken>& out) {
  const size_t n = s.size();
  for (size_t k = 0; k < pending.size(); ++k) {
    const PendingBody& doc = pending[k];
    if (k > 0) {
      if (i >= n) return false;
      ++i;  // the line feed of the previous terminator line
    }
    ShellToken body;
    body.kind = ShellToken::Kind::kHereBody;
    body.start = i;
    while (true) {
      if (i >= n) return false;
      // One logical line: without a quoted delimiter, bash joins a line
      // ending in an odd run of backslashes with the next before it compares.
      const size_t line_start = i;
      std::string line;
      size_t end;
      while (true) {
        end = s.find('\n', i);
        if (end == std::string_view::npos) end = n;
        std::string_view piece = s.substr(i, end - i);
        size_t slashes = 0;
        while (slashes < piece.size() && piece[piece.size() - 1 - slashes] == '\\') ++slashes;
        if (!doc.quoted && end < n && slashes % 2 == 1) {
          line.append(piece.substr(0, piece.size() - 1));
          i = end + 1;
          continue;
        }
        line.append(piece);
        break;
      }
      std::string_view candidate = line;
      if (doc.strip_tabs) {
        while (!candidate.empty() && candidate.front() == '\t') candidate.remove_prefix(1);
      }
      if (candidate == doc.delimiter) {
        body.terminator = line_start;
        body.end = end;
        i = end;
        break;
      }
      if (end >= n) return false;
      i = end + 1;
    }
    body.arg.text = std::string(s.substr(body.start, body.end - body.start));
    out.push_back(std::move(body));
  }
  pending.clear();
  return true;
}

}  // namespace

std::optional<std::vector<ShellToken>> shellTokens(std::string_view s) {
  std::vector<ShellToken> out;
  std::vector<PendingBody> pending;
  // Set after "<<" or "<<-": the next word is a here-document delimiter,
  // whose body has its leading tabs stripped after "<<-". Two plain flags
  // rather than an optional flag: GCC's optimiser in a batched build takes
  // the optional's payload for uninitialised.
  bool delimiter_next = false;
  bool strip_tabs = false;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') {
      ShellToken t;
      t.kind = ShellToken::Kind::kComment;
      t.start = i;
      while (i < n && s[i] != '\n') ++i;
      t.end = i;
      t.arg.text = std::string(s.substr(t.start, t.end - t.start));
      out.push_back(std::move(t));
      continue;
    }
    if (isMeta(c)) {
      const size_t len = operatorLength(s.substr(i));
      if (delimiter_next) return std::nullopt;  // bash wants a delimiter word here
      ShellToken t;
      t.kind = ShellToken::Kind::kOperator;
      t.start = i;
      t.end = i + len;
      t.arg.text = std::string(s.substr(i, len));
      i += len;
      const bool here = t.arg.text == "<<" || t.arg.text == "<<-";
      const bool line_feed = t.arg.text == "\n";
      if (here) {
        delimiter_next = true;
        strip_tabs = t.arg.text == "<<-";
      }
      out.push_back(std::move(t));
      if (line_feed && !pending.empty() && !readBodies(s, i, pending, out)) return std::nullopt;
      continue;
    }
    ShellToken t;
    t.start = i;
    if (!scanWord(s, i, t)) return std::nullopt;
    t.end = i;
    auto args = shellArgs(t.raw(s));
    if (!args) return std::nullopt;
    for (const ShellArg& a : *args) {
      t.arg.text += a.text;
      t.arg.expands = t.arg.expands || a.expands;
      t.arg.glob = t.arg.glob || a.glob;
      t.arg.quoted = t.arg.quoted || a.quoted;
    }
    if (delimiter_next) {
      pending.push_back({t.arg.text, t.arg.quoted, strip_tabs});
      delimiter_next = false;
    }
    out.push_back(std::move(t));
  }
  if (delimiter_next || !pending.empty()) return std::nullopt;
  return out;
}

}  // namespace brevon::audit
