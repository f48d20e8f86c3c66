#include "platform/fs/glob.h"

#include <algorithm>
#include <vector>

#include "platform/text/utf8.h"

namespace brevon::platform::glob {

const Error& ErrBadPattern() {
  static const Error e("syntax error in pattern");
  return e;
}

namespace {

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Leading stars, then everything up to the next star outside a class.
Chunk ScanChunk(std::string_view p) {
  bool star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  return {star, p.substr(0, i), p.substr(i)};
}

// One class bound, escapes allowed. false: malformed.
bool ClassChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto d = utf8::DecodeRune(chunk);
  if (d.rune == utf8::kRuneError && d.size == 1) return false;
  r = d.rune;
  chunk.remove_prefix(d.size);
  return !chunk.empty();
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Matches `chunk` against the front of `s`; on a match `rest` is what is
// left of `s`. The whole chunk is always parsed, so a malformed chunk is
// reported even when the text stopped matching early.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto d = utf8::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!ClassChar(chunk, lo)) return ChunkResult::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!ClassChar(chunk, hi)) return ChunkResult::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(utf8::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  rest = s;
  return ChunkResult::kMatch;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// `failed` (when given) marks the places (pattern segment, path segment)
// from which the rest is already known not to match: with several "**"
// segments the same place is reached again and again, and the tries would
// grow with the power of their count.
template <class Seg>
bool MatchSegments(const std::vector<Seg>& pat, size_t pi, const std::vector<std::string_view>& path, size_t si,
                   std::vector<bool>* failed) {
  for (; pi < pat.size(); ++pi, ++si) {
    if (pat[pi] == "**") {
      if (pi + 1 == pat.size()) return true;
      for (size_t k = si; k <= path.size(); ++k) {
        const size_t place = (pi + 1) * (path.size() + 1) + k;
        if (failed != nullptr && (*failed)[place]) continue;
        if (MatchSegments(pat, pi + 1, path, k, failed)) return true;
        if (failed != nullptr) (*failed)[place] = true;
      }
      return false;
    }
    if (si >= path.size()) return false;
    auto m = Match(pat[pi], path[si]);
    if (!m || !*m) return false;
  }
  return si == path.size();
}

template <class Seg>
bool MatchAll(const std::vector<Seg>& pat, const std::vector<std::string_view>& path) {
  // One "**" never comes back to a place; only more need the record.
  if (std::count(pat.begin(), pat.end(), "**") < 2) return MatchSegments(pat, 0, path, 0, nullptr);
  std::vector<bool> failed((pat.size() + 1) * (path.size() + 1));
  return MatchSegments(pat, 0, path, 0, &failed);
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest, unless that holds a separator.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view t;
    ChunkResult r = MatchChunk(c.chunk, name, t);
    if (r == ChunkResult::kMatch && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (r == ChunkResult::kBad) return Fail(ErrBadPattern());
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        r = MatchChunk(c.chunk, name.substr(i + 1), t);
        if (r == ChunkResult::kMatch) {
          // The last chunk must use up the name.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (r == ChunkResult::kBad) return Fail(ErrBadPattern());
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      std::string_view ignored;
      if (MatchChunk(rest.chunk, "", ignored) == ChunkResult::kBad) return Fail(ErrBadPattern());
    }
    return false;
  }
  return name.empty();
}

bool MatchPath(std::string_view pattern, std::string_view path) { return MatchAll(Split(pattern), Split(path)); }

PathPattern::PathPattern(std::string_view pattern) {
  for (std::string_view seg : Split(pattern)) segments_.emplace_back(seg);
}

bool PathPattern::Match(std::string_view path) const { return MatchAll(segments_, Split(path)); }

}  // namespace brevon::platform::glob
