// Serves any platform::http::Handler on 127.0.0.1 with a random port, so
// tests (and browser tests) can reach the program's real handlers over HTTP.
// Test code only: the program itself never listens on a socket.
//
// Each request runs the handler on a thread of its own; the reply streams to
// the client as the handler writes and flushes. The request's context is
// cancelled when the client goes away. The server owns its listening thread
// and joins it, and every handler thread, when destroyed.
#pragma once

#include <memory>
#include <string>

#include "platform/http/server.h"

namespace brevon::testkit {

class LoopbackServer {
 public:
  explicit LoopbackServer(platform::http::Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevon::testkit
