#include "testkit/httplib_server.h"

#include <cstdlib>

#include <fmt/format.h>

namespace brevon::testkit {

HttplibServer::HttplibServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    fmt::print(stderr, "testkit: cannot bind a loopback port\n");
    std::abort();
  }
  // Stalled streams in tests may last a while; the defaults (5 s) would cut
  // a slow client's reads short on a loaded machine.
  server_.set_read_timeout(std::chrono::seconds(60));
  server_.set_write_timeout(std::chrono::seconds(60));
}

HttplibServer::~HttplibServer() { Stop(); }

void HttplibServer::Start() {
  if (thread_.joinable() || listen_returned_) return;
  thread_ = std::jthread([this] {
    server_.listen_after_bind();
    listen_returned_ = true;
  });
}

void HttplibServer::Stop() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // httplib closes the listening socket only from a running loop, so a
  // server that never started is started to be stopped.
  Start();
  if (thread_.joinable()) {
    // stop() is a no-op until the listening loop runs.
    while (!server_.is_running() && !listen_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
}

std::string HttplibServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool HttplibServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void HttplibServer::HandleAll(const httplib::Server::Handler& handler) {
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
}

}  // namespace brevon::testkit
