// The document builder every JSON reader of this package feeds. Internal
// to platform/json*.cpp.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/limits.h"

namespace brevon::platform::json::detail {

// The DOM builder: the nesting bound is checked as containers open, so no
// deeper value is ever built, and texts are moved out of the lexer instead
// of copied, so a large text (a whole prompt) is held once.
template <class J>
class BoundedDom {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit BoundedDom(J& root) : root_(root) {}

  bool null() { return Put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return Put(J(v)) != nullptr; }
  bool string(string_t& v) { return Put(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return Put(J(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return Open(J::value_t::object); }
  bool key(string_t& k) {
    element_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(J::value_t::array); }
  bool end_array() { return Close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  bool too_deep() const { return too_deep_; }

 private:
  // Places the value where the document is at and gives its place.
  J* Put(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *element_ = std::move(v);
    return element_;
  }
  bool Open(typename J::value_t kind) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Put(J(kind)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  J& root_;
  std::vector<J*> open_;  // the containers being filled, innermost last
  J* element_ = nullptr;  // the member the next value of an object goes to
  bool too_deep_ = false;
};

}  // namespace brevon::platform::json::detail
