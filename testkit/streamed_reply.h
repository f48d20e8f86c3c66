// A POST to the local API whose streamed reply (a turn's events) is read on
// a thread of its own as it arrives, so that a test can act while the turn
// runs: answer its questions, steer it, stop it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brevon::testkit {

class StreamedReply {
 public:
  // Sends `body` as JSON to `path` on 127.0.0.1:`port`; a reply silent for
  // `read_timeout` ends the read.
  StreamedReply(int port, std::string path, std::string body, httplib::Headers headers = {},
                std::chrono::seconds read_timeout = std::chrono::seconds(180));
  StreamedReply(const StreamedReply&) = delete;
  StreamedReply& operator=(const StreamedReply&) = delete;

  // Waits until `ready` holds for the body so far and whether the reply has
  // ended, at most `limit`; false when the time ran out first.
  bool WaitUntil(const std::function<bool(const std::string& body, bool ended)>& ready,
                 std::chrono::milliseconds limit);
  // Waits until the body holds `needle` or the reply has ended, at most
  // `limit`; the body so far.
  std::string WaitFor(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Waits for the end of the reply; the whole body.
  std::string Finish();
  // Once the reply has ended: its status (0 when none came) and headers.
  int status();
  httplib::Headers headers();

  // The turn's id in a stream's "started" event; empty without one.
  static std::string TurnID(std::string_view stream);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  bool ended_ = false;
  int status_ = 0;
  httplib::Headers headers_;
  std::jthread reader_;
};

}  // namespace brevon::testkit
