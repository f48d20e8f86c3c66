/*
 * Drives the root handler with two stubs that write their own name, so the recorded body tells
 * which one ran.
 */
#include "desktop/launcher/root.h"

#include <gtest/gtest.h>

namespace brevon::launcher {
namespace {

namespace http = platform::http;

TEST(RootHandler, SplitsApiFromInterface) {
  // The inner lambda copies the name, since the parameter is gone once `tag` returns.
  auto tag = [](std::string name) { return [name](http::ResponseWriter& w, http::Request&) { w.Write(name); }; };
  auto root = RootHandler(tag("api"), tag("ui"));
  // A query naming the other side changes nothing: "/" with "path=/api" still gives "ui".
  struct Case {
    std::string path, query, want;
  } cases[] = {
      {"/api", "", "api"},       {"/api/health", "", "api"}, {"/api/", "x=/ui", "api"},    {"/apiary", "", "ui"},
      {"/API/health", "", "ui"}, {"/", "path=/api", "ui"},   {"/assets/app.js", "", "ui"},
  };
  for (const auto& c : cases) {
    http::RecordingWriter w;
    http::Request r;
    r.method = "GET";
    r.raw_path = c.path;
    r.raw_query = c.query;
    root(w, r);
    EXPECT_EQ(w.body(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace brevon::launcher
