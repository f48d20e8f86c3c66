/*
 * Checks the routes' shared pieces without a network: the bytes WriteJSON and WriteError produce,
 * the origin decision, and the checks Register puts in front of handlers. Requests are built by
 * hand and replies caught in a RecordingWriter. The main table test pushes requests through Send
 * and a ServeMux and compares status and exact body, so a change of wording or key order in a
 * reply fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/routes/table.h"

namespace brevon::routes {
namespace {

namespace http = platform::http;
namespace json = platform::json;

TEST(WriteJSON, EscapesHtmlLineSeparatorsAndInvalidBytes) {
  http::RecordingWriter w;
  json::Ordered v = json::Ordered::object();
  v["t"] = std::string("<b>&\xE2\x80\xA8") + "\xFF";
  WriteJSON(w, 201, v);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"t\":\"\\u003cb\\u003e\\u0026\\u2028\\ufffd\"}\n");

  http::RecordingWriter e;
  // C3 opens a two-byte character that never ends; error text must be repaired like any other
  // string.
  WriteError(e, 400, "bad \xC3");
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.body(), "{\"error\":\"bad \\ufffd\"}\n");
}

TEST(WorkspaceOrigin, Table) {
  struct Case {
    std::string sec_fetch_site;  // "" = absent
    std::string origin;          // "" = absent
    std::string host;
    bool allowed;
  };
  // An origin that parses can still fail on host or scheme. REridav passes because parsing lowers
  // the scheme, while host APP fails because hosts are compared as written. Port 5001, or no port
  // at all, does not match a Host with port 5000.
  const Case cases[] = {
      {"", "", "app", true},
      {"cross-site", "", "app", false},
      {"cross-site", "reridav://app", "app", false},
      {"same-site", "", "app", true},
      {"none", "http://127.0.0.1:5000", "127.0.0.1:5000", true},
      {"", "null", "app", false},
      {"", "reridav://app", "app", true},
      {"", "REridav://app", "app", true},
      {"", "reridav://other", "app", false},
      {"", "https://app", "app", true},
      {"", "http://app", "app", true},
      {"", "file://app", "app", false},
      {"", "chrome-extension://app", "app", false},
      {"", "moz-extension://app", "app", false},
      {"", "http://127.0.0.1:5001", "127.0.0.1:5000", false},
      {"", "http://127.0.0.1", "127.0.0.1:5000", false},
      {"", "http://APP", "app", false},
      {"", "http://a b", "a b", false},
      {"", "ftp://app", "app", false},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.host = c.host;
    if (!c.sec_fetch_site.empty()) r.header.Set("Sec-Fetch-Site", c.sec_fetch_site);
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    EXPECT_EQ(WorkspaceOrigin(r), c.allowed) << c.sec_fetch_site << " " << c.origin << " " << c.host;
  }
}

struct Sent {
  int status;
  std::string body;
};

// Host is fixed to app, so an origin on host evil is refused wherever origin is checked; an empty
// origin or account leaves that header out altogether.
Sent Send(const http::ServeMux& mux, std::string method, std::string path, std::string origin = "",
          std::string account = "") {
  http::RecordingWriter w;
  http::Request r;
  r.method = std::move(method);
  r.raw_path = std::move(path);
  r.host = "app";
  if (!origin.empty()) r.header.Set("Origin", origin);
  if (!account.empty()) r.header.Set(std::string(kAccountHeader), account);
  mux.Serve(w, r);
  return {w.status(), w.body()};
}

// One table of a feature's shape: an unchecked read, origin-checked rows
// with a catch-all that refuses other methods, and account-checked rows.
TEST(RouteTable, EachRowRunsItsCheckBeforeItsHandler) {
  std::string active = "p|a";
  // Echoes the route's name and the path's id, which shows both which row ran and what it matched.
  // PathValue yields an empty string for a pattern without {id}, and the encoded object has id
  // before route although route is listed first here.
  auto answer = [](std::string text) {
    return [text](http::ResponseWriter& w, http::Request& r) {
      WriteJSON(w, 200, json::Value{{"route", text}, {"id", r.PathValue("id")}});
    };
  };
  const Route rows[] = {
      {"GET /things", Check::kNone, {}, answer("list")},
      {"POST /things/{id}", Check::kOrigin, "things must be changed here", answer("change")},
      {"/things/{id}", Check::kOrigin, "things must be changed here", MethodNotAllowed},
      {"GET /mine/{id}", Check::kOriginAndAccount, {}, answer("mine")},
  };
  http::ServeMux mux;
  // The lambda holds active by reference, so the assignment near the end of the test reaches the
  // guard without registering again.
  ASSERT_TRUE(Register(mux, rows, [&] { return active; }));

  struct Case {
    const char* method;
    const char* path;
    const char* origin;
    const char* account;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/things", "http://evil", "", 200, "{\"id\":\"\",\"route\":\"list\"}\n"},
      {"POST", "/things/7", "", "", 200, "{\"id\":\"7\",\"route\":\"change\"}\n"},
      {"POST", "/things/7", "http://evil", "", 403, "{\"error\":\"things must be changed here\"}\n"},
      // Another method is refused by origin first, then as not allowed.
      {"DELETE", "/things/7", "http://evil", "", 403, "{\"error\":\"things must be changed here\"}\n"},
      {"DELETE", "/things/7", "", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/mine/3", "", "p|a", 200, "{\"id\":\"3\",\"route\":\"mine\"}\n"},
      {"GET", "/mine/3", "", "p|b", 409, "{\"error\":\"the active account changed; reload skills\"}\n"},
      {"GET", "/mine/3", "http://evil", "p|a", 403, "{\"error\":\"skills must be managed from Brevon AI Reridav\"}\n"},
  };
  for (const Case& c : cases) {
    Sent got = Send(mux, c.method, c.path, c.origin, c.account);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.origin;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path << " " << c.origin;
  }
  // The account is asked on every request, not once at registration.
  active = "p|b";
  // The same account header got 409 in the cases above, while active was still p|a.
  EXPECT_EQ(Send(mux, "GET", "/mine/3", "", "p|b").status, 200);
}

TEST(RouteTable, RefusesAnAccountRowWithoutAnAccountAndARepeatedRow) {
  const Route account_row[] = {{"GET /mine", Check::kOriginAndAccount, {}, MethodNotAllowed}};
  http::ServeMux a;
  // No account function is passed, so the guard would have nothing to compare with; registration
  // must fail before any request comes.
  EXPECT_FALSE(Register(a, account_row));
  // A different check and refusal text do not make the second row distinct: the pattern alone
  // decides.
  const Route repeated[] = {{"GET /x", Check::kNone, {}, MethodNotAllowed},
                            {"GET /x", Check::kOrigin, "no", MethodNotAllowed}};
  http::ServeMux b;
  EXPECT_FALSE(Register(b, repeated));
}

}  // namespace
}  // namespace brevon::routes
