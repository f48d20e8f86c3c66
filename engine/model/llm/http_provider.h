// The client of the model gateway: chat completions (whole or streamed),
// the model list and the command decision service.
//
// For every request it picks the base address and the credential: the
// signed-in account's token on the account base when the token source gives
// one, else the configured API key on the gateway base. Requests are never
// redirected by the client, so neither credential reaches another host.
//
// One value serves the whole process. Its fields are set once at start-up
// and only read afterwards; every call keeps its state to itself, so calls
// run on any threads at once without locks. Nothing is logged: every failure
// is an error value, classified by a ServiceError payload where it says
// whether a retry may help.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/llm/provider.h"
#include "engine/model/llm/service_error.h"
#include "engine/model/llm/usage.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace brevon::llm {

struct ModelCard {
  std::string ID;
  std::string Description;
  int64_t ContextWindow = 0;
  int64_t MaxOutputTokens = 0;

  friend bool operator==(const ModelCard&, const ModelCard&) = default;
};

// The most one answer of the model may hold: its text, reasoning and
// tool-call arguments together (and, for an answer sent whole, its reply
// body). A gateway that sends more ends the request with an error, as a cut
// stream does, instead of taking the program's memory with it.
inline constexpr size_t kMaxAnswerBytes = size_t{64} * 1024 * 1024;

class HTTPProvider : public Provider {
 public:
  std::string BaseURL;
  // Used when no account token is available; may be empty (then no
  // Authorization header is sent).
  std::string APIKey;
  // The account service's application base, used with an account token.
  std::string OAuthBaseURL;
  std::shared_ptr<AccessTokenSource> OAuth;
  // Used when a Request names no model.
  std::string Model;
  // Sent as "X-Session-Id" when set.
  std::string SessionID;
  // Absent: each call uses a client with a 300-second overall limit.
  std::shared_ptr<const platform::http::Client> Client;
  // How much of an error reply to read; 0 or less means 4096.
  int64_t MaxErrorBodyBytes = 0;

  // A request to `path` under the chosen base, with the chosen credential
  // and the gateway headers. The context passed here only serves the token
  // source; send the request with the context that should bound it.
  platform::Result<platform::http::ClientRequest> NewEndpointRequest(const platform::Context& ctx,
                                                                     std::string_view method, std::string_view path,
                                                                     std::optional<std::string> body) const;
  platform::Result<std::optional<platform::http::ClientRequest>> EndpointRequest(
      const platform::Context& ctx, std::string_view method, std::string_view path,
      std::optional<std::string> body) const override;

  platform::Result<Response> Complete(const platform::Context& ctx, const wire::Request& req) override;
  platform::Result<Response> Stream(const platform::Context& ctx, const wire::Request& req,
                                    const DeltaFunc& on_delta) override;
  platform::Result<std::vector<ModelCard>> Models(const platform::Context& ctx) const;
  bool OffersDecisions() const override { return true; }
  platform::Result<DecisionResponse> Decide(const platform::Context& ctx, std::string_view model,
                                            std::string_view state) const override;

  // The chat completion body for `req` (exposed for tests and benchmarks).
  platform::Result<std::string> EncodeChatRequest(const wire::Request& req, bool stream) const;

 private:
  const platform::http::Client& HttpClient(std::optional<platform::http::Client>& own) const;
  platform::Result<platform::http::ClientResponse> SendChat(const platform::Context& ctx, const wire::Request& req,
                                                            bool stream) const;
  platform::Error ResponseError(std::string_view label, platform::http::ClientResponse& resp) const;
};

// Token usage normalised from the keys different providers use. `usage` may
// be null (no usage object).
Usage ParseUsage(const platform::json::Value* usage);

// A fresh, unique id for a tool call the gateway sent without one.
std::string FreshCallID();

namespace detail {
// The body of an answer sent whole, at most kMaxAnswerBytes; errors begin
// "llm: decoding response: ".
platform::Result<std::string> ReadAnswerBody(platform::http::ClientResponse& resp);
// Decodes a buffered completion body.
platform::Result<Response> ConsumeBufferedResponse(std::string_view body);
// Reads a server-sent event stream to its end; `ctx` is the request's.
platform::Result<Response> ConsumeStream(const platform::Context& ctx, platform::http::ClientResponse& resp,
                                         const DeltaFunc& on_delta);
// The same over any source of the stream's bytes: `next` gives the next
// piece, valid until it is called again, and an empty one at the end. Its
// errors come back wrapped as "llm: reading the stream: ...".
using PieceReader = std::function<platform::Result<std::string_view>()>;
platform::Result<Response> ConsumeEvents(const PieceReader& next, const DeltaFunc& on_delta);
}  // namespace detail

}  // namespace brevon::llm
