#include "platform/text/quote.h"

#include "platform/text/utf8.h"

namespace brevon::platform {

bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
  if (r >= 0xF0000) return false;                  // private use planes
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  // Space separators other than the ASCII space.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x205F || r == 0x3000) return false;
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    // A genuine U+FFFD in the input also decodes to kRuneError but with size 3, so the size test
    // keeps it out of this branch and it is copied as it stands.
    if (d.size == 1 && d.rune == utf8::kRuneError) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    i += d.size;
    // Each continue below resumes the outer loop, so i must already have moved past the rune here.
    switch (r) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (IsPrint(r)) {
      utf8::AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    } else {
      // Eight digits, high nibble first: U+E0001 gives \U000e0001.
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace brevon::platform
