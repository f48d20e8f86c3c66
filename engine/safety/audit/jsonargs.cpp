#include "engine/safety/audit/jsonargs.h"

#include <utility>

#include "platform/json/fields.h"
#include "platform/text/utf8.h"

namespace brevon::audit {

namespace {

// Reads the shape that nearly all tool arguments have, a flat object of
// plain strings, without building a document: every judgement reads its
// arguments, several times over. Anything beyond that shape (other values,
// nesting, escaped surrogates, bytes outside printable ASCII, a repeated key, a key
// that matches only when case is ignored) gets nullopt and goes to the full
// decoder, so that both readings agree on every input.
class PlainObject {
 public:
  explicit PlainObject(std::string_view raw) : s_(raw) {}

  std::optional<std::vector<std::string>> fields(std::initializer_list<std::string_view> keys) {
    std::vector<std::pair<std::string, std::string>> members;
    skipSpace();
    if (!take('{')) return std::nullopt;
    skipSpace();
    if (!take('}')) {
      while (true) {
        std::pair<std::string, std::string> m;
        if (!readString(m.first)) return std::nullopt;
        skipSpace();
        if (!take(':')) return std::nullopt;
        skipSpace();
        if (!readString(m.second)) return std::nullopt;
        for (const auto& seen : members) {
          if (seen.first == m.first) return std::nullopt;
        }
        members.push_back(std::move(m));
        skipSpace();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        skipSpace();
      }
    }
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;

    std::vector<std::string> out;
    out.reserve(keys.size());
    for (std::string_view key : keys) {
      const std::string* value = nullptr;
      for (const auto& m : members) {
        if (m.first == key) value = &m.second;
      }
      if (value == nullptr) {
        for (const auto& m : members) {
          if (platform::utf8::EqualFold(m.first, key)) return std::nullopt;
        }
      }
      out.push_back(value ? *value : std::string());
    }
    return out;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool readString(std::string& out) {
    if (!take('"')) return false;
    if (size_t close = s_.find('"', i_); close != std::string_view::npos) out.reserve(close - i_);
    while (i_ < s_.size()) {
      size_t plain = i_;
      while (plain < s_.size() && s_[plain] >= 0x20 && s_[plain] <= 0x7E && s_[plain] != '"' && s_[plain] != '\\') {
        ++plain;
      }
      out.append(s_.substr(i_, plain - i_));
      i_ = plain;
      if (i_ >= s_.size()) break;
      char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        switch (s_[i_++]) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            // Encoders escape "<", ">" and "&" this way, so commands carry
            // them often; surrogate pairs are left to the full reader.
            if (s_.size() - i_ < 4) return false;
            char32_t r = 0;
            for (int k = 0; k < 4; ++k) {
              int d = hexDigit(s_[i_++]);
              if (d < 0) return false;
              r = r * 16 + static_cast<char32_t>(d);
            }
            if (r >= 0xD800 && r <= 0xDFFF) return false;
            platform::utf8::AppendRune(out, r);
            break;
          }
          default: return false;
        }
        continue;
      }
      return false;  // a control character or a byte outside ASCII
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> stringFields(std::string_view raw,
                                                     std::initializer_list<std::string_view> keys) {
  if (auto plain = PlainObject(raw).fields(keys)) return plain;
  return parsedStringFields(raw, keys);
}

std::optional<std::vector<std::string>> parsedStringFields(std::string_view raw,
                                                           std::initializer_list<std::string_view> keys) {
  auto parsed = platform::json::Parse(raw);
  if (!parsed) return std::nullopt;
  std::vector<std::string> out(keys.size());
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return std::nullopt;
  size_t i = 0;
  for (std::string_view key : keys) {
    if (!platform::json::ReadFields(*parsed, "", {{key, &out[i++]}})) return std::nullopt;
  }
  return out;
}

std::optional<std::string> stringField(std::string_view raw, std::string_view key) {
  auto fields = stringFields(raw, {key});
  if (!fields) return std::nullopt;
  return std::move((*fields)[0]);
}

}  // namespace brevon::audit
