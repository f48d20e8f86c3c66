/*
 * Runs the handler in memory, with no socket: small file trees go into NewHandler, Get passes one
 * path through the result, and the recorded status, headers and body are checked. The last test
 * uses Handler instead, so it depends on the files really embedded in the build.
 */
#include "desktop/ui_server/handler.h"

#include <gtest/gtest.h>

namespace brevon::ui_server {
namespace {

namespace http = platform::http;

// Holds one file for each route, plus secret.txt beside dist, which no request should reach.
const platform::EmbeddedFS& Files() {
  static const platform::EmbeddedFS fs({
      {"dist/index.html", "<!doctype html><p>app</p>"},
      {"dist/assets/app-1a2b.js", "console.log(1)"},
      {"dist/fonts/inter-400.woff2", "wOF2"},
      {"dist/robots.txt", "no"},
      {"secret.txt", "outside dist"},
  });
  return fs;
}

http::RecordingWriter Get(const http::Handler& h, std::string path) {
  http::RecordingWriter w;
  http::Request r;
  r.raw_path = std::move(path);
  h(w, r);
  return w;
}

TEST(Uiv2Handler, ServesPagesAssetsAndFallbacks) {
  auto h = NewHandler(Files());
  ASSERT_TRUE(h.has_value());
  // An empty `cache` expects no Cache-Control value, as for a plain file such as robots.txt.
  // "/../secret.txt" cleans to "/secret.txt", which dist lacks, so the page is expected and not
  // "outside dist".
  struct Case {
    std::string path;
    int status;
    std::string cache;
    std::string body;
  } cases[] = {
      {"/", 200, "no-store", "<!doctype html><p>app</p>"},
      {"/projects/abc/sessions/1", 200, "no-store", "<!doctype html><p>app</p>"},
      {"/assets/app-1a2b.js", 200, "public, max-age=31536000, immutable", "console.log(1)"},
      {"/assets/missing.js", 404, "public, max-age=31536000, immutable", "404 page not found\n"},
      {"/fonts/inter-400.woff2", 200, "public, max-age=31536000, immutable", "wOF2"},
      {"/robots.txt", 200, "", "no"},
      {"/a/../assets/app-1a2b.js", 200, "public, max-age=31536000, immutable", "console.log(1)"},
      {"/../secret.txt", 200, "no-store", "<!doctype html><p>app</p>"},
  };
  for (const auto& c : cases) {
    auto w = Get(*h, c.path);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
    EXPECT_EQ(w.sent_header().Get("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(w.sent_header().Get("Content-Security-Policy"), kContentSecurityPolicy) << c.path;
  }
  EXPECT_EQ(Get(*h, "/").sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get(*h, "/assets/app-1a2b.js").sent_header().Get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(Uiv2Handler, MissingPageIsAnErrorWithThePolicy) {
  // The dist folder exists but has no index.html, so building the handler succeeds and the failure
  // shows only when the page is requested.
  platform::EmbeddedFS fs({{"dist/assets/a.css", "x"}});
  auto h = NewHandler(fs);
  ASSERT_TRUE(h.has_value());
  auto w = Get(*h, "/");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "the interface is unavailable\n");
  EXPECT_EQ(w.sent_header().Get("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(Get(*h, "/assets/a.css").status(), 200);
  // Without a dist folder, construction itself fails.
  EXPECT_FALSE(NewHandler(platform::EmbeddedFS({{"other/x", "y"}})).has_value());
}

// Handler exits the process when dist is absent, so that case would end the whole test run, not
// just fail this test.
TEST(Uiv2Handler, TheProgramCarriesItsInterface) {
  auto w = Get(Handler(), "/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find("Brevon AI Reridav"), std::string::npos);
}

}  // namespace
}  // namespace brevon::ui_server
