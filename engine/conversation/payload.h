// The payload of an event: nothing, a Message, or a JSON value.
//
// Message events carry a Message; bookkeeping events (compaction records,
// usage reports, agent activity, owner records) carry their record as a JSON
// value whose keys keep the order their writer gave them. A Payload is an
// immutable handle: copies share one value, which nobody changes, so events
// can be handed to any number of readers and threads without copying.
#pragma once

#include <memory>
#include <variant>

#include "engine/conversation/message.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::conversation {

class Payload {
 public:
  // No payload.
  Payload() = default;
  // Implicit, so that a Message can be passed wherever a Payload is expected.
  Payload(Message m);  // NOLINT(google-explicit-constructor)
  // A record or key/value object. A JSON null gives no payload.
  static Payload FromJson(platform::json::Ordered v);

  bool empty() const { return value_ == nullptr; }
  bool IsMessage() const { return message() != nullptr; }
  // The message, or null when the payload holds none. Valid as long as a
  // copy of this Payload lives.
  const Message* message() const;
  // The same message as a handle that keeps it alive on its own; null when
  // the payload holds none.
  std::shared_ptr<const Message> shared_message() const;
  // The JSON value, or null when the payload is empty or a Message.
  const platform::json::Ordered* json() const;

  // The payload as the JSON value it is written as: null when empty, a
  // Message with its own keys (see message_json.h), a JSON value as it is.
  // Fails only for a Message whose tool-call arguments are not valid JSON.
  platform::Result<platform::json::Ordered> ToJson() const;

 private:
  using Value = std::variant<Message, platform::json::Ordered>;
  std::shared_ptr<const Value> value_;
};

}  // namespace brevon::conversation
