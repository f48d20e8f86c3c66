#include "engine/history/common_line.h"

#include <cstring>

#include "platform/json/scan.h"
#include "platform/text/utf8.h"

namespace brevon::history::detail {

namespace {

// Containers deeper than this inside tool-call arguments are left to the
// document reader, whose own bounds then decide.
constexpr int kMaxArgumentDepth = 16;

class Cursor {
 public:
  Cursor(std::string_view s, std::string& scratch) : p_(s.data()), end_(s.data() + s.size()), scratch_(scratch) {}

  bool AtEnd() const { return p_ == end_; }
  const char* pos() const { return p_; }

  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // `lit` exactly, byte for byte.
  bool Eat(std::string_view lit) {
    if (static_cast<size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) return false;
    p_ += lit.size();
    return true;
  }

  char Peek() const { return p_ == end_ ? '\0' : *p_; }

  // A plain JSON integer that fits int64 with room to spare: no fraction, no
  // exponent, no leading zero, at most 18 digits.
  bool Int(int64_t& out) {
    const bool neg = Eat('-');
    const char* start = p_;
    uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
    const size_t digits = static_cast<size_t>(p_ - start);
    if (digits == 0 || digits > 18 || (digits > 1 && *start == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  }

  bool Bool(bool& out) {
    if (Eat("true")) {
      out = true;
      return true;
    }
    if (Eat("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // A string literal at the cursor, decoded into `out` (replacing it) when
  // it is given, only checked when it is null.
  bool String(std::string* out) {
    if (out == nullptr) return Decode(nullptr);
    // Decoded into a buffer that keeps its capacity, then copied once: a
    // long text grown in place would be reallocated over and over.
    scratch_.clear();
    if (!Decode(&scratch_)) return false;
    out->assign(scratch_);
    return true;
  }

  // The text of one JSON value (tool-call arguments), checked as the
  // document reader would check it.
  bool RawValue(std::string_view& out);

 private:
  bool Decode(std::string* out);
  bool Utf8Sequence(std::string* out);
  bool Escape(std::string* out);
  bool Number();

  const char* p_;
  const char* end_;
  std::string& scratch_;
};

// The strict UTF-8 of the document reader: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF.
bool Cursor::Utf8Sequence(std::string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(p_);
  const size_t left = static_cast<size_t>(end_ - p_);
  const unsigned char c = s[0];
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (left < n || s[1] < lo || s[1] > hi) return false;
  for (size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return false;
  }
  if (out != nullptr) out->append(p_, n);
  p_ += n;
  return true;
}

bool Cursor::Escape(std::string* out) {
  // p_ is just past the backslash. Pairs and lone halves are rare and have
  // rules of their own.
  return platform::json::scan::DecodeEscape(p_, end_, out, platform::json::scan::Surrogates::kRefuse);
}

bool Cursor::Decode(std::string* out) {
  if (!Eat('"')) return false;
  for (;;) {
    // The run of bytes that need no attention: a quote, a backslash, a
    // control character or a byte of 0x80 and above ends it.
    const char* run = p_;
    p_ = platform::json::scan::SkipPlain<true>(p_, end_);
    if (out != nullptr) out->append(run, static_cast<size_t>(p_ - run));
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!Escape(out)) return false;
      continue;
    }
    if (c < 0x20) return false;
    if (!Utf8Sequence(out)) return false;
  }
}

// The number grammar, within bounds that keep every accepted number finite
// and exactly as the document reader takes it.
bool Cursor::Number() {
  Eat('-');
  const char* digits = p_;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  size_t n = static_cast<size_t>(p_ - digits);
  if (n == 0 || (n > 1 && *digits == '0')) return false;
  if (Eat('.')) {
    const char* frac = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == frac) return false;
    n += static_cast<size_t>(p_ - frac);
  }
  if (n > 100) return false;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (!Eat('+')) Eat('-');
    const char* exp = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t e = static_cast<size_t>(p_ - exp);
    if (e == 0 || e > 2) return false;
  }
  return true;
}

bool Cursor::RawValue(std::string_view& out) {
  const char* start = p_;
  // One entry per open container: true for an object.
  bool object[kMaxArgumentDepth];
  int depth = 0;
  for (;;) {
    // A value.
    switch (Peek()) {
      case '{':
      case '[': {
        const bool is_object = *p_ == '{';
        ++p_;
        if (depth == kMaxArgumentDepth) return false;
        object[depth++] = is_object;
        if (Eat(is_object ? '}' : ']')) {
          --depth;
          break;
        }
        if (is_object && !(Decode(nullptr) && Eat(':'))) return false;
        continue;
      }
      case '"':
        if (!Decode(nullptr)) return false;
        break;
      case 't':
        if (!Eat("true")) return false;
        break;
      case 'f':
        if (!Eat("false")) return false;
        break;
      case 'n':
        if (!Eat("null")) return false;
        break;
      default:
        if (!Number()) return false;
    }
    // After a value: the next member or element, or the ends of containers.
    for (;;) {
      if (depth == 0) {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        return true;
      }
      if (Eat(',')) {
        if (object[depth - 1] && !(Decode(nullptr) && Eat(':'))) return false;
        break;
      }
      if (!Eat(object[depth - 1] ? '}' : ']')) return false;
      --depth;
    }
  }
}

// Known keys of a block, as bits of a mask so that a repeated key (which
// the document reader resolves its own way) sends the line back.
enum BlockKey : unsigned {
  kType = 1u << 0,
  kText = 1u << 1,
  kCallID = 1u << 2,
  kName = 1u << 3,
  kArguments = 1u << 4,
  kIsError = 1u << 5,
  kMimeType = 1u << 6,
  kDigest = 1u << 7,
  kData = 1u << 8,
  kDetail = 1u << 9,
};

bool Block(Cursor& c, conversation::Block* b) {
  if (!c.Eat('{')) return false;
  if (c.Eat('}')) return true;
  unsigned seen = 0;
  do {
    std::string* field = nullptr;
    unsigned bit = 0;
    // Keys as written: the quotes and the colon are part of each.
    if (c.Eat(R"("type":)")) {
      bit = kType;
      field = b ? &b->Type : nullptr;
    } else if (c.Eat(R"("text":)")) {
      bit = kText;
      field = b ? &b->Text : nullptr;
    } else if (c.Eat(R"("callId":)")) {
      bit = kCallID;
      field = b ? &b->CallID : nullptr;
    } else if (c.Eat(R"("name":)")) {
      bit = kName;
      field = b ? &b->Name : nullptr;
    } else if (c.Eat(R"("arguments":)")) {
      bit = kArguments;
    } else if (c.Eat(R"("isError":)")) {
      bit = kIsError;
    } else if (c.Eat(R"("mimeType":)")) {
      bit = kMimeType;
      field = b ? &b->EditImage().MimeType : nullptr;
    } else if (c.Eat(R"("digest":)")) {
      bit = kDigest;
      field = b ? &b->EditImage().Digest : nullptr;
    } else if (c.Eat(R"("data":)")) {
      bit = kData;
      field = b ? &b->EditImage().Data : nullptr;
    } else if (c.Eat(R"("detail":)")) {
      bit = kDetail;
      field = b ? &b->EditImage().Detail : nullptr;
    } else {
      return false;
    }
    if (seen & bit) return false;
    seen |= bit;
    if (bit == kArguments) {
      // Null arguments read as none; a line with them goes the long way.
      if (c.Peek() == 'n') return false;
      std::string_view raw;
      if (!c.RawValue(raw)) return false;
      if (b) b->Arguments.assign(raw);
    } else if (bit == kIsError) {
      bool v = false;
      if (!c.Bool(v)) return false;
      if (b) b->IsError = v;
    } else if (!c.String(field)) {
      return false;
    }
  } while (c.Eat(','));
  return c.Eat('}');
}

bool Message(Cursor& c, conversation::Message* m) {
  if (!c.Eat('{')) return false;
  if (c.Eat('}')) return true;
  unsigned seen = 0;
  do {
    if (c.Eat(R"("role":)")) {
      if (seen & 1u) return false;
      seen |= 1u;
      if (!c.String(m ? &m->Role : nullptr)) return false;
    } else if (c.Eat(R"("content":[)")) {
      if (seen & 2u) return false;
      seen |= 2u;
      if (c.Eat(']')) continue;
      do {
        if (m) m->Content.emplace_back();
        if (!Block(c, m ? &m->Content.back() : nullptr)) return false;
      } while (c.Eat(','));
      if (!c.Eat(']')) return false;
    } else if (c.Eat(R"("source":)")) {
      if (seen & 4u) return false;
      seen |= 4u;
      if (!c.String(m ? &m->Source : nullptr)) return false;
    } else if (c.Eat(R"("steering":)")) {
      if (seen & 8u) return false;
      seen |= 8u;
      bool v = false;
      if (!c.Bool(v)) return false;
      if (m) m->Steering = v;
    } else {
      return false;
    }
  } while (c.Eat(','));
  return c.Eat('}');
}

}  // namespace

bool DecodeCommonLine(std::string_view line, CommonLine& out, bool want_message) {
  Cursor c(line, out.scratch);
  int64_t time = 0;
  out.type.clear();
  out.message = conversation::Message();
  if (!c.Eat(R"({"seq":)") || !c.Int(out.seq)) return false;
  if (!c.Eat(R"(,"type":)") || !c.String(&out.type)) return false;
  if (!conversation::IsSurfaceEligible(out.type)) return false;
  if (!c.Eat(R"(,"time":)") || !c.Int(time)) return false;
  if (!c.Eat(R"(,"payload":)")) return false;
  const bool keep = want_message || out.type == conversation::kUserMessage;
  if (!Message(c, keep ? &out.message : nullptr)) return false;
  int64_t kind = 0;
  if (!c.Eat(R"(,"surface":{"Kind":)") || !c.Int(kind) || kind < 0 || kind > 255) return false;
  if (!c.Eat(R"(,"Start":)") || !c.Int(out.surface.Start)) return false;
  if (!c.Eat(R"(,"End":)") || !c.Int(out.surface.End) || !c.Eat('}')) return false;
  out.surface.Kind = static_cast<conversation::OpKind>(kind);
  if (c.Eat(R"(,"sources":[)")) {
    int64_t source = 0;
    if (!c.Eat(']')) {
      do {
        if (!c.Int(source)) return false;
      } while (c.Eat(','));
      if (!c.Eat(']')) return false;
    }
  }
  return c.Eat('}') && c.AtEnd();
}

}  // namespace brevon::history::detail
