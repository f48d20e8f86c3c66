/*
 * Runs the client against HTTP servers inside the test process, so requests and replies cross real
 * loopback sockets, and checks the status phrases from a table. A server test registers its
 * handlers, starts the server, then calls Send or Fetch and compares the reply, the error text or
 * what a handler recorded. Handlers run on server threads, so Echo stores each request in a Seen
 * under its mutex, and a latch orders the two sides in the streaming test. Stalling supplies the
 * replies that hang, which the cancel and deadline tests need in order to catch a call while it
 * waits.
 */
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "testkit/httplib_server.h"

namespace brevon::platform::http {
namespace {

using namespace std::chrono_literals;
using testkit::HttplibServer;

// Filled on a server thread and read on the test's thread, so both sides take `mu` before touching
// the other fields. A later request overwrites the earlier one.
struct Seen {
  std::mutex mu;
  std::string method, body, host;
  httplib::Headers headers;
};

// Answers every path the same way and remembers the last request.
void Echo(HttplibServer& s, Seen& seen) {
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::scoped_lock lock(seen.mu);
      seen.method = req.method;
      seen.body = req.body;
      seen.headers = req.headers;
      seen.host = req.get_header_value("Host");
    }
    res.set_header("X-Reply", "yes");
    // The path "/echo" returns the request body unchanged, which lets a test check large bodies in
    // both directions. Other paths name themselves: "/a/b" gives "hello /a/b".
    res.set_content(req.path == "/echo" ? req.body : "hello " + req.path, "text/plain");
  };
  s.server().Get(".*", handler);
  s.server().Post(".*", handler);
}

// Returns a connected blocking socket that the caller must close, or -1 when the connect fails; in
// that case the descriptor is already closed here.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpClient, SendsExactlyTheGivenHeadersAndBody) {
  // Declared first, so the server has stopped before what it records goes.
  Seen seen;
  HttplibServer s;
  Echo(s, seen);
  s.Start();

  Client c;
  ClientRequest req;
  req.method = "POST";
  req.url = s.base_url() + "/a/b";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer k");
  req.body = std::string(5000, 'x');  // large enough that curl would otherwise ask "Expect: 100-continue"
  auto reply = c.Fetch(Context::Background(), req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello /a/b");
  // The server sent "X-Reply": asking in lower case checks that lookup ignores case.
  EXPECT_EQ(reply->header.Get("x-reply"), "yes");
  EXPECT_FALSE(reply->truncated);

  std::scoped_lock lock(seen.mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, req.body);
  // For a POST body libcurl adds a form content type of its own unless the caller's replaces it,
  // so the count matters as well as the value.
  EXPECT_EQ(seen.headers.count("Content-Type"), 1u);
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen.headers.find("Authorization")->second, "Bearer k");
  // libcurl sends Accept by default, so its absence has to be arranged by the client and is not a
  // given.
  for (const char* absent : {"Accept", "Expect", "User-Agent", "Accept-Encoding", "Cookie"}) {
    EXPECT_EQ(seen.headers.count(absent), 0u) << absent;
  }
}

// The Location header must reach the caller untouched, while the hit counter on the target shows
// that no second request was made.
TEST(HttpClient, DoesNotFollowRedirects) {
  HttplibServer s;
  int hits = 0;
  s.server().Get("/from", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 302); });
  s.server().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("moved", "text/plain");
  });
  s.Start();
  ClientRequest req;
  req.url = s.base_url() + "/from";
  req.header.Set("Authorization", "Bearer secret");
  auto reply = Client().Fetch(Context::Background(), req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header.Get("Location"), "/to");
  EXPECT_EQ(hits, 0);
}

TEST(HttpClient, StreamsBodyBeforeItEnds) {
  HttplibServer s;
  // Holds the server between its two chunks. If Send or Read waited for the whole body, client and
  // server would wait for each other and the test would hang.
  std::latch first_read(1);
  s.server().Get("/s", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("one", 3);
      // The second chunk only goes out once the client has seen the first.
      first_read.wait();
      sink.write("two", 3);
      sink.done();
      return true;
    });
  });
  s.Start();
  ClientRequest req;
  req.url = s.base_url() + "/s";
  auto resp = Client().Send(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header().Get("content-type"), "text/plain");
  std::string got;
  // Asks for up to 100 bytes but must return with the 3 that are there; "two" cannot be among
  // them, because the latch is still closed.
  auto n = resp->Read(got, 100);
  ASSERT_TRUE(n);
  EXPECT_EQ(got, "one");
  first_read.count_down();
  auto rest = resp->ReadAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "two");
  EXPECT_TRUE(resp->AtEnd());
}

// A server that sends headers and a first chunk, then says nothing more.
void Stalling(HttplibServer& s) {
  s.server().Get("/stall", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&s](size_t, httplib::DataSink& sink) {
      // Nine bytes: "data: x" is seven and the two newlines complete the event. Sending them lets
      // Send and one Read succeed before the stall begins.
      sink.write("data: x\n\n", 9);
      s.Sleep(60s);
      return false;
    });
  });
  s.server().Get("/silent", [&s](const httplib::Request&, httplib::Response& res) {
    // Sleeps before any reply is set, so the client is still waiting for the status line and Send
    // itself is what blocks.
    s.Sleep(60s);
    res.set_content("late", "text/plain");
  });
}

// Covers both places where a call can wait: Send before the headers arrive, and Read in the middle
// of a body. Both must end with the same error text.
TEST(HttpClient, CancelWakesAStalledTransferPromptly) {
  struct Case {
    const char* path;
    bool body_phase;  // stalled while reading the body, else waiting for headers
  };
  for (const Case& tc : {Case{"/stall", true}, Case{"/silent", false}}) {
    SCOPED_TRACE(tc.path);
    HttplibServer s;
    Stalling(s);
    s.Start();
    auto [ctx, cancel] = WithCancel(Context::Background());
    ClientRequest req;
    req.url = s.base_url() + tc.path;
    // Cancelled while the transfer waits; in the body phase only once the
    // first chunk has been read, which a slow machine may not have done
    // within any fixed time.
    std::jthread canceller;
    auto cancel_soon = [&canceller, cancel = cancel] {
      canceller = std::jthread([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    };
    const auto start = Clock::now();
    Error err("none");
    // Send blocks in this case, so the cancel has to be armed before the call.
    if (!tc.body_phase) cancel_soon();
    auto resp = Client().Send(ctx, req);
    if (tc.body_phase) {
      ASSERT_TRUE(resp) << resp.error().message();
      std::string out;
      auto n = resp->Read(out, 1024);
      ASSERT_TRUE(n);
      EXPECT_EQ(out, "data: x\n\n");
      cancel_soon();
      // The only chunk was consumed by the Read above, so this one has nothing to return and must
      // wait until the cancel ends it.
      auto more = resp->Read(out, 1024);
      ASSERT_FALSE(more);
      err = more.error();
    } else {
      ASSERT_FALSE(resp);
      err = resp.error();
    }
    // The server stalls for a minute: ending well before that means the
    // cancel woke the transfer. A tighter bound would measure the machine.
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_TRUE(Is(err, ErrCanceled())) << err.message();
    EXPECT_EQ(err.message(), "Get \"" + req.url + "\": context canceled");
  }
}

TEST(HttpClient, DeadlinesAndTimeouts) {
  HttplibServer s;
  Stalling(s);
  s.Start();
  ClientRequest req;
  req.url = s.base_url() + "/silent";

  // Two limits of equal length are told apart by their errors: the context's deadline must match
  // ErrDeadlineExceeded, while the client's own timeout is recognised by its text.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto resp = Client().Send(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded())) << resp.error().message();

  // The request leaves its own timeout at zero, so the 200 ms from the client's options apply.
  Client limited(Client::Options{.timeout = 200ms});
  auto timed = limited.Send(Context::Background(), req);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().message().starts_with("Get \"" + req.url + "\": ")) << timed.error().message();
  EXPECT_NE(timed.error().message().find("timed out"), std::string::npos) << timed.error().message();
}

TEST(HttpClient, TransportFailures) {
  // A port that was just free: nothing listens there.
  int dead_port;
  {
    // The inner block destroys the probe before the request is made, so the port is no longer held
    // by it.
    HttplibServer probe;
    dead_port = probe.port();
  }
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/x";
  auto refused = Client().Send(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + req.url + "\": ")) << refused.error().message();

  req.url = "ftp://127.0.0.1/x";
  auto scheme = Client().Send(Context::Background(), req);
  ASSERT_FALSE(scheme);
  // The full text is compared to show that the scheme itself was refused; a failed connection
  // would give a different reason.
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, BodyThatBreaksOffFailsTheRead) {
  HttplibServer s;
  s.server().Get("/drop", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;  // closes the connection without the last chunk
    });
  });
  s.Start();
  ClientRequest req;
  req.url = s.base_url() + "/drop";
  auto resp = Client().Send(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  std::string out;
  // Stays Ok if the loop leaves through a Read of 0, the clean end. Only a failed Read replaces
  // it, so the check below tells a broken body from a finished one.
  Status end = Ok();
  for (;;) {
    auto n = resp->Read(out, 1024);
    if (!n) {
      end = Fail(n.error());
      break;
    }
    if (*n == 0) break;
  }
  // Bytes that arrived before the break are still delivered, whether the failure shows up on the
  // second Read or later.
  EXPECT_EQ(out, "partial");
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().message().starts_with("Get \"" + req.url + "\": ")) << end.error().message();
}

TEST(HttpClient, BodyLimitsAndStoppingAreNotFailures) {
  HttplibServer s;
  s.server().Get("/ten",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "text/plain"); });
  s.server().Get("/endless", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&s](size_t, httplib::DataSink& sink) {
      std::string block(4096, 'z');
      // Leaves the loop when the server is stopping, or through a failed write once the client has
      // dropped the connection.
      while (!s.stopping()) {
        if (!sink.write(block.data(), block.size())) return false;
      }
      return false;
    });
  });
  s.Start();
  Client c;
  ClientRequest req;
  req.url = s.base_url() + "/ten";
  struct Case {
    size_t limit;
    std::string body;
    bool truncated;
  };
  // The body has 10 bytes. A limit of 10 fits exactly and is not a cut, 9 loses the last digit,
  // and 0 keeps nothing but still succeeds and counts as truncated.
  for (const Case& tc : {Case{10, "0123456789", false}, Case{9, "012345678", true}, Case{0, "", true}}) {
    auto r = c.Fetch(Context::Background(), req, {}, tc.limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, tc.body) << tc.limit;
    EXPECT_EQ(r->truncated, tc.truncated) << tc.limit;
  }

  req.url = s.base_url() + "/endless";
  size_t seen = 0;
  auto stopped = c.Fetch(Context::Background(), req, [&](std::string_view chunk) {
    seen += chunk.size();
    // The chunk that crosses 100000 has already been counted in full, so the total may end above
    // that number and is checked with "at least".
    return seen < 100000;
  });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->truncated);
  EXPECT_GE(seen, 100000u);

  auto capped = c.Fetch(Context::Background(), req, {}, 50000);
  ASSERT_TRUE(capped) << capped.error().message();
  // Unlike the callback, the limit cuts inside a chunk: 50000 bytes are 12 blocks of 4096 (49152)
  // and 848 bytes of the next.
  EXPECT_EQ(capped->body.size(), 50000u);
  EXPECT_TRUE(capped->truncated);
}

TEST(HttpClient, DialerSuppliesTheConnection) {
  Seen seen;
  HttplibServer s;
  Echo(s, seen);
  s.Start();

  std::string dialed_host;
  int dialed_port = 0;
  int dialed_fd = -1;
  ino_t dialed_ino = 0;
  ClientRequest req;
  // The name does not resolve: only the dialer can reach the server.
  req.url = "http://gateway.invalid:" + std::to_string(s.port()) + "/via";
  req.dialer = [&](const Context&, const std::string& host, int port) -> Result<int> {
    // Both requests below share these variables and each one dials, so at the end they describe
    // the second request's socket.
    dialed_host = host;
    dialed_port = port;
    dialed_fd = ConnectLoopback(s.port());
    struct stat st {};
    fstat(dialed_fd, &st);
    dialed_ino = st.st_ino;
    return dialed_fd;
  };
  {
    auto reply = Client().Fetch(Context::Background(), req);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "hello /via");
  }
  // Bodies larger than any socket buffer cross the connection both ways.
  ClientRequest big = req;
  big.method = "POST";
  big.url = "http://gateway.invalid:" + std::to_string(s.port()) + "/echo";
  // Grows to 228890 bytes: 188890 digits and 40000 commas. The counting text makes a lost,
  // repeated or swapped piece visible in the comparison.
  for (int i = 0; i < 40000; ++i) big.body += std::to_string(i) + ",";
  auto echoed = Client().Fetch(Context::Background(), big);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->body, big.body);

  EXPECT_EQ(dialed_host, "gateway.invalid");
  EXPECT_EQ(dialed_port, s.port());
  {
    std::scoped_lock lock(seen.mu);
    // The Host header must carry the name and port from the URL, although the socket really leads
    // to the loopback address.
    EXPECT_EQ(seen.host, "gateway.invalid:" + std::to_string(s.port()));
  }
  // The client closed the dialed socket: the descriptor is gone, or names a
  // different file that something else opened since.
  struct stat st {};
  if (fstat(dialed_fd, &st) == 0) {
    EXPECT_NE(st.st_ino, dialed_ino);
  }

  const Error refusal("blocked address");
  req.dialer = [&](const Context&, const std::string&, int) -> Result<int> { return Fail(refusal); };
  auto blocked = Client().Fetch(Context::Background(), req);
  ASSERT_FALSE(blocked);
  // The dialer's error has to stay recognisable through the added method and URL, so that callers
  // can test for it with Is.
  EXPECT_TRUE(Is(blocked.error(), refusal));
  EXPECT_EQ(blocked.error().message(), "Get \"" + req.url + "\": blocked address");
}

TEST(HttpClient, CanIgnoreProxyEnvironment) {
  Seen seen;
  HttplibServer s;
  Echo(s, seen);
  s.Start();
  int dead_port;
  {
    HttplibServer probe;
    dead_port = probe.port();
  }
  // A proxy at which nothing listens: a request that uses it must fail, and one that succeeds must
  // have gone directly.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ClientRequest req;
  req.url = s.base_url() + "/p";
  auto through_proxy = Client().Fetch(Context::Background(), req);
  req.ignore_proxy_env = true;
  auto direct = Client().Fetch(Context::Background(), req);
  ::unsetenv("http_proxy");
  // Checked only after the variable is removed, because a failing ASSERT returns at once and would
  // otherwise leave the proxy set for later tests in this process.
  EXPECT_FALSE(through_proxy);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->body, "hello /p");
}

TEST(HttpClient, StatusText) {
  // The last entry is a code without a standard phrase, which must give an empty text.
  const std::pair<int, std::string_view> cases[] = {
      {502, "Bad Gateway"},
      {429, "Too Many Requests"},
      {400, "Bad Request"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {421, "Misdirected Request"},
      {431, "Request Header Fields Too Large"},
      {520, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusText(code), text) << code;
}

}  // namespace
}  // namespace brevon::platform::http
