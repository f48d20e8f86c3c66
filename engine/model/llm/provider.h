// The model contract: how the engine asks a language model for an answer,
// independent of how the model is reached.
//
// One Provider serves the whole process: every turn, child agent, reviewer
// and team worker calls it at the same time, so implementations keep no
// per-call state in shared fields and every method is thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/model/llm/usage.h"
#include "engine/conversation/message.h"
#include "engine/model/wire/request.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"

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

// The answer of the gateway's command decision service.
struct DecisionResponse {
  std::string Decision;
  double Confidence = 0;
  std::string Risk;
  bool Authorized = false;

  friend bool operator==(const DecisionResponse&, const DecisionResponse&) = default;
};

// Everything beyond Complete has a default that stands for "not offered", so
// a provider overrides only what it can do and callers never probe its type.
class Provider {
 public:
  virtual ~Provider() = default;
  // Blocks until the whole answer is in. Errors that classify a gateway
  // failure carry a ServiceError payload telling whether a retry may help.
  virtual platform::Result<Response> Complete(const platform::Context& ctx, const wire::Request& req) = 0;

  // `on_delta` may be empty; when set it is called on the calling thread, in
  // arrival order, once per non-empty increment, and never after Stream
  // returns. The Response holds the whole answer in the same form as
  // Complete's; the deltas are only a preview. A provider that cannot stream
  // keeps the default, which completes the answer and delivers no increment.
  virtual platform::Result<Response> Stream(const platform::Context& ctx, const wire::Request& req,
                                            const DeltaFunc& on_delta) {
    (void)on_delta;
    return Complete(ctx, req);
  }

  // A request to one of the gateway's own endpoints (`path` under its base,
  // with its credential and headers), or nullopt when the provider is not a
  // gateway client; the caller then addresses the endpoint itself. The
  // context only serves credential look-ups; send the request with the
  // context that should bound it.
  virtual platform::Result<std::optional<platform::http::ClientRequest>> EndpointRequest(
      const platform::Context& ctx, std::string_view method, std::string_view path,
      std::optional<std::string> body) const {
    (void)ctx, (void)method, (void)path, (void)body;
    return std::optional<platform::http::ClientRequest>{};
  }

  // Whether Decide reaches a command decision service.
  virtual bool OffersDecisions() const { return false; }
  // `state` is the review state as raw JSON, embedded as a value.
  virtual platform::Result<DecisionResponse> Decide(const platform::Context& ctx, std::string_view model,
                                                    std::string_view state) const {
    (void)ctx, (void)model, (void)state;
    return platform::Fail("llm: this provider offers no decision service");
  }
};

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
