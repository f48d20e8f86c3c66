#include "platform/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/json/scan.h"
#include "platform/text/utf8.h"

namespace brevon::platform::json::detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  template <class Dom>
  QuickRead Run(bool first_only, Dom& dom);

 private:
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Eat(std::string_view lit) {
    if (static_cast<size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) return false;
    p_ += lit.size();
    return true;
  }

  // The string literal at the cursor, decoded into `out`.
  bool String(std::string& out);
  // The number at the cursor, handed to `dom`.
  template <class Dom>
  bool Number(Dom& dom);
  // The escape just past a backslash at `*q`, appended to `out`.
  static bool Escape(const char*& q, const char* end, std::string& out);

  const char* p_;
  const char* end_;
};

bool Reader::String(std::string& out) {
  if (!Eat('"')) return false;
  // Where the literal ends, and whether it holds escapes: the decoded text
  // is never longer than the literal, so its buffer is sized once.
  const char* start = p_;
  bool escaped = false;
  for (;;) {
    p_ = scan::SkipPlain<false>(p_, end_);
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
    if (*p_ == '"') break;
    escaped = true;
    p_ += 2;  // the backslash and the character it escapes, checked below
    if (p_ > end_) return false;
  }
  const char* stop = p_++;
  const auto size = static_cast<size_t>(stop - start);
  if (!escaped) {
    out.assign(start, size);
    return true;
  }
  out.clear();
  out.reserve(size);
  for (const char* q = start; q != stop;) {
    const auto* slash = static_cast<const char*>(std::memchr(q, '\\', static_cast<size_t>(stop - q)));
    if (slash == nullptr) slash = stop;
    out.append(q, static_cast<size_t>(slash - q));
    q = slash;
    if (q == stop) break;
    ++q;
    if (!Escape(q, stop, out)) return false;
  }
  return true;
}

bool Reader::Escape(const char*& q, const char* end, std::string& out) {
  return scan::DecodeEscape(q, end, &out, scan::Surrogates::kPairs);
}

template <class Dom>
bool Reader::Number(Dom& dom) {
  const char* start = p_;
  const bool negative = Eat('-');
  const char* digits = p_;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  if (p_ == digits || (p_ - digits > 1 && *digits == '0')) return false;
  bool integer = true;
  if (Eat('.')) {
    integer = false;
    const char* frac = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == frac) return false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (!Eat('+')) Eat('-');
    const char* exp = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == exp) return false;
  }
  // Integers that overflow their type become floats in nlohmann's reader,
  // and floats are taken only when exact conversion gives a finite value.
  if (integer && negative) {
    int64_t v = 0;
    if (std::from_chars(start, p_, v).ec != std::errc()) return false;
    return dom.number_integer(v);
  }
  if (integer) {
    uint64_t v = 0;
    if (std::from_chars(start, p_, v).ec != std::errc()) return false;
    return dom.number_unsigned(v);
  }
  double v = 0;
  if (std::from_chars(start, p_, v).ec != std::errc() || !std::isfinite(v)) return false;
  static const std::string kNoText;
  return dom.number_float(v, kNoText);
}

template <class Dom>
QuickRead Reader::Run(bool first_only, Dom& dom) {
  std::vector<bool> object;  // the open containers, innermost last
  std::string text;
  for (;;) {
    // A value.
    SkipSpace();
    if (p_ == end_) return QuickRead::kGaveUp;
    bool closed = true;  // whether the value is complete here
    switch (*p_) {
      case '{':
      case '[': {
        const bool is_object = *p_++ == '{';
        if (!(is_object ? dom.start_object(std::size_t(-1)) : dom.start_array(std::size_t(-1)))) {
          return QuickRead::kDone;  // too deep: the builder says so
        }
        SkipSpace();
        if (Eat(is_object ? '}' : ']')) {
          is_object ? dom.end_object() : dom.end_array();
          break;
        }
        object.push_back(is_object);
        closed = false;
        break;
      }
      case '"':
        if (!String(text)) return QuickRead::kGaveUp;
        dom.string(text);
        break;
      case 't':
        if (!Eat("true")) return QuickRead::kGaveUp;
        dom.boolean(true);
        break;
      case 'f':
        if (!Eat("false")) return QuickRead::kGaveUp;
        dom.boolean(false);
        break;
      case 'n':
        if (!Eat("null")) return QuickRead::kGaveUp;
        dom.null();
        break;
      default:
        if (!Number(dom)) return QuickRead::kGaveUp;
    }
    // After a complete value: the ends of containers, then the next member
    // or element.
    while (closed) {
      if (object.empty()) {
        if (first_only) return QuickRead::kDone;
        SkipSpace();
        return p_ == end_ ? QuickRead::kDone : QuickRead::kGaveUp;
      }
      SkipSpace();
      if (Eat(',')) break;
      if (!Eat(object.back() ? '}' : ']')) return QuickRead::kGaveUp;
      object.back() ? dom.end_object() : dom.end_array();
      object.pop_back();
    }
    if (!object.back()) continue;  // an element
    SkipSpace();
    if (p_ == end_ || *p_ != '"' || !String(text)) return QuickRead::kGaveUp;
    dom.key(text);
    SkipSpace();
    if (!Eat(':')) return QuickRead::kGaveUp;
  }
}

}  // namespace

QuickRead ReadQuickly(std::string_view text, bool first_only, BoundedDom<Value>& dom) {
  return Reader(text).Run(first_only, dom);
}

QuickRead ReadQuickly(std::string_view text, bool first_only, BoundedDom<Ordered>& dom) {
  return Reader(text).Run(first_only, dom);
}

}  // namespace brevon::platform::json::detail
