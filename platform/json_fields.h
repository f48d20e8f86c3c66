// A record's fields decoded in one go, with the typed readers' rules
// (platform/json.h): absent or null leaves a field as it was, the wrong JSON
// type fails with Go's decode message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace brevon::platform::json {

// Where one field's value goes. An optional is set only when the key is
// present and not null, so "absent" stays distinguishable from a zero value.
using FieldTarget = std::variant<std::string*, bool*, int64_t*, double*, std::optional<std::string>*,
                                 std::optional<bool>*, std::optional<int64_t>*, std::vector<std::string>*>;

struct Field {
  std::string_view key;
  FieldTarget out;
};

// Reads the fields in the order given and stops at the first failure, so
// the error names the first bad field of that order; fields before it are
// already written.
Status ReadFields(const Value& obj, std::initializer_list<Field> fields);

// A whole record: null reads nothing, a value that is not an object fails
// with ValueTypeError(v, type), an object is read with ReadFields.
Status ReadObject(const Value& v, std::string_view type, std::initializer_list<Field> fields);

// A list of texts: absent or null leaves `out`, a null element reads as "",
// a value that is not a list or an element that is not a text fails.
Status ReadStrings(const Value& obj, std::string_view key, std::vector<std::string>& out);

// Go's error for a whole value of the wrong kind:
// "json: cannot unmarshal <kind> into Go value of type <type>".
Error ValueTypeError(const Value& v, std::string_view type);

}  // namespace brevon::platform::json
