// A record's fields decoded in one pass, with these rules for each:
// an absent key or null leaves the field as it was; keys are found as
// json::Find finds them (exact, else case-folded); the wrong JSON type fails
// with the texts below (kFieldTypeError and kFieldNumberError, naming the
// record and the field; uint8 for a uint8 field), and a whole value that is
// not an object with kValueTypeError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::platform::json {

// The texts of a type mismatch, filled with the kind, record, key and type.
// Replies and stored reviews carry them, and the interface and files written
// by earlier versions hold them byte for byte, so they keep the wording the
// record formats were first written with, "Go" included.
inline constexpr std::string_view kFieldTypeError = "json: cannot unmarshal {} into Go struct field {}.{} of type {}";
inline constexpr std::string_view kFieldNumberError =
    "json: cannot unmarshal number {} into Go struct field {}.{} of type {}";
inline constexpr std::string_view kValueTypeError = "json: cannot unmarshal {} into Go value of type {}";

// Where one field's value goes. An optional is set only when the key is
// present and not null, so "absent" stays distinguishable from a zero value.
// In a list of texts a null element reads as "".
using FieldTarget = std::variant<std::string*, bool*, int64_t*, uint8_t*, double*, std::optional<std::string>*,
                                 std::optional<bool>*, std::optional<int64_t>*, std::vector<std::string>*>;

struct Field {
  std::string_view key;
  FieldTarget out;
};

// Reads the fields of the record type `record` (its wire name without the
// package: "TurnRequest"; "" for an anonymous one) in the order given and
// stops at the first failure, so the error names the first bad field of that
// order; fields before it are already written. A value that is not an object
// has no fields and reads nothing.
Status ReadFields(const Value& obj, std::string_view record, std::initializer_list<Field> fields);
Status ReadFields(const Ordered& obj, std::string_view record, std::initializer_list<Field> fields);

// A whole record of type `type` ("api.TurnRequest"): null reads nothing, a
// value that is not an object fails with ValueTypeError, an object is read
// with ReadFields under the type's name without its package.
Status ReadObject(const Value& v, std::string_view type, std::initializer_list<Field> fields);

// The decoder's texts, for fields and values the table does not describe
// (maps, lists of records, named types).
// kFieldTypeError
Error FieldTypeError(const Value& v, std::string_view record, std::string_view key, std::string_view type);
Error FieldTypeError(const Ordered& v, std::string_view record, std::string_view key, std::string_view type);
// kValueTypeError
Error ValueTypeError(const Value& v, std::string_view type);
Error ValueTypeError(const Ordered& v, std::string_view type);

}  // namespace brevon::platform::json
