// A record's fields decoded in one go, with Go's decoding rules for each:
// an absent key or null leaves the field as it was; keys are found as
// json::Find finds them (exact, else case-folded); the wrong JSON type fails
// with the decoder's own text, naming the record and the field:
//   "json: cannot unmarshal <kind> into Go struct field <Record>.<key> of type <type>"
// and an integer field given a fraction or a number out of its range:
//   "json: cannot unmarshal number <literal> into Go struct field <Record>.<key> of type int64"
// (uint8 for a uint8 field). A whole value that is not an object fails with
//   "json: cannot unmarshal <kind> into Go value of type <pkg.Type>".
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

// Where one field's value goes. An optional is set only when the key is
// present and not null, so "absent" stays distinguishable from a zero value.
// In a list of texts a null element reads as "".
using FieldTarget = std::variant<std::string*, bool*, int64_t*, uint8_t*, double*, std::optional<std::string>*,
                                 std::optional<bool>*, std::optional<int64_t>*, std::vector<std::string>*>;

struct Field {
  std::string_view key;
  FieldTarget out;
};

// Reads the fields of the record type `record` (its Go name without the
// package: "TurnRequest"; "" for an anonymous one) in the order given and
// stops at the first failure, so the error names the first bad field of that
// order; fields before it are already written. A value that is not an object
// has no fields and reads nothing.
Status ReadFields(const Value& obj, std::string_view record, std::initializer_list<Field> fields);
Status ReadFields(const Ordered& obj, std::string_view record, std::initializer_list<Field> fields);

// A whole record of Go type `type` ("api.TurnRequest"): null reads nothing, a
// value that is not an object fails with ValueTypeError, an object is read
// with ReadFields under the type's name without its package.
Status ReadObject(const Value& v, std::string_view type, std::initializer_list<Field> fields);

// The decoder's texts, for fields and values the table does not describe
// (maps, lists of records, named types).
// "json: cannot unmarshal <kind> into Go struct field <record>.<key> of type <type>"
Error FieldTypeError(const Value& v, std::string_view record, std::string_view key, std::string_view type);
Error FieldTypeError(const Ordered& v, std::string_view record, std::string_view key, std::string_view type);
// "json: cannot unmarshal <kind> into Go value of type <type>"
Error ValueTypeError(const Value& v, std::string_view type);
Error ValueTypeError(const Ordered& v, std::string_view type);

}  // namespace brevon::platform::json
