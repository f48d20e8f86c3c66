/*
 * A reader thread sends the POST, appends the reply to body_ as it arrives and wakes waiters
 * through cv_. When the send returns, it stores status and headers and sets ended_. Callers either
 * wait on the body so far or join the reader in Finish; mu_ guards all they share.
 */
#include "testkit/streamed_reply.h"

namespace brevon::testkit {

StreamedReply::StreamedReply(int port, std::string path, std::string body, httplib::Headers headers,
                             std::chrono::seconds read_timeout) {
  // reader_ is the last member, so it is destroyed, and joined, before the mutex and buffers it
  // uses. Destroying a running reply therefore waits for its end.
  reader_ = std::jthread(
      [this, port, path = std::move(path), body = std::move(body), headers = std::move(headers), read_timeout] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(read_timeout);
        httplib::Request req;
        req.method = "POST";
        req.path = path;
        req.headers = headers;
        req.body = body;
        req.set_header("Content-Type", "application/json");
        req.content_receiver = [this](const char* data, size_t n, uint64_t, uint64_t) {
          std::scoped_lock lock(mu_);
          body_.append(data, n);
          cv_.notify_all();
          return true;
        };
        auto res = cli.send(req);
        std::scoped_lock lock(mu_);
        if (res) {
          status_ = res->status;
          headers_ = res->headers;
        }
        // Set for a failed send too, so waiters wake; status_ then stays 0.
        ended_ = true;
        cv_.notify_all();
      });
}

bool StreamedReply::WaitUntil(const std::function<bool(const std::string& body, bool ended)>& ready,
                              std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // `ready` runs with mu_ held, so it must not call status(), headers() or another wait on this
  // object.
  return cv_.wait_for(lock, limit, [&] { return ready(body_, ended_); });
}

std::string StreamedReply::WaitFor(std::string_view needle, std::chrono::milliseconds limit) {
  (void)WaitUntil([&](const std::string& body, bool ended) { return ended || body.find(needle) != std::string::npos; },
                  limit);
  std::scoped_lock lock(mu_);
  return body_;
}

std::string StreamedReply::Finish() {
  if (reader_.joinable()) reader_.join();
  std::scoped_lock lock(mu_);
  return body_;
}

int StreamedReply::status() {
  std::scoped_lock lock(mu_);
  return status_;
}

httplib::Headers StreamedReply::headers() {
  std::scoped_lock lock(mu_);
  return headers_;
}

// Takes the first id: `"turnId":"t1"` gives t1. An id whose closing quote has not arrived gives
// "", not a cut-off id.
std::string StreamedReply::TurnID(std::string_view stream) {
  constexpr std::string_view kMarker = "\"turnId\":\"";
  const size_t at = stream.find(kMarker);
  if (at == std::string_view::npos) return "";
  const size_t from = at + kMarker.size();
  const size_t end = stream.find('"', from);
  if (end == std::string_view::npos) return "";
  return std::string(stream.substr(from, end - from));
}

}  // namespace brevon::testkit
