/*
 * Builds each Error around one shared Impl; wrapping links a new Impl to a copy of the cause's
 * handle, and Is follows those links.
 */
#include "platform/error.h"

namespace brevon::platform {

Error::Error(std::string message) : impl_(std::make_shared<Impl>()) { impl_->message = std::move(message); }

Error::Error(std::string message, const Error& cause) : impl_(std::make_shared<Impl>()) {
  impl_->message = std::move(message);
  impl_->cause = std::make_shared<const Error>(cause);
}

// Writes into the shared Impl, so it must run before the handle is copied; WithPayload calls it on
// a fresh Error.
void Error::SetPayload(std::shared_ptr<const void> payload, std::type_index type) {
  impl_->payload = std::move(payload);
  impl_->payload_type = type;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  return Error(std::move(msg), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace brevon::platform
