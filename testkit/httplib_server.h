// A bare cpp-httplib server on 127.0.0.1 with a port chosen by the system,
// for fakes of outside services that need control over the wire itself
// (chunk timing, stalls, dropped connections). Tests of our own handlers use
// LoopbackServer instead.
//
// Register handlers on server() before Start(); the server runs on a thread
// the HttplibServer owns and joins. Handlers that wait (stalls in a stream)
// should wait through Sleep(), which returns early once the server stops, so
// that destruction never hangs on a handler.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace brevon::testkit {

class HttplibServer {
 public:
  HttplibServer();
  ~HttplibServer();
  HttplibServer(const HttplibServer&) = delete;
  HttplibServer& operator=(const HttplibServer&) = delete;

  httplib::Server& server() { return server_; }
  // Sends every request of the usual methods, any path, to `handler`.
  void HandleAll(const httplib::Server::Handler& handler);
  // Starts serving; the port accepts connections from construction on.
  void Start();
  // Stops serving, wakes sleeping handlers and joins the thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Waits `d`; false when it returned early because the server is stopping.
  bool Sleep(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listen_returned_{false};
  std::mutex mu_;  // guards nothing but the wake-up of Sleep
  std::condition_variable wake_;
  std::jthread thread_;
};

}  // namespace brevon::testkit
