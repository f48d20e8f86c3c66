/*
 * Keeps the payload in one shared constant variant, index 0 for a message and 1 for JSON. A null
 * pointer stands for none, so the accessors test it before they touch the variant.
 */
#include "engine/conversation/payload.h"

#include <utility>

#include "engine/conversation/message_json.h"

namespace brevon::conversation {

Payload::Payload(Message m) : value_(std::make_shared<const Value>(std::in_place_index<0>, std::move(m))) {}

Payload Payload::FromJson(platform::json::Ordered v) {
  Payload p;
  if (!v.is_null()) p.value_ = std::make_shared<const Value>(std::in_place_index<1>, std::move(v));
  return p;
}

const Message* Payload::message() const { return value_ ? std::get_if<0>(value_.get()) : nullptr; }

std::shared_ptr<const Message> Payload::shared_message() const {
  const Message* m = message();
  // The new handle points at the message but shares ownership of the whole variant, so nothing is
  // copied.
  return m ? std::shared_ptr<const Message>(value_, m) : nullptr;
}

const platform::json::Ordered* Payload::json() const { return value_ ? std::get_if<1>(value_.get()) : nullptr; }

platform::Result<platform::json::Ordered> Payload::ToJson() const {
  if (const Message* m = message()) return conversation::ToJson(*m);
  if (const platform::json::Ordered* v = json()) return *v;
  return platform::json::Ordered();
}

}  // namespace brevon::conversation
