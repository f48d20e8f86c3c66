/*
 * Routes each request by its cleaned path: the asset folders go to the file server with a
 * year-long cache, other files that exist go there without a cache header, and the rest get
 * index.html uncached. Handler binds this routing to the embedded files and ends the process if it
 * cannot be built.
 */
#include "desktop/ui_server/handler.h"

#include <cstdlib>

#include "platform/http/files.h"
#include "platform/log.h"
#include "platform/fs/path.h"

namespace brevon::embedded {
const platform::EmbeddedFS& ui_files();
}

namespace brevon::ui_server {

namespace http = platform::http;

platform::Result<http::Handler> NewHandler(const platform::EmbeddedFS& files) {
  auto dist = files.Sub("dist");
  if (!dist) return platform::Fail(dist.error());
  http::Handler files_handler = http::FileServer(*dist);
  return [dist = *dist, files_handler](http::ResponseWriter& w, http::Request& r) {
    // Set before any branch, so the 404 and 500 replies carry it too.
    w.header().Set("Content-Security-Policy", kContentSecurityPolicy);
    std::string cleaned = platform::path::Clean("/" + r.Path());
    if (cleaned.starts_with("/assets/") || cleaned.starts_with("/fonts/") || cleaned.starts_with("/brand/")) {
      w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
      files_handler(w, r);
      return;
    }
    // Names inside dist have no leading slash, so "/robots.txt" is looked up as "robots.txt".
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
    // A HEAD request gets the same status and headers, without the body.
    if (r.method != "HEAD") w.Write(*page);
  };
}

std::string_view BrandMark() {
  auto svg = embedded::ui_files().ReadFile("dist/brand/mark.svg");
  return svg ? *svg : std::string_view();
}

http::Handler Handler() {
  auto h = NewHandler(embedded::ui_files());
  if (!h) {
    platform::LogLine("uiv2: the embedded interface is not where it was declared: " + h.error().message());
    std::exit(1);
  }
  return *h;
}

}  // namespace brevon::ui_server
