/*
 * Turns JSON values and error texts into HTTP replies, and request bodies into JSON values or
 * errors. WriteError goes through WriteJSON, so its text gets the same escaping, and DecodeBody
 * goes through DecodeOne and puts its own prefix on the error. UnreadableStore only builds an
 * error and leaves sending it to the caller.
 */
#include "desktop/routes/reply.h"

#include <cctype>
#include <string>

#include "platform/text/utf8.h"

namespace brevon::routes {

namespace json = platform::json;

void WriteJSON(platform::http::ResponseWriter& w, int status, const json::Ordered& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Encode(value) + "\n");
}

void WriteJSON(platform::http::ResponseWriter& w, int status, const json::Value& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Encode(value) + "\n");
}

void WriteError(platform::http::ResponseWriter& w, int status, std::string_view text) {
  json::Ordered body;
  body["error"] = std::string(text);
  WriteJSON(w, status, body);
}

platform::Result<json::Value> DecodeOne(std::string_view body) {
  if (platform::utf8::TrimSpace(body).empty()) return platform::Fail("EOF");
  auto v = json::ParseFirst(body);
  if (!v) {
    // Matched by exact wording: if the parser's message changed, a cut-off value would fall
    // through to the parser's own text below.
    if (v.error().message() == "unexpected end of JSON input") return platform::Fail("unexpected EOF");
    return platform::Fail(v.error());
  }
  return v;
}

platform::Result<json::Value> DecodeBody(const platform::http::Request& r) {
  // Only a zero-length body counts as absent; one of spaces alone reaches DecodeOne and fails with
  // EOF.
  if (r.body.empty()) return json::Value();
  auto v = DecodeOne(r.body);
  if (!v) return platform::Fail(platform::Wrap("invalid request body", v.error()));
  return v;
}

platform::Error UnreadableStore(const platform::Error& sentinel, std::string_view things, std::string_view path,
                                std::string_view problem) {
  std::string lower(things);
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  if (!lower.empty()) lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
  return platform::WrapErrorf(
      sentinel,
      "{} are unavailable: {} could not be read ({}). The file was left as it is; move it aside "
      "and restart Brevon AI Reridav to start again without {}.",
      things, path, problem, lower);
}

}  // namespace brevon::routes
