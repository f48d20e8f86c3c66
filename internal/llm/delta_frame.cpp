#include "internal/llm/delta_frame.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/utf8.h"

namespace brevon::llm::detail {

namespace {

// How a key compares with a field name under Go's lookup rules.
enum class KeyMatch { kOther, kExact, kFolded };

KeyMatch Compare(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return KeyMatch::kOther;
  if (key == name) return KeyMatch::kExact;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto a = static_cast<unsigned char>(key[i]);
    const auto b = static_cast<unsigned char>(name[i]);
    const unsigned char la = (a >= 'A' && a <= 'Z') ? a + 32 : a;
    if (la != b) return KeyMatch::kOther;
  }
  return KeyMatch::kFolded;
}

// Reads one JSON text. Every method returns false when the text is not of
// the shape it handles or not plainly valid; the caller then gives up.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  bool Take(char c) {
    Space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // The next value's first character, or 0 at the end.
  char Peek() {
    Space();
    return p_ < end_ ? *p_ : '\0';
  }
  bool Null() { return Literal("null"); }

  // An object's key, which must be plain ASCII without escapes: anything
  // else could fold onto a known field name.
  bool Key(std::string_view& key) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        key = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return Take(':');
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  // A string value, decoded into `out` (replacing what it held).
  bool String(std::string& out) {
    out.clear();
    if (!Take('"')) return false;
    while (p_ < end_) {
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = Utf8Sequence();
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      if (!Escape(out)) return false;
    }
    return false;
  }

  // A whole number that fits int64.
  bool Int(int64_t& out) {
    Space();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && (negative || (p_ + 1 < end_ && *(p_ + 1) >= '0' && *(p_ + 1) <= '9'))) return false;
    uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const auto d = static_cast<uint64_t>(*p_ - '0');
      if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  }

  // Passes over any value this reader can vouch for.
  bool Skip(int depth = 0) {
    if (depth > 32) return false;
    switch (Peek()) {
      case '"': {
        std::string ignored;
        return String(ignored);
      }
      case '{': {
        ++p_;
        if (Take('}')) return true;
        do {
          std::string ignored;
          if (!String(ignored) || !Take(':') || !Skip(depth + 1)) return false;
        } while (Take(','));
        return Take('}');
      }
      case '[': {
        ++p_;
        if (Take(']')) return true;
        do {
          if (!Skip(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

 private:
  bool Literal(std::string_view word) {
    Space();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A number without an exponent (so that no range question arises).
  bool Number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    return !(p_ < end_ && (*p_ == 'e' || *p_ == 'E'));
  }

  // The length of the well-formed UTF-8 sequence at p_, or 0.
  size_t Utf8Sequence() const {
    const auto d = platform::utf8::DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    return d.size <= 1 ? 0 : d.size;
  }

  bool Hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // The escape at p_ (a backslash); surrogates must come as a proper pair.
  bool Escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    platform::utf8::AppendRune(out, cp);
    return true;
  }

  const char* p_;
  const char* end_;
};

// Reads the members of an object, handing each key to `field`, which reads
// the value or returns false. A known field seen twice, or spelled in
// another case, ends the reading: Go's lookup would need the whole object.
template <size_t N, class Field>
bool Members(Scanner& s, const std::string_view (&names)[N], Field&& field) {
  if (!s.Take('{')) return false;
  if (s.Take('}')) return true;
  bool seen[N] = {};
  do {
    std::string_view key;
    if (!s.Key(key)) return false;
    size_t which = N;
    for (size_t i = 0; i < N; ++i) {
      const KeyMatch m = Compare(key, names[i]);
      if (m == KeyMatch::kFolded) return false;
      if (m == KeyMatch::kExact) {
        which = i;
        break;
      }
    }
    if (which == N) {
      if (!s.Skip()) return false;
      continue;
    }
    if (seen[which]) return false;
    seen[which] = true;
    if (!field(which)) return false;
  } while (s.Take(','));
  return s.Take('}');
}

// A string field; null leaves it as it is.
bool StringField(Scanner& s, std::string& out) {
  if (s.Peek() == 'n') return s.Null();
  return s.String(out);
}

bool Calls(Scanner& s, std::vector<ToolCallIn>& out) {
  if (s.Peek() == 'n') return s.Null();
  if (!s.Take('[')) return false;
  if (s.Take(']')) return true;
  static constexpr std::string_view kCall[] = {"index", "id", "function"};
  static constexpr std::string_view kFunction[] = {"name", "arguments"};
  do {
    ToolCallIn& call = out.emplace_back();
    const bool ok = Members(s, kCall, [&](size_t field) {
      switch (field) {
        case 0:
          if (s.Peek() == 'n') return s.Null();
          return s.Int(call.index);
        case 1: return StringField(s, call.id);
        default:
          if (s.Peek() == 'n') return s.Null();
          return Members(s, kFunction, [&](size_t f) { return StringField(s, f == 0 ? call.name : call.arguments); });
      }
    });
    if (!ok) return false;
  } while (s.Take(','));
  return s.Take(']');
}

// A choice as a fresh one, its strings' capacity kept.
void Clear(ChoiceIn& c) {
  c.message = nullptr;
  c.content = nullptr;
  c.tool_calls.clear();
  c.finish_reason.clear();
  c.delta_content.clear();
  c.delta_reasoning.clear();
  c.delta_reasoning_content.clear();
  c.delta_tool_calls.clear();
}

bool Choice(Scanner& s, ChoiceIn& out) {
  static constexpr std::string_view kChoice[] = {"delta", "finish_reason", "message"};
  static constexpr std::string_view kDelta[] = {"content", "reasoning", "reasoning_content", "tool_calls"};
  return Members(s, kChoice, [&](size_t field) {
    switch (field) {
      case 0:
        if (s.Peek() == 'n') return s.Null();
        return Members(s, kDelta, [&](size_t f) {
          switch (f) {
            case 0: return StringField(s, out.delta_content);
            case 1: return StringField(s, out.delta_reasoning);
            case 2: return StringField(s, out.delta_reasoning_content);
            default: return Calls(s, out.delta_tool_calls);
          }
        });
      case 1: return StringField(s, out.finish_reason);
      default: return false;  // a whole answer
    }
  });
}

}  // namespace

bool ReadDeltaFrame(std::string_view payload, ChatIn& out) {
  Scanner s(payload);
  static constexpr std::string_view kTop[] = {"choices", "error", "usage"};
  out.error = nullptr;
  out.usage = nullptr;
  // The choices of the previous frame are emptied and filled again, so
  // that their strings keep their capacity from frame to frame.
  size_t used = 0;
  const bool ok = Members(s, kTop, [&](size_t field) {
    if (field != 0) return false;  // errors and usage take the general way
    if (s.Peek() == 'n') return s.Null();
    if (!s.Take('[')) return false;
    if (s.Take(']')) return true;
    do {
      ChoiceIn* choice = nullptr;
      if (used < out.choices.size()) {
        choice = &out.choices[used];
        Clear(*choice);
      } else {
        choice = &out.choices.emplace_back();
      }
      ++used;
      if (!Choice(s, *choice)) return false;
    } while (s.Take(','));
    return s.Take(']');
  });
  if (!ok || !s.AtEnd()) return false;
  out.choices.resize(used);
  return true;
}

}  // namespace brevon::llm::detail
