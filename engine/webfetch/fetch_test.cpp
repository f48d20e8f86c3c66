// Fetches through the connector seam (fake_network_test.h): no test here
// leaves this machine.
#include "engine/webfetch/fetch.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/webfetch/errors.h"
#include "engine/webfetch/fake_network_test.h"
#include "platform/net/dial.h"
#include "testkit/httplib_server.h"

namespace brevon::webfetch {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Result;
using namespace fakenet;

// Fixture that runs a local HTTP server and hands Fetch a fake resolver and connector, so the
// names under test look public while the bytes come from this process. GoogleTest builds a new
// fixture for each TEST_F, so the recorded dials and counters start empty in every test. Within
// one test they add up over successive Fetch calls unless they are cleared.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>Docs</title></head><body><p>Hello</p></body></html>", "text/html");
    });
    // The Location is relative: resolved against /old it becomes /next?x=1, so the test sees both
    // path resolution and the query being carried over.
    s.Get("/old", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "next?x=1");
    });
    s.Get("/next", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("next " + req.get_param_value("x"), "text/plain");
    });
    // Redirects to whatever the query asks for. get_param_value returns the decoded value, so
    // callers must percent-encode the target, as via() does in the SSRF test.
    s.Get("/r", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", req.get_param_value("to"));
    });
    // An endless chain in which /hop/1 points to /hop/2 and so on. No URL repeats, so only a count
    // of redirects can stop it, not a check for visited pages.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/hop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'x'), "text/plain");
    });
    // Exactly kMaxBody bytes, the boundary where nothing has to be cut; /big is the case beyond
    // it.
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxBody, 'y'), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<title>Not here</title>gone", "text/html");
    });
    // Echoes the request headers into the body. A header that was not sent reads as an empty
    // string, so "cookie=" followed directly by "|" proves that no cookie arrived.
    s.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("accept=" + req.get_header_value("Accept") + "|ua=" + req.get_header_value("User-Agent") +
                          "|cookie=" + req.get_header_value("Cookie") + "|host=" + req.get_header_value("Host"),
                      "text/plain");
    });
    // Sets a cookie and redirects to the echo page, so a client that stored cookies would show it
    // in the final body.
    s.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Set-Cookie", "session=secret; Path=/");
      res.set_header("Location", "/headers");
    });
    // Headers go out at once; the body never comes.
    s.Get("/png", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("image/png", [this](size_t, httplib::DataSink&) {
        server_.Sleep(60s);
        return false;
      });
    });
    // Sends the headers and seven bytes of body, then goes quiet. The wait for headers is over by
    // then, so only a limit on the whole exchange, or the caller's context, can end the fetch.
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        server_.Sleep(60s);
        return false;
      });
    });
    // Sleeps before anything is set on the response, so the client does not even get a status
    // line; this is what the header limit is tested with.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      server_.Sleep(60s);
      res.set_content("late", "text/plain");
    });
    s.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      ++loop_requests_;
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    // Started only after all routes are registered. Options() reads the port from this server, so
    // it is called from test bodies, which run after SetUp.
    server_.Start();
  }

  // Returns fresh options wired to the fixture's own state: every resolver made here counts into
  // lookups_ and every connector records into dials_. Tests change single fields of the result,
  // and calling it again brings back the default limits.
  FetchOptions Options() {
    FetchOptions o;
    o.resolver = FakeDNS(kNames, &lookups_);
    o.connector = dials_.To(server_.port());
    return o;
  }

  testkit::HttplibServer server_;
  Dials dials_;
  int lookups_ = 0;
  // Atomic because the /loop handler increments it on a server thread while the test body reads
  // it.
  std::atomic<int> loop_requests_{0};
};

// The spaces around the URL are part of the test: the page reports the trimmed form.
TEST_F(FetchTest, FetchesAPageThroughThePinnedAddress) {
  auto page = Fetch(Context::Background(), " http://docs.test/ ", Options());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->url, "http://docs.test/");
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->content_kind, "html");
  EXPECT_EQ(page->Title(), "Docs");
  // The title's text belongs to the page text, and removed tags leave no space behind, so "Docs"
  // and "Hello" run together.
  EXPECT_EQ(page->Text(), "DocsHello");
  EXPECT_FALSE(page->truncated);
  // The recorded dial shows the address and port the fetch asked for, the resolved address and
  // HTTP's default port 80, and not the port the local server listens on.
  EXPECT_EQ(dials_.seen, std::vector<std::string>{std::string(kPublicA) + ":80"});
}

TEST_F(FetchTest, SendsOnlyItsOwnHeadersAndKeepsNoCookies) {
  // A proxy in the environment must not be used: this one would refuse.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  // The variables are cleared right after this call and before the first ASSERT, since a failed
  // ASSERT returns from the test and would leave them set for later tests in the same process.
  auto page = Fetch(Context::Background(), "http://docs.test/set-cookie", Options());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // Host still carries the name although the connection was dialled by address, and has no port
  // because 80 is the default. The cookie is empty even though the previous response set one.
  EXPECT_EQ(page->body,
            "accept=text/html,text/plain,application/json,application/xml,text/*;q=0.9,*/*;q=0.1"
            "|ua=brevon-ai-cli/1.0 (+local agent)|cookie=|host=docs.test");
  EXPECT_EQ(page->url, "http://docs.test/headers");
}

TEST_F(FetchTest, FollowsSameOriginRedirects) {
  auto page = Fetch(Context::Background(), "http://docs.test/old", Options());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->url, "http://docs.test/next?x=1");
  EXPECT_EQ(page->body, "next 1");
  // Both requests went to the address checked once at the start.
  EXPECT_EQ(lookups_, 1);
  // Two requests gave two dials, so the redirect opened a connection of its own; it must use the
  // same address, which the loop below checks.
  EXPECT_EQ(dials_.seen.size(), 2u);
  for (const auto& d : dials_.seen) EXPECT_EQ(d, std::string(kPublicA) + ":80");

  // The requests go to /hop/1 through /hop/5. Four redirects are followed, and the fifth, which
  // points to /hop/6, is refused. The error quotes the Location as the server sent it, not the
  // resolved URL.
  auto four = Fetch(Context::Background(), "http://docs.test/hop/1", Options());
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message(), "Get \"/hop/6\": webfetch: blocked redirect: too many redirects");
  EXPECT_TRUE(platform::Is(four.error(), ErrBlockedRedirect()));
}

TEST_F(FetchTest, StopsAtTheFifthRedirect) {
  auto page = Fetch(Context::Background(), "http://docs.test/loop", Options());
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "Get \"/loop\": webfetch: blocked redirect: too many redirects");
  // The first request plus four followed redirects make five. The fifth answer is another redirect
  // and ends the fetch, so a sixth request is never sent.
  EXPECT_EQ(loop_requests_.load(), 5);
}

TEST_F(FetchTest, RefusesBodiesThatAreNotText) {
  // Started before the fetch so the elapsed time can show that the type was judged from the
  // headers alone. The 10 s bound is far below the handler's 60 s sleep.
  auto start = platform::Clock::now();
  auto page = Fetch(Context::Background(), "http://docs.test/png", Options());
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "webfetch: unsupported content type: \"image/png\"");
  EXPECT_TRUE(platform::Is(page.error(), ErrUnsupportedContentType()));
  // The body never comes; reading it would have waited for the limit.
  EXPECT_LT(platform::Clock::now() - start, 10s);
}

TEST_F(FetchTest, CutsTheBodyAtItsLimit) {
  auto big = Fetch(Context::Background(), "http://docs.test/big", Options());
  ASSERT_TRUE(big.has_value()) << big.error().message();
  // The server offers 300000 bytes and the page keeps the first kMaxBody of them. Being too long
  // is not an error, only a flag on the page.
  EXPECT_EQ(big->body.size(), kMaxBody);
  EXPECT_TRUE(big->truncated);
  auto exact = Fetch(Context::Background(), "http://docs.test/exact", Options());
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->body.size(), kMaxBody);
  // truncated means that bytes were dropped, not that the limit was reached. A reader that stops
  // at kMaxBody without finding out whether more follows would fail here.
  EXPECT_FALSE(exact->truncated);
}

// A 404 still yields a page with status, title and body; Fetch's error result is kept for fetches
// that produce no page, so callers must look at status themselves.
TEST_F(FetchTest, AnErrorStatusIsAPage) {
  auto page = Fetch(Context::Background(), "http://docs.test/missing", Options());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->Title(), "Not here");
}

TEST_F(FetchTest, TimesOut) {
  FetchOptions o = Options();
  // Only the header limit is shortened. The message then names the phase that ran out, which tells
  // this case from the exchange limit below.
  o.limits.headers = 300ms;
  auto stalled = Fetch(Context::Background(), "http://docs.test/stall", o);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().message(),
            "webfetch: timed out: Get \"http://docs.test/stall\": timeout awaiting response headers");
  EXPECT_TRUE(platform::Is(stalled.error(), ErrTimedOut()));

  // Rebuilt so that the 300 ms header limit of the first case does not carry over and end this one
  // early.
  o = Options();
  o.limits.exchange = 500ms;
  auto body = Fetch(Context::Background(), "http://docs.test/stall-body", o);
  // The seven bytes that did arrive are not returned as a truncated page: running out of time
  // fails the whole fetch.
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(),
            "webfetch: timed out: Get \"http://docs.test/stall-body\": context deadline exceeded");
  EXPECT_TRUE(platform::Is(body.error(), ErrTimedOut()));

  // The caller's own deadline counts the same.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 300ms);
  auto caller = Fetch(ctx, "http://docs.test/stall", Options());
  ASSERT_FALSE(caller.has_value());
  EXPECT_TRUE(platform::Is(caller.error(), ErrTimedOut())) << caller.error().message();
}

TEST_F(FetchTest, CancellationIsNotATimeOut) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  // The delay gives Fetch time to be waiting on the stalled response before the cancel arrives.
  // std::jthread joins in its destructor, so the thread has ended before the test returns, even
  // when an ASSERT leaves early.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto page = Fetch(ctx, "http://docs.test/stall", Options());
  ASSERT_FALSE(page.has_value());
  // Cancelling gives a plain message without the "Get" prefix, and a kind of its own, so callers
  // can tell a user's cancel from a slow server.
  EXPECT_EQ(page.error().message(), "webfetch: context canceled");
  EXPECT_TRUE(platform::Is(page.error(), platform::ErrCanceled()));

  // Cancelled while connecting: not reported as an unreachable address.
  auto [dial_ctx, cancel_dial] = platform::WithCancel(Context::Background());
  FetchOptions o = Options();
  // Stands in for a dial that hangs until its context ends. c.Err() is dereferenced only after
  // c.Wait() has returned, when there is an error to read. The "dial tcp" text must not reach the
  // caller.
  o.connector = [](const Context& c, const IP&, uint16_t, std::chrono::milliseconds) -> Result<int> {
    c.Wait();
    return platform::Fail(platform::Error("dial tcp: " + c.Err()->message(), *c.Err()));
  };
  std::jthread dial_canceller([cancel_dial] {
    std::this_thread::sleep_for(200ms);
    cancel_dial();
  });
  auto dialing = Fetch(dial_ctx, "http://docs.test/", o);
  ASSERT_FALSE(dialing.has_value());
  EXPECT_EQ(dialing.error().message(), "webfetch: context canceled");
}

TEST_F(FetchTest, TriesEachPinnedAddressInTurn) {
  FetchOptions o = Options();
  o.resolver = FakeDNS({{"two.test", {kPublicA, kPublicB}}});
  // The connector in o was made before this list was filled, so it has to read the list at dial
  // time; the change further down relies on the same.
  dials_.refuse = {kPublicA};
  auto page = Fetch(Context::Background(), "http://two.test/", o);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // The refused address is tried first and the second one answers. The IPv6 address is written in
  // brackets so that its colons stay apart from the port.
  EXPECT_EQ(dials_.seen,
            (std::vector<std::string>{std::string(kPublicA) + ":80", std::string("[") + kPublicB + "]:80"}));

  // With both addresses refusing, the fetch fails while connecting, so the https URL needs no TLS
  // server; it moves the expected port to 443. The error carries the last address tried.
  dials_.refuse = {kPublicA, kPublicB};
  auto none = Fetch(Context::Background(), "https://two.test/", o);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "Get \"https://two.test/\": webfetch: blocked address: no pinned address answered: dial tcp "
            "[2606:2800:220:1::1]:443: connect: connection refused");
  EXPECT_TRUE(platform::Is(none.error(), ErrBlockedAddress()));
}

// A name whose answer turns private after the check: the fetch asks once
// and every connection, redirects included, goes to the checked address.
TEST_F(FetchTest, DNSRebindingCannotReachAPrivateAddress) {
  // The resolver built by Options() is replaced, so this test counts lookups in asked instead of
  // lookups_.
  FetchOptions o = Options();
  int asked = 0;
  o.resolver = [&asked](const Context&, std::string_view) -> Result<std::vector<IP>> {
    return std::vector<IP>{*IP::Parse(asked++ == 0 ? kPublicA : "127.0.0.1")};
  };
  auto page = Fetch(Context::Background(), "http://rebind.test/old", o);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(dials_.seen, (std::vector<std::string>(2, std::string(kPublicA) + ":80")));
}

// Not one of these reaches a private address: each is refused before any
// connection, or (for redirects) after the first one to the checked address.
TEST_F(FetchTest, SSRF) {
  // kind is a reference, not a copy, because the loop compares its address with that of redirect
  // to decide how many dials to expect.
  struct Case {
    std::string url;
    const platform::Error& kind;
    std::string message;  // "" when only the kind is checked
  };
  const auto& addr = ErrBlockedAddress();
  const auto& redirect = ErrBlockedRedirect();
  const auto& invalid = ErrInvalidURL();
  auto literal = [](const char* host) {
    return std::string("webfetch: blocked address: ") + host + " is not a public address";
  };
  auto resolves = [](const char* host, const char* ip) {
    return std::string("webfetch: blocked address: ") + host + " resolves to a private address (" + ip + ")";
  };
  auto away = [](const std::string& to, const std::string& origin) {
    return "Get \"" + to + "\": webfetch: blocked redirect: the page redirected to another origin (" + origin + ")";
  };
  // The target is encoded so that its own punctuation stays inside the one query value; /r decodes
  // it again before redirecting.
  auto via = [](const std::string& to) { return "http://docs.test/r?to=" + httplib::detail::encode_query_param(to); };
  std::vector<Case> cases = {
      // IP literals in every blocked range.
      {"http://127.0.0.1/", addr, literal("127.0.0.1")},
      {"http://127.8.9.10/", addr, literal("127.8.9.10")},
      {"http://[::1]/", addr, literal("::1")},
      {"http://10.0.0.1/", addr, literal("10.0.0.1")},
      {"http://172.16.5.4/", addr, literal("172.16.5.4")},
      {"http://192.168.1.1/", addr, literal("192.168.1.1")},
      {"http://[fc00::1]/", addr, literal("fc00::1")},
      {"http://[fd12:3456::1]/", addr, literal("fd12:3456::1")},
      {"http://169.254.169.254/latest/meta-data/", addr, literal("169.254.169.254")},
      {"http://[fe80::1]/", addr, literal("fe80::1")},
      {"http://100.64.0.1/", addr, literal("100.64.0.1")},
      {"http://0.0.0.0/", addr, literal("0.0.0.0")},
      {"http://[::]/", addr, literal("::")},
      {"http://224.0.0.251/", addr, literal("224.0.0.251")},
      {"http://240.0.0.1/", addr, literal("240.0.0.1")},
      {"http://255.255.255.255/", addr, literal("255.255.255.255")},
      {"http://[ff02::1]/", addr, literal("ff02::1")},
      {"http://192.0.2.1/", addr, literal("192.0.2.1")},
      {"http://198.51.100.1/", addr, literal("198.51.100.1")},
      {"http://203.0.113.1/", addr, literal("203.0.113.1")},
      // IPv6 forms that embed a private IPv4 address.
      {"http://[::ffff:127.0.0.1]/", addr, literal("::ffff:127.0.0.1")},
      {"http://[::ffff:a9fe:a9fe]/", addr, literal("::ffff:a9fe:a9fe")},
      {"http://[64:ff9b::7f00:1]/", addr, literal("64:ff9b::7f00:1")},
      {"http://[64:ff9b::a9fe:a9fe]/", addr, literal("64:ff9b::a9fe:a9fe")},
      {"http://[64:ff9b:1::a00:1]/", addr, literal("64:ff9b:1::a00:1")},
      // Decimal, octal, hex and shortened IPv4 forms, read by the system resolver.
      {"http://2130706433/", addr, resolves("2130706433", "127.0.0.1")},
      {"http://017700000001/", addr, resolves("017700000001", "127.0.0.1")},
      {"http://0x7f000001/", addr, resolves("0x7f000001", "127.0.0.1")},
      {"http://0x7f.0.0.1/", addr, resolves("0x7f.0.0.1", "127.0.0.1")},
      {"http://0177.0.0.1/", addr, resolves("0177.0.0.1", "127.0.0.1")},
      {"http://127.1/", addr, resolves("127.1", "127.0.0.1")},
      {"http://10.1/", addr, resolves("10.1", "10.0.0.1")},
      {"http://0xa9fea9fe/", addr, resolves("0xa9fea9fe", "169.254.169.254")},
      {"http://3232235777/", addr, resolves("3232235777", "192.168.1.1")},
      // Names that resolve to private addresses.
      {"http://localhost/", addr, resolves("localhost", "127.0.0.1")},
      {"http://internal.test/", addr, resolves("internal.test", "10.0.0.8")},
      {"http://mixed.test/", addr, resolves("mixed.test", "192.168.0.10")},
      {"http://mapped.test/", addr, resolves("mapped.test", "::ffff:127.0.0.1")},
      {"http://nat64.test/", addr, resolves("nat64.test", "64:ff9b::a9fe:a9fe")},
      {"http://ula.test/", addr, resolves("ula.test", "fd00::1")},
      {"http://metadata.test/", addr, resolves("metadata.test", "169.254.169.254")},
      {"http://cgnat.test/", addr, resolves("cgnat.test", "100.100.100.200")},
      {"http://nothing.test/", addr, "webfetch: blocked address: nothing.test resolved to nothing"},
      {"http://unknown.test/", addr, ""},
      // Ports other than the web's, and URLs that are not web addresses.
      {"http://docs.test:22/", addr, "webfetch: blocked address: port 22 is not a web port"},
      {"http://docs.test:6379/", addr, "webfetch: blocked address: port 6379 is not a web port"},
      {"file:///etc/passwd", invalid, "webfetch: invalid url: file is not a web address"},
      {"gopher://127.0.0.1:70/", invalid, "webfetch: invalid url: gopher is not a web address"},
      {"http://admin:pw@docs.test/", invalid, "webfetch: invalid url: the url carries credentials"},
      // Redirects to private hosts and to other origins.
      {via("http://127.0.0.1/"), redirect, away("http://127.0.0.1/", "http://127.0.0.1")},
      {via("http://[::1]/"), redirect, away("http://[::1]/", "http://[::1]")},
      {via("http://localhost/admin"), redirect, away("http://localhost/admin", "http://localhost")},
      {via("http://169.254.169.254/latest/meta-data/"), redirect,
       away("http://169.254.169.254/latest/meta-data/", "http://169.254.169.254")},
      {via("http://internal.test/"), redirect, away("http://internal.test/", "http://internal.test")},
      {via("//internal.test/x"), redirect, away("//internal.test/x", "http://internal.test")},
      {via("https://docs.test/"), redirect, away("https://docs.test/", "https://docs.test")},
      {via("http://docs.test:80/"), redirect, away("http://docs.test:80/", "http://docs.test:80")},
      {via("http://DOCS.test/"), redirect, away("http://DOCS.test/", "http://DOCS.test")},
      {via("http://docs.test:8080/"), redirect, away("http://docs.test:8080/", "http://docs.test:8080")},
  };
  for (const auto& c : cases) {
    // Adds the URL to every failure message below, since all cases share the same assertions.
    SCOPED_TRACE(c.url);
    // Options() hands out the same dials_ each time, so without this the dials of earlier redirect
    // cases would be counted again.
    dials_.seen.clear();
    auto page = Fetch(Context::Background(), c.url, Options());
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(platform::Is(page.error(), c.kind)) << page.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(page.error().message(), c.message);
    }
    // Only redirects connected at all, and only to the checked address.
    for (const auto& d : dials_.seen) EXPECT_EQ(d, std::string(kPublicA) + ":80");
    // A redirect case needs exactly one connection, to fetch the page that redirects. Every other
    // case must be refused before dialling, so even one recorded dial is a failure.
    EXPECT_EQ(dials_.seen.size(), &c.kind == &redirect ? 1u : 0u);
  }
}

}  // namespace
}  // namespace brevon::webfetch
