// Raw JSON text kept as bytes.
//
// A value the program only passes on (a model's tool-call arguments) is kept
// byte for byte, so that what it sends later is what it received. Writing
// one into a document compacts it; reading one back
// takes its bytes from the document text instead of re-encoding a parsed
// value, which would reorder keys and respell numbers and escapes.
//
// The scanners below walk the text without recursion, so nesting depth
// costs no stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brevon::platform::json {

// Appends `raw` to a document: insignificant
// white space removed, `<` `>` `&` U+2028 U+2029 inside strings escaped,
// everything else as it is. Invalid UTF-8 becomes U+FFFD (as Encode does).
// Fails with the parser's message when `raw` is not one valid JSON value;
// `out` is then unchanged.
Status AppendCompact(std::string& out, std::string_view raw);

// The text of the value under `key` (an exact match of the key as written,
// the last one when it repeats) in the object text `object`, or nothing
// when `object` is not an object or has no such key. `object` must be
// valid JSON.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

// The texts of the elements of the array text `array`; nothing when it is
// not an array. `array` must be valid JSON.
std::optional<std::vector<std::string_view>> RawElements(std::string_view array);

}  // namespace brevon::platform::json
