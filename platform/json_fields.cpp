/*
 * Decodes a record by sending each field's target pointer to the reader for its type. `ReadObject`
 * settles null and non-object values, `ReadFields` visits the targets in list order, and
 * `FieldReader` picks the reader. Values that can fail partway are built in a local and moved out
 * only on success.
 */
#include "platform/json_fields.h"

#include <fmt/format.h>

namespace brevon::platform::json {

namespace {

// Tests for absent and null itself, because `read` reports success for both and could not tell
// them from a real zero. The value goes through a temporary, so a failed read leaves `out` as it
// was.
template <class T, class Read>
Status ReadOptional(const Value& obj, std::string_view key, std::optional<T>& out, Read read) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  T value{};
  if (Status s = read(obj, key, value); !s) return s;
  out = std::move(value);
  return Ok();
}

// The visitor for `FieldTarget`: overload resolution on the pointer type selects the reader. A new
// alternative in the variant needs an overload here, or `std::visit` does not compile.
struct FieldReader {
  const Value& obj;
  std::string_view key;

  Status operator()(std::string* out) const { return ReadString(obj, key, *out); }
  Status operator()(bool* out) const { return ReadBool(obj, key, *out); }
  Status operator()(int64_t* out) const { return ReadInt(obj, key, *out); }
  Status operator()(double* out) const { return ReadFloat(obj, key, *out); }
  Status operator()(std::optional<std::string>* out) const { return ReadOptional(obj, key, *out, ReadString); }
  Status operator()(std::optional<bool>* out) const { return ReadOptional(obj, key, *out, ReadBool); }
  Status operator()(std::optional<int64_t>* out) const { return ReadOptional(obj, key, *out, ReadInt); }
  Status operator()(std::vector<std::string>* out) const { return ReadStrings(obj, key, *out); }
};

}  // namespace

Status ReadFields(const Value& obj, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    if (Status s = std::visit(FieldReader{obj, f.key}, f.out); !s) return s;
  }
  return Ok();
}

Status ReadObject(const Value& v, std::string_view type, std::initializer_list<Field> fields) {
  // Must precede the object check, which would otherwise reject null.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(ValueTypeError(v, type));
  return ReadFields(v, fields);
}

Status ReadStrings(const Value& obj, std::string_view key, std::vector<std::string>& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type []string", KindName(*v), key));
  }
  // Collected apart from `out`, so a bad element late in the list does not leave it half replaced.
  std::vector<std::string> items;
  for (const Value& item : *v) {
    if (item.is_null()) {
      // A null element keeps its place, so `["a",null]` yields two entries and later positions do
      // not shift.
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) {
      // Names the element type `string`, where the failure above names `[]string`, so the message
      // tells a bad element from a bad list.
      return Fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type string", KindName(item), key));
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

Error ValueTypeError(const Value& v, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", KindName(v), type));
}

}  // namespace brevon::platform::json
