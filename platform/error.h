// Errors as values.
//
// An Error is an immutable, cheaply copied handle (shared ownership) holding
// its full message, an optional cause and an optional typed payload. Sentinel
// errors are ordinary Errors defined once; identity, not text, makes `Is`
// match them, so a wrapped copy of a sentinel's text never counts as the
// sentinel itself. Errors are safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace brevon::platform {

class Error {
 public:
  // An error whose message is `message`, with no cause.
  explicit Error(std::string message);
  // An error whose message is `message` (already the full text), wrapping
  // `cause`: Is/As look through to it.
  Error(std::string message, const Error& cause);

  // A typed payload, retrievable with As<T>. `cause` may be null.
  template <class T>
  static Error WithPayload(std::string message, T payload, const Error* cause = nullptr) {
    Error e = cause ? Error(std::move(message), *cause) : Error(std::move(message));
    e.SetPayload(std::make_shared<const T>(std::move(payload)), typeid(T));
    return e;
  }

  const std::string& message() const { return impl_->message; }
  // The wrapped cause, or null.
  const Error* cause() const { return impl_->cause.get(); }

  // Identity: true when both handles share the same underlying error.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

  // The payload of this error only (not of its causes), when it is a T.
  template <class T>
  const T* PayloadAs() const {
    if (!impl_->payload || impl_->payload_type != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(impl_->payload.get());
  }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  void SetPayload(std::shared_ptr<const void> payload, std::type_index type);
  std::shared_ptr<Impl> impl_;
};

// A value or the error that stands in its place. Must be used: dropping a
// returned Result drops its error without a trace, so the compiler refuses
// it; where ignoring a failure is the right call, say so with (void) and a
// comment giving the reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // What the standard combinators (and_then, transform, ...) hand back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// "prefix: " + cause.message(), keeping the cause for Is and As.
Error Wrap(std::string_view prefix, const Error& cause);

// An error with a formatted message.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A formatted message that wraps `cause`, whose text may stand anywhere in it.
template <class... Args>
Error WrapErrorf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

// True when `err` or any error in its cause chain is `target` (identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T in the cause chain, or null.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* p = e->PayloadAs<T>()) return p;
  }
  return nullptr;
}

}  // namespace brevon::platform

template <>
struct fmt::formatter<brevon::platform::Error> : fmt::formatter<std::string_view> {
  auto format(const brevon::platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
