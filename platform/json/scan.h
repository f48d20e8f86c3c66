// The two inner loops every fast JSON reader of the program shares: finding
// where a string literal's plain text ends, and decoding one escape.
//
// Keys and text make up most of what the readers see, and a byte at a time
// they cost most of the reading, so the plain run is found 16 bytes at a
// time where the processor has SSE2. The byte-at-a-time path is the same
// rule and runs everywhere else; ForceScalar makes it the only path, so
// tests can hold both to the same answers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text/utf8.h"

namespace brevon::platform::json::scan {

namespace detail {
// Read once at start from BREVON_JSON_SCALAR ("1" forces the scalar path).
// A plain flag: it is only changed by tests before they read, and checking
// it must cost nothing next to a 16-byte step.
extern bool scalar_only;

template <bool kStopAtNonAscii>
inline constexpr std::array<bool, 256> kRunEnd = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  if (kStopAtNonAscii) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  }
  t['"'] = t['\\'] = true;
  return t;
}();
}  // namespace detail

// Makes every reader use the byte-at-a-time path (true) or the fastest one
// the build has (false).
// Not safe while another thread reads JSON.
inline void ForceScalar(bool on) { detail::scalar_only = on; }
inline bool ScalarForced() { return detail::scalar_only; }

// The first byte from `p` on that ends a plain run of a string literal, or
// `end`: a quote, a backslash or a control character and, when
// kStopAtNonAscii, any byte from 0x80 up (for readers that check UTF-8
// themselves).
template <bool kStopAtNonAscii>
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  if (!ScalarForced()) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i low;
      if constexpr (kStopAtNonAscii) {
        // Compared as signed, the bytes from 0x80 up are below the space
        // along with the control characters.
        low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
      } else {
        // A control character is one that the unsigned minimum with 0x1F
        // leaves as it is.
        low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
      }
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), low);
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
  }
#endif
  while (p < end && !detail::kRunEnd<kStopAtNonAscii>[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The four hex digits at `p` (which must have four bytes), or -1.
inline int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char h = p[i];
    v <<= 4;
    if (h >= '0' && h <= '9') {
      v |= h - '0';
    } else if (h >= 'a' && h <= 'f') {
      v |= h - 'a' + 10;
    } else if (h >= 'A' && h <= 'F') {
      v |= h - 'A' + 10;
    } else {
      return -1;
    }
  }
  return v;
}

// What a reader does with a \u escape of a UTF-16 surrogate.
enum class Surrogates {
  kPairs,   // a high half followed by an escaped low half is one character; a lone half is refused
  kRefuse,  // every half is refused (the reader leaves such text to a slower one)
};

// Decodes the escape whose letter is at `q` (just past the backslash),
// appending what it stands for to `*out` when given, and moves `q` past
// it. False for an unknown letter, bad hex digits, text ending early or a
// surrogate the policy refuses.
inline bool DecodeEscape(const char*& q, const char* end, std::string* out, Surrogates surrogates) {
  if (q == end) return false;
  char plain = 0;
  switch (*q++) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return false;
  }
  if (plain != 0) {
    if (out != nullptr) out->push_back(plain);
    return true;
  }
  if (end - q < 4) return false;
  int32_t cp = Hex4(q);
  if (cp < 0) return false;
  q += 4;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    if (surrogates == Surrogates::kRefuse || cp > 0xDBFF) return false;
    if (end - q < 6 || q[0] != '\\' || q[1] != 'u') return false;
    const int32_t low = Hex4(q + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    q += 6;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) utf8::AppendRune(*out, static_cast<char32_t>(cp));
  return true;
}

}  // namespace brevon::platform::json::scan
