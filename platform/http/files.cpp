/*
 * Turns a request path into a name in the embedded tree, loads that file whole and writes it as
 * one reply. The handler owns the tree it was given, so it does not depend on the caller's object.
 * Headers are set before WriteHeader, and the type comes from the final name, after a folder has
 * been replaced by its index.html.
 */
#include "platform/http/files.h"

#include "platform/fs/path.h"

namespace brevon::platform::http {

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  // A dot followed by a slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    // The comparison is exact, so ".PNG" finds no type.
    if (e == ext) return type;
  }
  return "";
}

Handler FileServer(EmbeddedFS fs) {
  return [fs = std::move(fs)](ResponseWriter& w, Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      PlainError(w, "405 method not allowed", 405);
      return;
    }
    std::string cleaned = path::Clean("/" + r.Path());
    // Names in the tree have no leading slash: "/css/a.css" becomes "css/a.css", and the root is
    // ".".
    std::string name = cleaned == "/" ? "." : cleaned.substr(1);
    auto st = fs.Stat(name);
    if (st && st->is_dir) {
      name = name == "." ? "index.html" : name + "/index.html";
      // Replaces the folder's result, so a missing index.html, or a folder of that name, ends in
      // the 404 below.
      st = fs.Stat(name);
    }
    if (!st || st->is_dir) {
      NotFound(w, r);
      return;
    }
    auto data = fs.ReadFile(name);
    if (!data) {
      NotFound(w, r);
      return;
    }
    std::string_view type = ContentTypeFor(name);
    if (!type.empty()) w.header().Set("Content-Type", std::string(type));
    // Set for HEAD too, which reports the length but sends no body.
    w.header().Set("Content-Length", std::to_string(data->size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(*data);
  };
}

}  // namespace brevon::platform::http
