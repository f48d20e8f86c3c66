/*
 * Serves the embedded web interface. NewHandler narrows the embedded files to their dist folder
 * and returns a closure that sets the security policy first, then answers with a file or with
 * index.html. A path that names no file gets the index page with status 200, so an address known
 * only to the page's own code still opens it. Handler wraps this for the program's own files and
 * exits if that folder cannot be opened.
 */
#include "reridav/internal/uiv2/handler.h"

#include <cstdlib>

#include "platform/http_files.h"
#include "platform/log.h"
#include "platform/path.h"

namespace brevon::embedded {
const platform::EmbeddedFS& uiv2_files();
}

namespace brevon::uiv2 {

namespace http = platform::http;

platform::Result<http::Handler> NewHandler(const platform::EmbeddedFS& files) {
  auto dist = files.Sub("dist");
  if (!dist) return platform::Fail(dist.error());
  http::Handler files_handler = http::FileServer(*dist);
  return [dist = *dist, files_handler](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Content-Security-Policy", kContentSecurityPolicy);
    std::string cleaned = platform::path::Clean("/" + r.Path());
    if (cleaned.starts_with("/assets/") || cleaned.starts_with("/fonts/") || cleaned.starts_with("/brand/")) {
      w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
      files_handler(w, r);
      return;
    }
    // The root is excluded first because substr(1) would leave it an empty name; "/logo.svg" is
    // looked up as "logo.svg".
    if (cleaned != "/" && dist.Stat(cleaned.substr(1))) {
      files_handler(w, r);
      return;
    }
    w.header().Set("Cache-Control", "no-store");
    auto page = dist.ReadFile("index.html");
    if (!page) {
      http::PlainError(w, "the interface is unavailable", 500);
      return;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(*page);
  };
}

http::Handler Handler() {
  auto h = NewHandler(embedded::uiv2_files());
  if (!h) {
    platform::LogLine("uiv2: the embedded interface is not where it was declared: " + h.error().message());
    std::exit(1);
  }
  return *h;
}

}  // namespace brevon::uiv2
