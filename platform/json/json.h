// JSON as this program writes and reads it everywhere (disk and wire).
//
// Everything written to disk or the wire goes through Encode: compact,
// `<` `>` `&` U+2028 U+2029 escaped, invalid UTF-8 written as \ufffd, floats
// in their shortest form. Key order is the value's own: nlohmann::json sorts
// keys (maps), nlohmann::ordered_json keeps insertion order (records). The writers keep a stack of their own, so any
// depth is written. Nothing here throws.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace brevon::platform::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

std::string Encode(const Value& v);
std::string Encode(const Ordered& v);
// Encode, with each element on its own line indented by `indent` per level.
std::string EncodeIndent(const Value& v, std::string_view indent = "  ");
std::string EncodeIndent(const Ordered& v, std::string_view indent = "  ");
// Appends `s` as a JSON string literal, escaped as Encode escapes.
void AppendString(std::string& out, std::string_view s);
std::string QuoteString(std::string_view s);

// The whole text must be exactly one JSON value (white space around it is
// allowed). Errors read "invalid character ..." / "unexpected end of JSON
// input" / "invalid JSON: nested deeper than 1000 levels" (the bound of
// json_limits.h, checked while reading). Invalid UTF-8
// and escapes of lone surrogates read as U+FFFD instead of failing.
Result<Value> Parse(std::string_view text);
Result<Ordered> ParseOrdered(std::string_view text);
// Whether a parse failed only because of the nesting bound.
bool NestedTooDeep(const Error& e);
// The first JSON value of the text; whatever follows it is ignored.
Result<Value> ParseFirst(std::string_view text);
// One well-formed JSON value, of any depth (it only scans the text; invalid
// UTF-8 and lone surrogate escapes pass, as they would decode as U+FFFD).
bool Valid(std::string_view text);

// Key lookup: an exact key wins, else the first key equal under
// case folding. Null when absent or when `obj` is not an object. Records are
// read with ReadFields (platform/json/fields.h), which looks keys up so.
const Value* Find(const Value& obj, std::string_view key);
const Ordered* Find(const Ordered& obj, std::string_view key);

// The JSON kind name decode errors use: "string", "number", "bool",
// "array", "object", "null".
std::string KindName(const Value& v);
std::string KindName(const Ordered& v);

}  // namespace brevon::platform::json
