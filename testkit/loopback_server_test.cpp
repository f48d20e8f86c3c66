/*
 * Sends real client requests to a LoopbackServer and checks plain replies, rebuilt forms,
 * streaming and a client that leaves. Handlers run on other threads, so what they saw travels back
 * in the reply or through a promise.
 */
#include "testkit/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>

namespace brevon::testkit {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

TEST(LoopbackServer, PlainReplyWithHeadersAndBody) {
  LoopbackServer server([](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Content-Type", "application/json");
    // The account itself holds a bar and the query is decoded, so "p|a", "a%20b" and "body" come
    // back as "p|a|a b|body".
    w.header().Set("X-Seen", r.header.Get("X-Halvex-Account") + "|" + r.Query("q") + "|" + r.body);
    w.WriteHeader(201);
    w.Write("{\"ok\":true}\n");
  });
  httplib::Client cli("127.0.0.1", server.port());
  auto res = cli.Post("/api/x?q=a%20b", httplib::Headers{{"X-Halvex-Account", "p|a"}}, "body", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("X-Seen"), "p|a|a b|body");
}

TEST(LoopbackServer, AFormReachesTheHandlerAsAForm) {
  LoopbackServer server([](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("X-Type", r.header.Get("Content-Type"));
    w.WriteHeader(200);
    w.Write(r.body);
  });
  httplib::Client cli("127.0.0.1", server.port());
  // project_id is sent first but expected last, as the parts are rebuilt in name order. The
  // control byte and line break in the file must come through unchanged.
  httplib::MultipartFormDataItems items = {{"project_id", "p1", "", ""},
                                           {"file", "a\x01\r\nb", "SKILL.md", "text/markdown"}};
  auto res = cli.Post("/api/cloud/skills", items);
  ASSERT_TRUE(res);
  const std::string boundary = "loopback-form-boundary-7d1f";
  EXPECT_EQ(res->get_header_value("X-Type"), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(res->body,
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"SKILL.md\"\r\n" +
                "Content-Type: text/markdown\r\n\r\na\x01\r\nb\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\np1\r\n--" + boundary + "--\r\n");
}

TEST(LoopbackServer, FlushedFramesArriveBeforeHandlerReturns) {
  // Holds the handler back until the client has seen the first frame. If the server kept the reply
  // until the handler returned, the release would never come.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopbackServer server([released](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("event: started\ndata: {}\n\n");
    w.Flush();
    released.wait();
    w.Write("event: done\ndata: null\n\n");
  });
  httplib::Client cli("127.0.0.1", server.port());
  std::string got;
  bool released_once = false;
  auto res = cli.Get("/stream", [&](const char* data, size_t n) {
    got.append(data, n);
    // The receiver runs again for later data, and setting a promise twice throws.
    if (!released_once) {
      // The first frame came while the handler is still blocked.
      EXPECT_EQ(got, "event: started\ndata: {}\n\n");
      released_once = true;
      release.set_value();
    }
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(got, "event: started\ndata: {}\n\nevent: done\ndata: null\n\n");
}

TEST(LoopbackServer, ClientGoneCancelsRequestContext) {
  // Declared before the server and so destroyed after it: the handler uses it by reference, and
  // the server's destructor waits for handlers.
  std::promise<bool> cancelled;
  LoopbackServer server([&](http::ResponseWriter& w, http::Request& r) {
    w.Write("first");
    w.Flush();
    // Wait for the client to drop the stream; it never writes again.
    cancelled.set_value(!r.ctx.WaitFor(10s));
  });
  {
    httplib::Client cli("127.0.0.1", server.port());
    // Returning false makes the client give up the reply after the first piece.
    cli.Get("/s", [&](const char*, size_t) { return false; });
  }
  auto fut = cancelled.get_future();
  // Longer than the handler's 10 s wait, so a missing cancel shows up as a false result, not as a
  // timeout here.
  ASSERT_EQ(fut.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

}  // namespace
}  // namespace brevon::testkit
