/*
 * Writes JSON text in the style of Go's encoder, parses text into documents and reads typed
 * members out of them. The Encode and EncodeIndent overloads share one recursive template, which
 * passes strings to AppendString and floats to AppendFloat. The parse functions share ParseImpl,
 * which turns the library's exceptions into failed results. The Read functions look a member up
 * through Find and change the caller's variable only when a value of a fitting type is there.
 */
#include "platform/json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace brevon::platform::json {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that are written as they are go out in runs: a character at a
  // time would make long texts (whole conversations) crawl.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    // Markup characters are left out of the plain set so that the result can stand inside HTML.
    // Bytes from 0x80 up are left out too, as they need decoding first.
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  out.push_back('"');
  size_t run = 0;  // start of the pending run of plain bytes
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      utf8::Decoded d = utf8::DecodeRune(s, i);
      // Size 1 marks a malformed byte. A replacement character that is really in the text takes
      // three bytes and stays in the run. U+2028 and U+2029 are legal in JSON but were line ends
      // in older JavaScript, so they are escaped.
      if (!(d.rune == utf8::kRuneError && d.size == 1) && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;  // a well-formed character joins the run
        continue;
      }
      out.append(s.data() + run, i - run);
      if (d.rune == 0x2028) out.append("\\u2028");
      else if (d.rune == 0x2029) out.append("\\u2029");
      else out.append("\\ufffd");
      i += d.size;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:  // other control characters, '<', '>' and '&'
        out.append("\\u00");
        // The two hex digits of the byte: '<' is 0x3c, giving "3" and "c".
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++i;
    run = i;
  }
  // Flushes what follows the last escape; the length is zero if the text ended with one.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

namespace {

void AppendFloat(std::string& out, double f) {
  // JSON has no notation for infinities and NaN.
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Very small and very large values take the exponent form. This also keeps the fixed form within
  // buf: 1e300 would need 301 digits there, while values below 1e21 have at most 21 before the
  // point.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // Go writes e-7, not e-07.
    size_t n = s.size();
    // to_chars writes at least two exponent digits. For "1e-07" n is 5, and erasing index 3 leaves
    // "1e-7"; "1e-10" has no zero there and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out.append(s);
  } else {
    // Gives the shortest digits that read back as the same double, so 1.0 is written as "1" and
    // parses again as an integer.
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
}

// Writes v and, by recursion, all it holds. depth counts the enclosing containers and matters only
// for indentation; an empty indent makes newline do nothing, which gives the compact form.
template <class J>
void AppendValue(std::string& out, const J& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out.append("null");
      break;
    case nlohmann::detail::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      break;
    case nlohmann::detail::value_t::number_integer:
      out.append(std::to_string(v.template get<int64_t>()));
      break;
    case nlohmann::detail::value_t::number_unsigned:
      // Kept apart from the signed case because values above INT64_MAX would not survive a
      // conversion to int64_t.
      out.append(std::to_string(v.template get<uint64_t>()));
      break;
    case nlohmann::detail::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      break;
    case nlohmann::detail::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::detail::value_t::binary:
      out.append("null");
      break;
    case nlohmann::detail::value_t::array: {
      // Returns early so that an empty container stays on one line when indenting.
      if (v.empty()) {
        out.append("[]");
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (!indent.empty()) out.push_back(' ');
        AppendValue(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

// With first_only the text may go on after the first value: "1 2" gives 1, where the strict form
// fails.
template <class J>
Result<J> ParseImpl(std::string_view text, bool first_only) {
  try {
    J result;
    // The second argument lets the builder throw on errors, which the handlers below depend on.
    nlohmann::detail::json_sax_dom_parser<J> sax(result, true);
    // strict=false stops after the first value and ignores the rest.
    J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, !first_only);
    return result;
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts the bytes read, including the step past the end. For "[1," it is 4 with a size
    // of 3, so the input stopped too early.
    if (utf8::TrimSpace(text).empty() || e.byte >= text.size() + 1) {
      return Fail("unexpected end of JSON input");
    }
    // Turns the count into an offset from zero: in "[1 x]" the fourth byte is wrong, so pos is 3
    // and the message names 'x'.
    size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    if (pos >= text.size()) return Fail("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::string ch;
    if (c == '\'') ch = "'\\''";
    else if (c >= 0x20 && c < 0x7f) ch = std::string("'") + static_cast<char>(c) + "'";
    else ch = "'\\x" + fmt::format("{:02x}", c) + "'";
    return Fail("invalid character " + ch + " at offset " + std::to_string(pos));
  } catch (const nlohmann::json::exception& e) {
    // Catches the library's other errors, such as a number too large for a double. parse_error
    // derives from this type, so its handler has to come first.
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

std::string Encode(const Value& v) {
  std::string out;
  AppendValue(out, v, "", 0);
  return out;
}
std::string Encode(const Ordered& v) {
  std::string out;
  AppendValue(out, v, "", 0);
  return out;
}
std::string EncodeIndent(const Value& v, std::string_view indent) {
  std::string out;
  AppendValue(out, v, indent, 0);
  return out;
}
std::string EncodeIndent(const Ordered& v, std::string_view indent) {
  std::string out;
  AppendValue(out, v, indent, 0);
  return out;
}

Result<Value> Parse(std::string_view text) { return ParseImpl<Value>(text, false); }
Result<Ordered> ParseOrdered(std::string_view text) { return ParseImpl<Ordered>(text, false); }
Result<Value> ParseFirst(std::string_view text) { return ParseImpl<Value>(text, true); }

// Checks the whole text without building a document, and reports bad input as false instead of
// throwing.
bool Valid(std::string_view text) { return Value::accept(text.begin(), text.end()); }

// An exact name wins over one that differs in case; among several of the latter, the first in
// iteration order is taken. The pointer refers into obj and is valid only while that member stays
// in place. Null means no such member, or that obj is not an object.
const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (utf8::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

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
    // Binary and discarded values land here too, in line with AppendValue, which writes them as
    // null.
    default: return "null";
  }
}
}  // namespace

std::string KindName(const Value& v) { return KindOf(v); }
std::string KindName(const Ordered& v) { return KindOf(v); }

namespace {
Error TypeError(const Value& v, std::string_view key, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", KindName(v), key, type));
}
}  // namespace

Status ReadString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = Find(obj, key);
  // A missing member and an explicit null both succeed and leave out as it was, so a default set
  // by the caller survives. The other Read functions do the same.
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ReadInt(const Value& obj, std::string_view key, int64_t& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  // is_number_integer is also true for unsigned values, so they are excluded here and get their
  // range check below. The parser stores non-negative integers as unsigned, so a plain 5 takes the
  // second branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  // Left over are fractions such as 1.5 and integers above INT64_MAX; the message quotes the
  // number itself.
  if (v->is_number()) return Fail(Error(fmt::format("json: cannot unmarshal number {} into Go struct field .{} of type int64", Encode(*v), key)));
  return Fail(TypeError(*v, key, "int64"));
}

Status ReadFloat(const Value& obj, std::string_view key, double& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  // Integers are accepted as well and converted; beyond 2^53 the double may be rounded.
  if (!v->is_number()) return Fail(TypeError(*v, key, "float64"));
  out = v->get<double>();
  return Ok();
}

}  // namespace brevon::platform::json
