/*
 * Decodes, checks, cuts and splits UTF-8 text. DecodeRune is the base: it reports a malformed byte
 * as kRuneError with size 1 and the end of the text with size 0, so loops can advance by the size
 * they get. Scans for validity and white space handle ASCII first and decode only the rest.
 * TruncateRunes, TrimSpace and Fields return views into the caller's text, which must outlive
 * them.
 */
#include "platform/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace brevon::platform::utf8 {

Decoded DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && IsContinuation(p[i]); };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms and fall through to the error at the
  // end. For C3 A9 the result is (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // A broken sequence uses up one byte only, so the bytes after it are looked at afresh: E2 82
    // alone yields two errors.
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    // A smaller second byte would encode a value under 0x800, which fits in two bytes.
    if (c0 == 0xE0 && p[1] < 0xA0) return {kRuneError, 1};
    if (c0 == 0xED && p[1] > 0x9F) return {kRuneError, 1};  // surrogates
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    // The same rule for four bytes: below 0x90 the value would fit in three. The next line stops
    // values above 0x10FFFF.
    if (c0 == 0xF0 && p[1] < 0x90) return {kRuneError, 1};
    if (c0 == 0xF4 && p[1] > 0x8F) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t start = s.size() - 1;
  // A character has at most four bytes, so stepping back three from the last one is enough.
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Decoded d = DecodeRune(s, start);
  // The decoded character must end exactly at the end of the text. In "a" followed by a stray 0x80
  // the step back lands on a, which ends one byte early, so the stray byte is reported by itself.
  if (start + d.size != s.size()) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Values UTF-8 can't carry are written as U+FFFD, so the output stays well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, the usual text, a word at a time: grep checks every
    // buffer it searches.
    while (i + 32 <= s.size()) {
      uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // The mask picks the top bit of each byte, which is zero in ASCII. When one is set, the code
      // below moves on by a single character and the block test is tried again from there.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      // Each bad byte gets its own three-byte U+FFFD, so the result can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

// A cut is inside a character when the byte right after it is a continuation byte. The early
// return guarantees that s[n] exists.
size_t RuneSafePrefix(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && IsContinuation(static_cast<unsigned char>(s[n]))) --n;
  return n;
}

size_t RuneSafeSuffix(std::string_view s, size_t start) {
  while (start < s.size() && IsContinuation(static_cast<unsigned char>(s[start]))) ++start;
  return start;
}

// A malformed byte counts as one rune, as in RuneCount.
std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < max_runes; ++n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
// The ASCII white space of IsSpace; callers of TrimSpace and Fields pass
// mostly ASCII text, which then never needs decoding.
bool IsSpaceASCII(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    if (static_cast<unsigned char>(s[start]) < 0x80) {
      if (!IsSpaceASCII(static_cast<unsigned char>(s[start]))) break;
      ++start;
      continue;
    }
    Decoded d = DecodeRune(s, start);
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
      if (!IsSpaceASCII(static_cast<unsigned char>(s[end - 1]))) break;
      --end;
      continue;
    }
    // Taking the text from its beginning lets the decoder step back over a whole character. The
    // first loop stopped at a non-space, so this one can't run past start.
    Decoded d = DecodeLastRune(s.substr(0, end));
    if (!IsSpace(d.rune)) break;
    end -= d.size;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(8);
  // npos means that no word is open; otherwise start is where the current word began.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    bool space;
    size_t size = 1;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      space = IsSpaceASCII(static_cast<unsigned char>(s[i]));
    } else {
      Decoded d = DecodeRune(s, i);
      space = IsSpace(d.rune) && !(d.rune == kRuneError && d.size == 1);
      size = d.size;
    }
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  // A word that reaches the end has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie above Z and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
char32_t FoldSimple(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  // The Latin-1 capitals sit 32 below their small letters, so 0xC9 folds to 0xE9. 0xD7 is the
  // multiplication sign and has no case.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r == 0x212A) return 'k';  // Kelvin sign folds to k (Unicode simple folding)
  if (r == 0x17F) return 's';   // long s folds to s
  return r;
}
}  // namespace

// The two positions move separately because equal letters may differ in length: the Kelvin sign
// takes three bytes and matches a one-byte k. Both texts must be used up, so a mere prefix is not
// a match.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded da = DecodeRune(a, i), db = DecodeRune(b, j);
    if (FoldSimple(da.rune) != FoldSimple(db.rune)) return false;
    i += da.size;
    j += db.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace brevon::platform::utf8
