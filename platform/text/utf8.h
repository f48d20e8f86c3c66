// UTF-8 helpers: invalid bytes decode as U+FFFD of width 1,
// cuts never split a character, white space is Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::platform::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t size;  // bytes consumed: 0 only at the end of the text
};

// The rune starting at `pos`; an invalid or truncated sequence gives
// {U+FFFD, 1}, so a walk over invalid text always advances.
Decoded DecodeRune(std::string_view s, size_t pos = 0);
// The last rune of `s`.
Decoded DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

bool Valid(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string ReplaceInvalid(std::string_view s);
size_t RuneCount(std::string_view s);

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
// The largest cut at or below `n` that does not fall on a continuation byte.
size_t RuneSafePrefix(std::string_view s, size_t n);
// The smallest start at or above `start` that does not fall on a
// continuation byte.
size_t RuneSafeSuffix(std::string_view s, size_t start);
// At most `max_runes` whole runes from the front.
std::string_view TruncateRunes(std::string_view s, size_t max_runes);

// Unicode white space: the ASCII spaces, U+0085, U+00A0 and the Unicode space separators.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Fields(std::string_view s);

// ASCII-only case mapping; other bytes are kept.
std::string ToLowerASCII(std::string_view s);
// Unicode simple case folding for ASCII and Latin-1; other runes compare exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace brevon::platform::utf8
