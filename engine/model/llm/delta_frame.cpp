#include "engine/model/llm/delta_frame.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/json/scan.h"
#include "platform/text/utf8.h"

namespace brevon::llm::detail {

namespace {

// Whether a key that is not `name` matches it under json::Find's rules,
// which fold case. The names are lower case.
bool FoldsOnto(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto a = static_cast<unsigned char>(key[i]);
    const unsigned char la = (a >= 'A' && a <= 'Z') ? a + 32 : a;
    if (la != static_cast<unsigned char>(name[i])) return false;
  }
  return true;
}

// A field name as keys are matched against it: followed by the quote that
// closes the key, and packed into words, so that a key spelled as it is
// compares in a few loads instead of a call.
struct Name {
  static_assert(std::endian::native == std::endian::little);
  static constexpr size_t kMaxWords = 3;  // names of up to 23 bytes

  std::string_view text;
  std::array<uint64_t, kMaxWords> bytes{};
  std::array<uint64_t, kMaxWords> mask{};

  // Implicit, so that a table of names reads as a list of literals.
  template <size_t M>
  constexpr Name(const char (&t)[M]) : Name(std::string_view(t, M - 1)) {}  // NOLINT(google-explicit-constructor)
  constexpr explicit Name(std::string_view t) : text(t) {
    for (size_t i = 0; i <= t.size(); ++i) {
      const auto byte = static_cast<unsigned char>(i < t.size() ? t[i] : '"');
      bytes[i / 8] |= uint64_t{byte} << (8 * (i % 8));
      mask[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
    }
  }
};

uint64_t Word(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The length of the well-formed UTF-8 sequence at `p`, or 0.
size_t Utf8Sequence(const char* p, const char* end) {
  const auto d = platform::utf8::DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
  return d.size <= 1 ? 0 : d.size;
}

// The first byte from `p` on that ends a plain run, or `end`.
const char* SkipPlain(const char* p, const char* end) { return platform::json::scan::SkipPlain<true>(p, end); }

// Whether `text` as the body of a string holds no escape and nothing the
// reader refuses, so that it reads as itself.
bool PlainText(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    p = SkipPlain(p, end);
    if (p == end) return true;
    if (static_cast<unsigned char>(*p) < 0x80) return false;  // a quote, an escape or a control character
    const size_t n = Utf8Sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
}

// Reads one JSON text. Every method returns false when the text is not of
// the shape it handles or not plainly valid; the caller then gives up.
//
// ReadDeltaFrame inlines the whole reading, so that the position stays in
// a register: once the scanner's address reached a call, every step would
// go through memory and wait for the one before. The steps that cannot be
// inlined (the recursion over nested values) run on a copy for that reason,
// and so do the escapes, which are rare.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : start_(text.data()), p_(start_), end_(start_ + text.size()) {}

  void Space() {
    const char* p = p_;
    while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    p_ = p;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  // Frames seldom hold any space between tokens: Take and Peek look at the
  // next byte before they look for space.
  bool Take(char c) {
    if (!(p_ < end_ && *p_ == c)) {
      Space();
      if (!(p_ < end_ && *p_ == c)) return false;
    }
    ++p_;
    return true;
  }
  // The next value's first character, or 0 at the end.
  char Peek() {
    if (p_<end_&& static_cast<unsigned char>(*p_)> ' ') return *p_;
    Space();
    return p_ < end_ ? *p_ : '\0';
  }
  bool Null() { return Literal("null"); }

  // Past a key (its opening quote already taken) that is exactly `name`
  // and its closing quote; false leaves the position as it was.
  bool KeyIs(const Name& name) {
    const size_t n = name.text.size();
    const auto left = static_cast<size_t>(end_ - p_);
    if (left >= 8 * Name::kMaxWords) {  // every word, the unused ones masked out
      const uint64_t differ = ((Word(p_) ^ name.bytes[0]) & name.mask[0]) |
                              ((Word(p_ + 8) ^ name.bytes[1]) & name.mask[1]) |
                              ((Word(p_ + 16) ^ name.bytes[2]) & name.mask[2]);
      if (differ != 0) return false;
    } else if (left <= n || std::memcmp(p_, name.text.data(), n) != 0 || p_[n] != '"') {
      return false;
    }
    p_ += n + 1;
    return true;
  }

  // The rest of a key (its opening quote already taken), which must be
  // plain ASCII without escapes: anything else could fold onto a known
  // field name.
  bool KeyRest(std::string_view& key) {
    const char* start = p_;
    const char* p = SkipPlain(start, end_);
    if (p == end_ || *p != '"') return false;
    key = std::string_view(start, static_cast<size_t>(p - start));
    p_ = p + 1;
    return true;
  }

  // A string value, decoded into `*out` (replacing what it held); without
  // `out` it is only checked. Text without escapes, the usual case, goes in
  // with one copy.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    if (out != nullptr) out->clear();
    const char* p = p_;
    const char* run = p;
    string_begin_ = p;
    string_escaped_ = false;
    for (;;) {
      p = SkipPlain(p, end_);
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        const size_t n = Utf8Sequence(p, end_);
        if (n == 0) return false;
        p += n;
        continue;
      }
      if (c < 0x20) return false;
      if (out != nullptr) out->append(run, static_cast<size_t>(p - run));
      if (c == '"') {
        string_end_ = p;
        p_ = p + 1;
        return true;
      }
      p_ = p;
      string_escaped_ = true;
      if (!OnCopy([out](Scanner& c) { return c.Escape(out); })) return false;
      p = run = p_;
    }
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

  // Where the body of the last string read lay (between its quotes) in the
  // text, when it held no escape.
  bool LastPlainString(size_t& begin, size_t& end) const {
    if (string_escaped_) return false;
    begin = static_cast<size_t>(string_begin_ - start_);
    end = static_cast<size_t>(string_end_ - start_);
    return true;
  }

  // Passes over any value this reader can vouch for.
  bool Skip() {
    switch (Peek()) {
      case '"': return String(nullptr);
      case '{':
      case '[': return OnCopy([](Scanner& c) { return c.SkipNested(0); });
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

 private:
  template <class Step>
  bool OnCopy(Step&& step) {
    Scanner copy(*this);
    const bool ok = step(copy);
    p_ = copy.p_;
    return ok;
  }

  bool SkipNested(int depth) {
    if (depth > 32) return false;
    switch (Peek()) {
      case '"': return String(nullptr);
      case '{': {
        ++p_;
        if (Take('}')) return true;
        do {
          if (!String(nullptr) || !Take(':') || !SkipNested(depth + 1)) return false;
        } while (Take(','));
        return Take('}');
      }
      case '[': {
        ++p_;
        if (Take(']')) return true;
        do {
          if (!SkipNested(depth + 1)) return false;
        } while (Take(','));
        return Take(']');
      }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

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

  // The escape at p_ (a backslash), appended to `*out` when given;
  // surrogates must come as a proper pair.
  bool Escape(std::string* out) {
    ++p_;
    return platform::json::scan::DecodeEscape(p_, end_, out, platform::json::scan::Surrogates::kPairs);
  }

  const char* start_;
  const char* p_;
  const char* end_;
  const char* string_begin_ = nullptr;
  const char* string_end_ = nullptr;
  bool string_escaped_ = false;
};

// Reads the members of an object, handing each key to `field`, which reads
// the value or returns false. A known field seen twice, or spelled in
// another case, ends the reading: json::Find's rule would need the whole object.
template <size_t N, class Field>
bool Members(Scanner& s, const Name (&names)[N], Field&& field) {
  if (!s.Take('{')) return false;
  if (s.Take('}')) return true;
  bool seen[N] = {};
  do {
    if (!s.Take('"')) return false;
    // A known key spelled as it is, the usual case, is matched where it
    // lies, without first looking for its end.
    size_t which = N;
    for (size_t i = 0; i < N && which == N; ++i) {
      if (s.KeyIs(names[i])) which = i;
    }
    if (which == N) {
      std::string_view key;
      if (!s.KeyRest(key)) return false;
      for (const Name& name : names) {
        if (FoldsOnto(key, name.text)) return false;
      }
    }
    if (!s.Take(':')) return false;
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
  return s.String(&out);
}

bool Calls(Scanner& s, std::vector<ToolCallIn>& out) {
  if (s.Peek() == 'n') return s.Null();
  if (!s.Take('[')) return false;
  if (s.Take(']')) return true;
  static constexpr Name kCall[] = {"index", "id", "function"};
  static constexpr Name kFunction[] = {"name", "arguments"};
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

// Where a choice's text lay in the frame: a text field of its delta whose
// string held no escape.
struct TextSpan {
  std::string ChoiceIn::*field = nullptr;
  size_t begin = 0;
  size_t end = 0;
};

// A choice; `span`, when given, learns where its text lay.
bool Choice(Scanner& s, ChoiceIn& out, TextSpan* span) {
  static constexpr Name kChoice[] = {"delta", "finish_reason", "message"};
  static constexpr Name kDelta[] = {"content", "reasoning", "reasoning_content", "tool_calls"};
  static constexpr std::string ChoiceIn::*kText[] = {&ChoiceIn::delta_content, &ChoiceIn::delta_reasoning,
                                                     &ChoiceIn::delta_reasoning_content};
  return Members(s, kChoice, [&](size_t field) {
    switch (field) {
      case 0:
        if (s.Peek() == 'n') return s.Null();
        return Members(s, kDelta, [&](size_t f) {
          if (f == 3) return Calls(s, out.delta_tool_calls);
          if (s.Peek() == 'n') return s.Null();
          if (!s.String(&(out.*kText[f]))) return false;
          if (span != nullptr && s.LastPlainString(span->begin, span->end)) span->field = kText[f];
          return true;
        });
      case 1: return StringField(s, out.finish_reason);
      default: return false;  // a whole answer
    }
  });
}

// Flattened: see Scanner. `span`, when given, learns where the text of a
// frame with one choice lay.
[[gnu::flatten]] bool ReadFrame(std::string_view payload, ChatIn& out, TextSpan* span) {
  Scanner s(payload);
  static constexpr Name kTop[] = {"choices", "error", "usage"};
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
      if (!Choice(s, *choice, used == 1 ? span : nullptr)) return false;
    } while (s.Take(','));
    return s.Take(']');
  });
  if (!ok || !s.AtEnd()) return false;
  out.choices.resize(used);
  return true;
}

}  // namespace

bool ReadDeltaFrame(std::string_view payload, ChatIn& out) { return ReadFrame(payload, out, nullptr); }

bool DeltaFrameReader::Read(std::string_view payload) {
  if (text_ != nullptr) {
    const size_t after = shape_.size() - text_end_;
    const std::string_view shape(shape_);
    if (payload.size() >= text_begin_ + after && payload.substr(0, text_begin_) == shape.substr(0, text_begin_) &&
        payload.substr(payload.size() - after) == shape.substr(text_end_)) {
      const std::string_view text = payload.substr(text_begin_, payload.size() - text_begin_ - after);
      if (PlainText(text)) {
        frame_.error = nullptr;
        frame_.usage = nullptr;
        frame_.choices.resize(1);
        // What a choice without tool calls holds, without copying the
        // vectors whole or the strings that are empty, as most are.
        ChoiceIn& c = frame_.choices[0];
        Clear(c);
        for (std::string ChoiceIn::*field : {&ChoiceIn::finish_reason, &ChoiceIn::delta_content,
                                             &ChoiceIn::delta_reasoning, &ChoiceIn::delta_reasoning_content}) {
          if (field != text_ && !(choice_.*field).empty()) c.*field = choice_.*field;
        }
        (c.*text_).assign(text);
        return true;
      }
    }
  }
  text_ = nullptr;
  TextSpan span;
  if (!ReadFrame(payload, frame_, &span)) return false;
  // Frames with tool calls are left out: their fragments are taken from
  // the frame, and they seldom repeat.
  if (span.field != nullptr && frame_.choices.size() == 1 && frame_.choices[0].delta_tool_calls.empty()) {
    shape_.assign(payload);
    choice_ = frame_.choices[0];
    text_ = span.field;
    text_begin_ = span.begin;
    text_end_ = span.end;
  }
  return true;
}

}  // namespace brevon::llm::detail
