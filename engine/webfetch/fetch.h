// Guarded fetching of one public web page.
//
// Fetch checks the URL, resolves the host once and refuses it unless every
// address is public, then connects only to those checked addresses, whatever
// name the exchange asks for, so a name that changes its answer between the
// check and the connection (DNS rebinding) cannot reach a private address.
// Redirects are followed by this code, within the requested origin only.
// No proxy from the environment, no cookies, no connection reuse: each
// Fetch builds its own transport and drops it when it returns.
//
// Fetch runs on the calling thread and may run on several threads at once.
// The caller's context cancels the lookup, the connection and the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/webfetch/address.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/net/url.h"

namespace brevon::webfetch {

inline constexpr size_t kMaxBody = 262144;

struct Page {
  std::string url;           // of the last request made, normalised
  int status = 0;            // of the final response, errors included
  std::string content_kind;  // "html" or "text"
  std::string body;          // the first kMaxBody bytes, as they came
  bool truncated = false;    // the body was longer

  // Markup removed (for "html"), references decoded, white space collapsed.
  std::string Text() const;
  // The decoded, trimmed first title element, or "".
  std::string Title() const;
};

// Opens a TCP connection to one checked address within `limit`; the caller
// owns the socket. The default is a plain connect; tests put a loopback
// server behind any address.
using Connector = std::function<platform::Result<int>(const platform::Context& ctx, const IP& ip, uint16_t port,
                                                      std::chrono::milliseconds limit)>;

Connector DirectConnector();

struct Limits {
  std::chrono::milliseconds connect{10000};    // per pinned address
  std::chrono::milliseconds handshake{10000};  // TLS, after connecting
  std::chrono::milliseconds headers{10000};    // after the request was sent
  std::chrono::milliseconds exchange{20000};   // everything, redirects and body included
};

struct FetchOptions {
  Resolver resolver = SystemResolver();
  Connector connector = DirectConnector();
  Limits limits;
};

// Fetches `url`. Every error wraps one of the kinds of errors.h or begins
// with "webfetch: ".
platform::Result<Page> Fetch(const platform::Context& ctx, std::string_view url, const FetchOptions& options = {});

// "scheme://host" with the host exactly as written, port included.
std::string OriginOf(const platform::url::URL& u);

}  // namespace brevon::webfetch
