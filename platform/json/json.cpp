#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/dom.h"
#include "platform/json/limits.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace brevon::platform::json {

namespace {

// The bytes among the eight at `p` that need more than copying (anything
// but printable ASCII other than '"', '\\', '<', '>' and '&'), as the high
// bit of each such byte; zero when none does. Only the lowest set bit is
// exact: a borrow can mark a byte above a marked one. Long texts are mostly
// runs of plain bytes between escapes, and finding the next escape a word at
// a time rather than testing a byte at a time made escape-dense text (tool
// output full of tabs, line feeds and quotes) the larger part of a reply.
uint64_t Unplain(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // The first byte in memory is the lowest everywhere, as the borrows need.
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  auto zeros = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  auto has = [&](char c) { return zeros(x ^ (kOnes * static_cast<unsigned char>(c))); };
  const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
  return (x & kHighs) | below_space | has('"') | has('\\') | has('<') | has('>') | has('&');
}

#if defined(__SSE2__)
// The same test sixteen bytes at a time, one bit per byte, every bit exact.
// Tool output has an escape every few bytes: a chunk's escapes are written
// one after another from its mask instead of testing the bytes again after
// each, which made escaping the larger part of a long reply.
unsigned UnplainMask(__m128i v) {
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // Signed: bytes from 0x80 up count as below the space too, and are unplain.
  const __m128i below_space = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i marked = _mm_or_si128(_mm_or_si128(_mm_or_si128(below_space, is('"')), _mm_or_si128(is('\\'), is('<'))),
                                      _mm_or_si128(is('>'), is('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(marked));
}
#endif

// How each ASCII byte is written, at most six bytes: by table rather than
// by branches, since escapes in tool output fall too irregularly for the
// branches to be foreseen.
struct AsciiOut {
  char text[6];
  unsigned char size;
};

constexpr std::array<AsciiOut, 128> kAsciiOut = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<AsciiOut, 128> t{};
  for (int c = 0; c < 128; ++c) {
    AsciiOut& e = t[c];
    auto set = [&](std::string_view text) {
      for (size_t k = 0; k < text.size(); ++k) e.text[k] = text[k];
      e.size = static_cast<unsigned char>(text.size());
    };
    switch (c) {
      case '"': set("\\\""); break;
      case '\\': set("\\\\"); break;
      case '\b': set("\\b"); break;
      case '\f': set("\\f"); break;
      case '\n': set("\\n"); break;
      case '\r': set("\\r"); break;
      case '\t': set("\\t"); break;
      default:
        if (c >= 0x20 && c != '<' && c != '>' && c != '&') {
          e.text[0] = static_cast<char>(c);
          e.size = 1;
        } else {  // other control characters, '<', '>' and '&'
          const char hex[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          set(std::string_view(hex, 6));
        }
    }
  }
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // A long text (a whole prompt) is given room for itself and the rest of
  // its record at once: doubling past it would hold nearly three copies at
  // the moment of the copy. Shorter texts keep the usual doubling.
  constexpr size_t kRecordSlack = 4096;
  if (s.size() > kRecordSlack && out.capacity() - out.size() < s.size() + 2) {
    out.reserve(std::max(out.capacity() * 2, out.size() + s.size() + kRecordSlack));
  }
  if (s.empty()) {
    out.append("\"\"");
    return;
  }
  // Written straight into the string's room a step of input at a time: no
  // byte takes more than six to write, and a step is short enough that the
  // room given to a long text above is not outgrown by reserving for one.
  // The quotes go in with the first and the last step: most texts are short,
  // and are written in one step with no other call.
  constexpr size_t kStep = 512;
  for (size_t i = 0; i < s.size();) {
    const size_t end = std::min(s.size(), i + kStep);
    const size_t base = out.size();
    // Sixteen bytes more than the most the step can take, quotes included: a
    // chunk's plain runs are copied sixteen bytes at a time, and the bytes
    // past a run are overwritten by what follows it.
    out.resize_and_overwrite(base + 6 * (end - i) + 18, [&](char* buf, size_t) {
      char* o = buf + base;
      if (i == 0) *o++ = '"';
      auto put = [&](std::string_view text) {
        std::memcpy(o, text.data(), text.size());
        o += text.size();
      };
      // The character starting at byte i, which is not ASCII.
      auto put_character = [&] {
        utf8::Decoded d = utf8::DecodeRune(s, i);
        if (!(d.rune == utf8::kRuneError && d.size == 1) && d.rune != 0x2028 && d.rune != 0x2029) {
          put(s.substr(i, d.size));  // a well-formed character is written as it is
        } else {
          put(d.rune == 0x2028 ? "\\u2028" : d.rune == 0x2029 ? "\\u2029" : "\\ufffd");
        }
        i += d.size;
      };
      while (i < end) {
#if defined(__SSE2__)
        // A run copied from anywhere in the chunk reads up to 31 bytes past
        // its start, all of them within the text.
        if (i + 16 <= end && i + 32 <= s.size()) {
          const char* p = s.data() + i;
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          unsigned mask = UnplainMask(v);
          if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            o += 16;
            i += 16;
            continue;
          }
          // A character of several bytes is read whole: the chunk is written
          // up to the first, and that character after it.
          const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
          const unsigned ascii = high == 0 ? 16 : static_cast<unsigned>(std::countr_zero(high));
          mask &= (1u << ascii) - 1;
          unsigned from = 0;
          while (mask != 0) {
            const unsigned at = static_cast<unsigned>(std::countr_zero(mask));
            std::memcpy(o, p + from, 16);
            o += at - from;
            const AsciiOut& e = kAsciiOut[static_cast<unsigned char>(p[at])];
            std::memcpy(o, e.text, sizeof e.text);
            o += e.size;
            from = at + 1;
            mask &= mask - 1;
          }
          std::memcpy(o, p + from, 16);
          o += ascii - from;
          i += ascii;
          if (ascii < 16) put_character();
          continue;
        }
#endif
        // A word is copied whole and the output moved past its plain
        // bytes only: the room holds six bytes per input byte left.
        if (i + 8 <= end) {
          const uint64_t unplain = Unplain(s.data() + i);
          std::memcpy(o, s.data() + i, 8);
          if (unplain == 0) {
            o += 8;
            i += 8;
            continue;
          }
          const size_t plain = static_cast<size_t>(std::countr_zero(unplain)) / 8;
          o += plain;
          i += plain;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
          const AsciiOut& e = kAsciiOut[c];
          std::memcpy(o, e.text, sizeof e.text);
          o += e.size;
          ++i;
          continue;
        }
        put_character();
      }
      if (i == s.size()) *o++ = '"';
      return static_cast<size_t>(o - buf);
    });
  }
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

namespace {

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // The shortest form has no leading zero in the exponent: e-7, not e-07.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out.append(s);
  } else {
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
}

template <class J>
void AppendScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean: out.append(v.template get<bool>() ? "true" : "false"); break;
    case nlohmann::detail::value_t::number_integer: out.append(std::to_string(v.template get<int64_t>())); break;
    case nlohmann::detail::value_t::number_unsigned: out.append(std::to_string(v.template get<uint64_t>())); break;
    case nlohmann::detail::value_t::number_float: AppendFloat(out, v.template get<double>()); break;
    case nlohmann::detail::value_t::string: AppendString(out, v.template get_ref<const std::string&>()); break;
    default:  // null, discarded, binary
      out.append("null");
  }
}

// Walks the value with a stack of its own: a value built in code rather than
// parsed is not held to the nesting bound, and must not cost a stack frame
// per level either.
template <class J>
void AppendValue(std::string& out, const J& root, std::string_view indent) {
  struct Open {
    typename J::const_iterator next, end;
    bool object;
    bool first = true;
  };
  std::vector<Open> open;
  auto newline = [&](size_t depth) {
    if (indent.empty()) return;
    out.push_back('\n');
    for (size_t i = 0; i < depth; ++i) out.append(indent);
  };
  const J* v = &root;
  for (;;) {
    if (v->is_array() || v->is_object()) {
      const bool object = v->is_object();
      if (v->empty()) {
        out.append(object ? "{}" : "[]");
      } else {
        out.push_back(object ? '{' : '[');
        open.push_back(Open{v->cbegin(), v->cend(), object});
      }
    } else {
      AppendScalar(out, *v);
    }
    // The next value to write, closing every container that is done.
    v = nullptr;
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next == top.end) {
        const bool object = top.object;
        open.pop_back();
        newline(open.size());
        out.push_back(object ? '}' : ']');
        continue;
      }
      if (!top.first) out.push_back(',');
      top.first = false;
      newline(open.size());
      if (top.object) {
        AppendString(out, top.next.key());
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
      }
      v = &*top.next;
      ++top.next;
      break;
    }
    if (v == nullptr) return;
  }
}

const std::string& TooDeepText() {
  static const std::string text = fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth);
  return text;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the escape "\uXXXX" at s[i], or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    const char c = s[k];
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

bool MayHoldSurrogateEscape(std::string_view s) {
  for (size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 2)) {
    if (i + 2 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

// The text with every escape of a lone surrogate written as "\ufffd", as
// Parse reads it; nothing when there is none.
std::optional<std::string> WithoutLoneSurrogates(std::string_view s) {
  if (!MayHoldSurrogateEscape(s)) return std::nullopt;
  std::string out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = EscapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a well-formed pair
        continue;
      }
    }
    out.append(s.substr(copied, i - copied));
    out.append("\\ufffd");
    i += 5;
    copied = i + 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

// Outside text read leniently: invalid bytes and lone surrogate
// escapes become U+FFFD instead of failing the whole document.
std::optional<std::string> Repaired(std::string_view text) {
  std::optional<std::string> fixed;
  if (!utf8::Valid(text)) fixed = utf8::ReplaceInvalid(text);
  if (auto again = WithoutLoneSurrogates(fixed ? std::string_view(*fixed) : text)) fixed = std::move(again);
  return fixed;
}

template <class J>
Result<J> ParseImpl(std::string_view original, bool first_only) {
  const std::optional<std::string> repaired = Repaired(original);
  const std::string_view text = repaired ? std::string_view(*repaired) : original;
  {
    J result;
    detail::BoundedDom<J> dom(result);
    if (detail::ReadQuickly(text, first_only, dom) == detail::QuickRead::kDone) {
      if (dom.too_deep()) return Fail(TooDeepText());
      return result;
    }
  }
  try {
    J result;
    detail::BoundedDom<J> sax(result);
    // strict=false stops after the first value and ignores the rest.
    J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, !first_only);
    if (sax.too_deep()) return Fail(TooDeepText());
    return result;
  } catch (const nlohmann::json::parse_error& e) {
    if (utf8::TrimSpace(text).empty() || e.byte >= text.size() + 1) {
      return Fail("unexpected end of JSON input");
    }
    size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    if (pos >= text.size()) return Fail("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::string ch;
    if (c == '\'')
      ch = "'\\''";
    else if (c >= 0x20 && c < 0x7f)
      ch = std::string("'") + static_cast<char>(c) + "'";
    else
      ch = "'\\x" + fmt::format("{:02x}", c) + "'";
    return Fail("invalid character " + ch + " at offset " + std::to_string(pos));
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

std::string Encode(const Value& v) {
  std::string out;
  AppendValue(out, v, "");
  return out;
}
std::string Encode(const Ordered& v) {
  std::string out;
  AppendValue(out, v, "");
  return out;
}
std::string EncodeIndent(const Value& v, std::string_view indent) {
  std::string out;
  AppendValue(out, v, indent);
  return out;
}
std::string EncodeIndent(const Ordered& v, std::string_view indent) {
  std::string out;
  AppendValue(out, v, indent);
  return out;
}

Result<Value> Parse(std::string_view text) { return ParseImpl<Value>(text, false); }
Result<Ordered> ParseOrdered(std::string_view text) { return ParseImpl<Ordered>(text, false); }
Result<Value> ParseFirst(std::string_view text) { return ParseImpl<Value>(text, true); }

bool NestedTooDeep(const Error& e) { return e.message() == TooDeepText(); }

bool Valid(std::string_view text) {
  const std::optional<std::string> repaired = Repaired(text);
  const std::string_view t = repaired ? std::string_view(*repaired) : text;
  return Value::accept(t.begin(), t.end());
}

namespace {
template <class J>
const J* FindIn(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (utf8::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}
}  // namespace

const Value* Find(const Value& obj, std::string_view key) { return FindIn(obj, key); }
const Ordered* Find(const Ordered& obj, std::string_view key) { return FindIn(obj, key); }

namespace {
template <class J>
std::string KindOf(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::boolean: return "bool";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float: return "number";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    default: return "null";
  }
}
}  // namespace

std::string KindName(const Value& v) { return KindOf(v); }
std::string KindName(const Ordered& v) { return KindOf(v); }

}  // namespace brevon::platform::json
