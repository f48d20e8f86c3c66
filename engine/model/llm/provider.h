// The model contract: how the engine asks a language model for an answer,
// independent of how the model is reached.
//
// One Provider serves the whole process: every turn, child agent, reviewer
// and team worker calls it at the same time, so implementations keep no
// per-call state in shared fields and every method is thread-safe.
#pragma once

#include <functional>
#include <string>

#include "engine/model/llm/usage.h"
#include "engine/conversation/message.h"
#include "engine/model/wire/request.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::llm {

// One increment of a streamed answer: exactly one of the two is set, and an
// empty increment is never delivered.
struct Delta {
  std::string Text;
  std::string Reasoning;

  friend bool operator==(const Delta&, const Delta&) = default;
};

using DeltaFunc = std::function<void(const Delta&)>;

// The answer of one model call. Message has role "assistant" and holds at
// most one "text" block (the whole answer text, left out when there is none)
// followed by one "tool_call" block per call in the model's order; every call
// has a name and valid JSON arguments ("{}" when none arrived). A successful
// call has at least one block.
struct Response {
  conversation::Message Message;
  llm::Usage Usage;

  friend bool operator==(const Response&, const Response&) = default;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Blocks until the whole answer is in. Errors that classify a gateway
  // failure carry a ServiceError payload telling whether a retry may help.
  virtual platform::Result<Response> Complete(const platform::Context& ctx, const wire::Request& req) = 0;
};

// Offered by providers that can stream. `on_delta` may be empty; when set it
// is called on the calling thread, in arrival order, once per non-empty
// increment, and never after Stream returns. The Response holds the whole
// answer in the same form as Complete's; the deltas are only a preview.
class Streamer {
 public:
  virtual ~Streamer() = default;
  virtual platform::Result<Response> Stream(const platform::Context& ctx, const wire::Request& req,
                                            const DeltaFunc& on_delta) = 0;
};

// The provider's streaming side, or null when it cannot stream; callers then
// fall back to Complete.
inline Streamer* AsStreamer(Provider& p) { return dynamic_cast<Streamer*>(&p); }

// Gives the signed-in account's bearer token. An error or an empty token
// means none is available; the gateway client then uses its configured key.
// Called once at the start of every gateway request, from any thread; an
// implementation may refresh the token meanwhile.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  virtual platform::Result<std::string> AccessToken(const platform::Context& ctx) = 0;
};

}  // namespace brevon::llm
