/*
 * Writes the members of a parsed object into caller-owned variables, driven by a table of keys and
 * typed pointers. The overloads for Value and Ordered forward to shared templates: ReadFieldsOf
 * looks up each key with Find, and std::visit picks the FieldReader overload that fits the pointer
 * in that entry. A mismatch comes back as a failed Status built from the value's kind, the record,
 * the key and the expected type. No state is kept between calls.
 */
#include "platform/json/fields.h"

#include <fmt/format.h>

namespace brevon::platform::json {

namespace {

// One present, non-null field value read into its target.
template <class J>
struct FieldReader {
  const J& v;
  std::string_view record;
  std::string_view key;

  Error Wrong(std::string_view type) const { return FieldTypeError(v, record, key, type); }

  // The unsigned test comes first because is_number_integer also holds for unsigned values, and
  // 9223372036854775808 read as int64_t would wrap. That branch compares with hi alone, so lo must
  // not be above zero, nor hi below it.
  Result<int64_t> Integer(std::string_view type, int64_t lo, int64_t hi) const {
    if (v.is_number_unsigned()) {
      const uint64_t n = v.template get<uint64_t>();
      if (n <= static_cast<uint64_t>(hi)) return static_cast<int64_t>(n);
    } else if (v.is_number_integer()) {
      const int64_t n = v.template get<int64_t>();
      if (n >= lo && n <= hi) return n;
    }
    // A number that reaches this point is out of range or a float, so its digits are shown: 256
    // for a uint8, or 1.5. A float is refused even when whole, as 2.0 is.
    if (v.is_number()) {
      return Fail(Errorf(kFieldNumberError, Encode(v), record, key, type));
    }
    return Fail(Wrong(type));
  }

  Status operator()(std::string* out) const {
    if (!v.is_string()) return Fail(Wrong("string"));
    *out = v.template get<std::string>();
    return Ok();
  }
  Status operator()(bool* out) const {
    if (!v.is_boolean()) return Fail(Wrong("bool"));
    *out = v.template get<bool>();
    return Ok();
  }
  Status operator()(int64_t* out) const {
    auto n = Integer("int64", INT64_MIN, INT64_MAX);
    if (!n) return Fail(n.error());
    *out = *n;
    return Ok();
  }
  Status operator()(uint8_t* out) const {
    auto n = Integer("uint8", 0, UINT8_MAX);
    if (!n) return Fail(n.error());
    *out = static_cast<uint8_t>(*n);
    return Ok();
  }
  // Integers are taken as well, so 2 reads as 2.0; beyond 2^53 they may round.
  Status operator()(double* out) const {
    if (!v.is_number()) return Fail(Wrong("float64"));
    *out = v.template get<double>();
    return Ok();
  }
  // The overload for T does the decoding and names the type in the error. The local value keeps a
  // failure from engaging the optional.
  template <class T>
  Status operator()(std::optional<T>* out) const {
    T value{};
    if (Status s = (*this)(&value); !s) return s;
    *out = std::move(value);
    return Ok();
  }
  Status operator()(std::vector<std::string>* out) const {
    if (!v.is_array()) return Fail(Wrong("[]string"));
    std::vector<std::string> items;
    for (const J& item : v) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      // The error describes the element, not the list: ["a",2] reports a number for type string.
      if (!item.is_string()) return Fail(FieldTypeError(item, record, key, "string"));
      items.push_back(item.template get<std::string>());
    }
    *out = std::move(items);
    return Ok();
  }
};

template <class J>
Status ReadFieldsOf(const J& obj, std::string_view record, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    const J* v = Find(obj, f.key);
    if (!v || v->is_null()) continue;
    // Each pointer type in FieldTarget needs a FieldReader overload, or this does not compile. The
    // pointers are dereferenced unchecked and must not be null.
    if (Status s = std::visit(FieldReader<J>{*v, record, f.key}, f.out); !s) return s;
  }
  return Ok();
}

template <class J>
Error FieldTypeErrorOf(const J& v, std::string_view record, std::string_view key, std::string_view type) {
  return Errorf(kFieldTypeError, KindName(v), record, key, type);
}

template <class J>
Error ValueTypeErrorOf(const J& v, std::string_view type) {
  return Errorf(kValueTypeError, KindName(v), type);
}

// The name the decoder gives a named type's fields: "api.TurnRequest" reads
// as "TurnRequest". A type without a package (an anonymous struct, a plain
// "object") has no name.
std::string_view RecordName(std::string_view type) {
  // The result is a view into `type`, cut after the last dot.
  const size_t dot = type.rfind('.');
  if (type.starts_with("struct") || dot == std::string_view::npos) return {};
  return type.substr(dot + 1);
}

}  // namespace

Status ReadFields(const Value& obj, std::string_view record, std::initializer_list<Field> fields) {
  return ReadFieldsOf(obj, record, fields);
}
Status ReadFields(const Ordered& obj, std::string_view record, std::initializer_list<Field> fields) {
  return ReadFieldsOf(obj, record, fields);
}

Status ReadObject(const Value& v, std::string_view type, std::initializer_list<Field> fields) {
  if (v.is_null()) return Ok();
  // ReadFields finds no keys in an array or a number and would return Ok, so the kind has to be
  // tested before it.
  if (!v.is_object()) return Fail(ValueTypeError(v, type));
  return ReadFields(v, RecordName(type), fields);
}

Error FieldTypeError(const Value& v, std::string_view record, std::string_view key, std::string_view type) {
  return FieldTypeErrorOf(v, record, key, type);
}
Error FieldTypeError(const Ordered& v, std::string_view record, std::string_view key, std::string_view type) {
  return FieldTypeErrorOf(v, record, key, type);
}
Error ValueTypeError(const Value& v, std::string_view type) { return ValueTypeErrorOf(v, type); }
Error ValueTypeError(const Ordered& v, std::string_view type) { return ValueTypeErrorOf(v, type); }

}  // namespace brevon::platform::json
