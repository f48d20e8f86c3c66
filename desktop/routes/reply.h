// The reply and body conventions every API route shares.
#pragma once

#include <string_view>

#include "platform/http/server.h"
#include "platform/json/json.h"

namespace brevon::routes {

// Content type application/json, the status, then the value as compact JSON
// (<, >, & written as \u escapes, invalid UTF-8 as \ufffd) and one
// line feed. Write failures are ignored: the status is already out.
void WriteJSON(platform::http::ResponseWriter& w, int status, const platform::json::Ordered& value);
void WriteJSON(platform::http::ResponseWriter& w, int status, const platform::json::Value& value);
// {"error": text}
void WriteError(platform::http::ResponseWriter& w, int status, std::string_view text);

// Decodes one JSON value from the request body, when there is one. A body
// that does not decode fails with "invalid request body: <decoder error>".
// A request without a body decodes nothing: the result is a null value.
platform::Result<platform::json::Value> DecodeBody(const platform::http::Request& r);

// Reads the first JSON value of `body`: "EOF" for an empty body,
// "unexpected EOF" for a value that does not end, else the parser's error.
platform::Result<platform::json::Value> DecodeOne(std::string_view body);

// The failure of a store whose file `path` cannot be read at start-up, in
// the one sentence its routes answer with: which `things` are unavailable,
// the file and `problem` (what is wrong with it), and that the file was left
// as it is to be moved aside. It wraps `sentinel`.
platform::Error UnreadableStore(const platform::Error& sentinel, std::string_view things, std::string_view path,
                                std::string_view problem);

}  // namespace brevon::routes
