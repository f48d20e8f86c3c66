// A request to the local API as the window makes it, for handler tests that
// call a route table directly instead of over a socket.
#pragma once

#include <string>

#include "platform/http/server.h"

namespace brevon::testkit {

// `target` is the path with an optional query; the host is the window's
// ("app") and no Origin is set, as on the interface's own requests.
inline platform::http::Request RequestTo(std::string method, const std::string& target, std::string body = "") {
  platform::http::Request r;
  r.method = std::move(method);
  size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.host = "app";
  r.body = std::move(body);
  return r;
}

}  // namespace brevon::testkit
