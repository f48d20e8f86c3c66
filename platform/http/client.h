// An HTTP client over libcurl.
//
// Each request gets its own curl handles, so nothing (connections, cookies,
// DNS answers) carries over from one request to the next and a Client can be
// shared by any number of threads without locks. Redirects are never
// followed: a 3xx comes back as it is and the caller decides, so a credential
// in a request header never travels to a host the caller did not name.
//
// The transfer runs on the calling thread. `Send` returns once the status
// line and headers are in; the body is then pulled with `ClientResponse::Read`.
// Cancelling the request's context wakes the transfer at once, even while the
// peer is silent, and the call fails with an error for which
// `platform::Is(err, ctx.Err())` holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/server.h"

namespace brevon::platform::http {

// Gives an already connected TCP socket for `host` (without brackets for an
// IPv6 literal) and `port`. The client takes ownership of the descriptor and
// closes it exactly once. When a request has a dialer the client neither
// resolves the host nor connects by itself, and ignores proxies.
using Dialer = std::function<Result<int>(const Context& ctx, const std::string& host, int port)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  Header header;    // sent as given, in order; no header is added besides Host
                    // (and Content-Length / Transfer-Encoding for a body)
  std::string body;

  // Limit for the whole exchange, connecting through reading the last body
  // byte; zero means none beyond the context's own deadline.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection; zero means curl's default.
  std::chrono::milliseconds connect_timeout{0};
  Dialer dialer;
  // Ignore http_proxy, https_proxy, all_proxy and no_proxy from the
  // environment and connect directly.
  bool ignore_proxy_env = false;
  // Value for Accept-Encoding, with transparent decoding ("" sends none).
  std::string accept_encoding;
};

// A reply whose body is still on the wire. Owns the transfer: destroying it
// before the body was read to the end aborts the transfer quietly, which is
// how a caller stops reading (a size cap, enough data). Not thread-safe: one
// thread reads it; only Interrupt may be called from another.
class ClientResponse {
 public:
  struct Transfer;  // defined in http_client.cpp
  explicit ClientResponse(std::unique_ptr<Transfer> t);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  int status() const;
  // Reply headers in arrival order.
  const http::Header& header() const;

  // Appends at most `max` body bytes to `out`, waiting for at least one.
  // Returns the number appended; 0 means the body has ended. A transfer that
  // breaks off, times out or is cancelled fails.
  Result<size_t> Read(std::string& out, size_t max);
  // Reads to the end, or until `limit` bytes are in (then stops quietly).
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // True once the body has been read to its end.
  bool AtEnd() const;
  // Makes a Read that waits for the peer, now or later, fail at once: for
  // a caller that reads on one thread and has stopped wanting the body on
  // another. Thread-safe.
  void Interrupt();

 private:
  std::unique_ptr<Transfer> t_;
};

// A reply with its whole body (as read by Client::Fetch).
struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  bool truncated = false;  // the body was cut at the limit or by the callback
};

class Client {
 public:
  struct Options {
    // Applied to every request whose own timeout is zero.
    std::chrono::milliseconds timeout{0};
  };
  Client();
  explicit Client(Options options);

  // Sends the request and waits for the reply's status and headers.
  // Errors read `<Method> "<url>": <reason>`.
  Result<ClientResponse> Send(const Context& ctx, const ClientRequest& req) const;

  // Sends the request and gives the body to `on_body` chunk by chunk, as it
  // arrives; `on_body` returns false to stop the transfer, which is not an
  // error (the reply is marked truncated). Without `on_body` the body is
  // collected into the reply, at most `limit` bytes.
  using BodyFunc = std::function<bool(std::string_view chunk)>;
  Result<Reply> Fetch(const Context& ctx, const ClientRequest& req, const BodyFunc& on_body = {},
                      size_t limit = SIZE_MAX) const;

 private:
  Options options_;
};

// Checks that `url` is an absolute http or https address curl can use.
// Fails with `parse "<url>": <reason>`.
Status CheckURL(std::string_view url);

// The reason phrase of a status code, "" when unknown.
std::string_view StatusText(int code);

}  // namespace brevon::platform::http
