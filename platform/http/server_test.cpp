/*
 * Checks routing, pattern errors, query decoding and header names without a socket. Each routing
 * test builds a mux, passes a hand-made Request to Serve and reads the reply back from a
 * RecordingWriter. RouteTable has a catch-all route, so the 405 reply gets a test with a mux of
 * its own.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

namespace brevon::platform::http {
namespace {

// A mux over a slice of the program's real route shapes; each handler
// answers with its own name and the path values it saw.
ServeMux RouteTable() {
  ServeMux mux;
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      std::string body = name;
      // path_values is a std::map, so the pairs come out sorted by name: "action=run" stands
      // before "id=t1" although the pattern has them the other way round.
      for (const auto& [k, v] : r.path_values) body += " " + k + "=" + v;
      w.Write(body);
    };
  };
  for (const char* p : {"GET /api/agents/{id}", "GET /api/agents/{id}/transcript", "GET /api/team/{sessionId}",
                        "GET /api/team/artifact", "/api/local-tasks/{id}", "POST /api/local-tasks/{id}/{action}",
                        "/api/cloud/{path...}", "GET /api/models", "POST /api/turns", "GET /api/health"}) {
    EXPECT_TRUE(mux.Handle(p, named(p)).has_value()) << p;
  }
  // Takes every path the other routes refuse, including a known path under a wrong method, which
  // is why POST /api/models expects 404 and not 405.
  EXPECT_TRUE(mux.Handle("/", NotFound).has_value());
  return mux;
}

struct Case {
  std::string method, path;
  int status;
  std::string body;
};

TEST(ServeMux, RouteTable) {
  ServeMux mux = RouteTable();
  const Case cases[] = {
      {"GET", "/api/health", 200, "GET /api/health"},
      {"HEAD", "/api/health", 200, "GET /api/health"},
      {"POST", "/api/models", 404, "404 page not found\n"},
      {"GET", "/api/x", 404, "404 page not found\n"},
      {"GET", "/api/team/artifact", 200, "GET /api/team/artifact"},
      {"GET", "/api/team/s-1", 200, "GET /api/team/{sessionId} sessionId=s-1"},
      {"GET", "/api/agents/a%2Fb", 200, "GET /api/agents/{id} id=a/b"},
      {"GET", "/api/agents/a1/transcript", 200, "GET /api/agents/{id}/transcript id=a1"},
      {"DELETE", "/api/local-tasks/t1", 200, "/api/local-tasks/{id} id=t1"},
      {"POST", "/api/local-tasks/t1/run", 200, "POST /api/local-tasks/{id}/{action} action=run id=t1"},
      {"PUT", "/api/cloud/projects/p/files", 200, "/api/cloud/{path...} path=projects/p/files"},
      {"GET", "/api/cloud/", 200, "/api/cloud/{path...} path="},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/anything/else", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, because a RecordingWriter keeps its first status and appends
    // to its body.
    RecordingWriter w;
    Request r;
    r.method = c.method;
    r.raw_path = c.path;
    mux.Serve(w, r);
    // The named handlers set no status; the 200 comes from their first Write.
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(w.sent_header().Get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ServeMux, MethodNotAllowedWithoutCatchAll) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("POST /x", [](ResponseWriter& w, Request&) { w.Write("ok"); }).has_value());
  RecordingWriter w;
  Request r;
  // The method stays at its default, GET, which the POST route refuses.
  r.raw_path = "/x";
  mux.Serve(w, r);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.sent_header().Get("Allow"), "POST");
}

TEST(ServeMux, RejectsBadPatterns) {
  ServeMux mux;
  // Null handlers will do here, since Handle only stores them and nothing is served.
  EXPECT_FALSE(mux.Handle("GET x", nullptr).has_value());
  EXPECT_FALSE(mux.Handle("/a/{rest...}/b", nullptr).has_value());
  EXPECT_TRUE(mux.Handle("GET /a", nullptr).has_value());
  EXPECT_FALSE(mux.Handle("GET /a", nullptr).has_value());
}

TEST(HttpRequest, QueryAndHeaders) {
  Request r;
  // Covers an escaped space, a repeated name whose first value wins, "+" as a space, and a name
  // without "=".
  r.raw_query = "path=a%20b&x=1&path=second&q=a+b&flag";
  EXPECT_EQ(r.Query("path"), "a b");
  EXPECT_EQ(r.Query("q"), "a b");
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_FALSE(r.HasQuery("nope"));
  r.header.Add("x-halvex-account", "p|a");
  EXPECT_EQ(r.header.Get("X-Halvex-Account"), "p|a");
  EXPECT_EQ(r.header.Entries()[0].first, "X-Halvex-Account");
  // The other casing must replace the added entry, not stand beside it.
  r.header.Set("X-HALVEX-ACCOUNT", "q");
  EXPECT_EQ(r.header.Values("x-halvex-account").size(), 1u);
}

}  // namespace
}  // namespace brevon::platform::http
