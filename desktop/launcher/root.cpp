/*
 * Joins two handlers into one closure that owns both and picks by path alone.
 */
#include "desktop/launcher/root.h"

namespace brevon::launcher {

platform::http::Handler RootHandler(platform::http::Handler api, platform::http::Handler ui) {
  return [api = std::move(api), ui = std::move(ui)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    std::string path = r.Path();
    // Without the trailing slash in the prefix, "/apiary" would reach the API.
    if (path == "/api" || path.starts_with("/api/")) {
      api(w, r);
    } else {
      ui(w, r);
    }
  };
}

}  // namespace brevon::launcher
