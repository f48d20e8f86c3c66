// Serves the web interface's built files (the `dist` tree compiled into the
// program) to the window. Every reply carries the content security policy;
// hashed assets are cached for good, and any path that names nothing in the
// tree answers the interface's page so the interface's own routes survive a
// reload. Built once at start-up; the handler is then safe from any thread.
#pragma once

#include "platform/fs/embedded.h"
#include "platform/http/server.h"

namespace brevon::ui_server {

inline constexpr const char* kContentSecurityPolicy =
    "img-src 'self' data: blob:; media-src 'self' blob:; object-src 'none'";

// The handler over the `dist` folder of `files`; fails when there is none.
platform::Result<platform::http::Handler> NewHandler(const platform::EmbeddedFS& files);

// The handler over the program's own embedded files. A build without them
// cannot show anything: the process stops with
// "uiv2: the embedded interface is not where it was declared: <error>".
platform::http::Handler Handler();

// The program's mark, an SVG image of the embedded build (for the window's
// about box); empty when the build has none.
std::string_view BrandMark();

}  // namespace brevon::ui_server
