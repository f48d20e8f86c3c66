/*
 * Checks an embedded tree at two levels: directly through EmbeddedFS, and through the HTTP file
 * server built on it. Both tests take the same generated tree and re-root it with Sub, so names
 * lose their "tree/" prefix before they are looked up or requested.
 */
#include "platform/fs/embedded.h"

#include <gtest/gtest.h>

#include "platform/http/files.h"

namespace brevon::embedded {
const platform::EmbeddedFS& testtree();
}

namespace brevon::platform {
namespace {

TEST(EmbeddedFS, GeneratedTreeHoldsTheFolderBytes) {
  const EmbeddedFS& fs = embedded::testtree();
  EXPECT_EQ(fs.Files(), (std::vector<std::string>{"tree/assets/app-1234.css", "tree/brand/empty.txt",
                                                  "tree/brand/logo.png", "tree/index.html"}));
  EXPECT_EQ(*fs.ReadFile("tree/brand/logo.png"), std::string_view("\x89PNG\r\n", 6));
  // An empty file must be found and give a view of length 0, which differs from a miss.
  EXPECT_EQ(fs.ReadFile("tree/brand/empty.txt")->size(), 0u);
  auto sub = fs.Sub("tree");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*sub->ReadDir("."), (std::vector<std::string>{"assets", "brand", "index.html"}));
  EXPECT_TRUE(sub->Stat("assets")->is_dir);
  EXPECT_EQ(sub->ReadFile("nope").error().message(), "open nope: file does not exist");
  EXPECT_EQ(sub->ReadFile("assets").error().message(), "read assets: is a directory");
  // The target exists in the parent tree, but ".." is refused as a name and not resolved.
  EXPECT_FALSE(sub->ReadFile("../tree/index.html").has_value());
  EXPECT_FALSE(fs.Sub("tree/index.html").has_value());
}

TEST(FileServer, FilesFoldersAndMisses) {
  auto sub = embedded::testtree().Sub("tree");
  http::Handler h = http::FileServer(*sub);
  // HEAD must match GET in status and type but send no body. A folder without an index page,
  // "/assets/", answers 404 like a missing name, and is not listed.
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  } cases[] = {
      {"GET", "/assets/app-1234.css", 200, "text/css; charset=utf-8", "body{}"},
      {"HEAD", "/assets/app-1234.css", 200, "text/css; charset=utf-8", ""},
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"GET", "/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/nope", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/index.html", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
  };
  for (const auto& c : cases) {
    // A new writer for each case keeps one reply's status and body out of the next.
    http::RecordingWriter w;
    http::Request r;
    r.method = c.method;
    r.raw_path = c.path;
    h(w, r);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
  }
}

}  // namespace
}  // namespace brevon::platform
