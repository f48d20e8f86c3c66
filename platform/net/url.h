// URL references (RFC 3986) read and written by one set of rules, so
// that every part of the program that takes a URL apart (web fetch, the
// browser tool, link opening, setup checks) agrees on scheme, host, user
// information, query and fragment, and on how a relative reference resolves.
//
// Values are plain data: copy them freely between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brevon::platform::url {

struct UserInfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // The escaped "name" or "name:password" form.
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // the rest of a non-hierarchical URL ("mailto:x" → "x")
  std::optional<UserInfo> user;
  std::string host;          // "host" or "host:port", as written (brackets kept), unescaped
  std::string path;          // unescaped
  std::string raw_path;      // the written path, only when it differs from escaping `path`
  bool omit_host = false;    // "scheme:/path": no authority at all
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // without the "?", still escaped
  std::string fragment;      // unescaped
  std::string raw_fragment;  // the written fragment, only when it differs

  // The host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port without ":", or empty.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path and query to send in a request line ("/" for an empty path).
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The normalised written form.
  std::string String() const;

  // `ref` resolved against this URL as its base (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
  // Parses `ref` and resolves it against this URL.
  Result<URL> Parse(std::string_view ref) const;
};

// Parses an absolute URL or a relative reference. Errors read
// `parse "<text>": <reason>`.
Result<URL> Parse(std::string_view raw);

// Escapes for a query value or a form field (a blank
// becomes "+", every reserved byte its percent escape).
std::string QueryEscape(std::string_view s);

// Escapes for one path segment ("/" becomes "%2F", a blank
// "%20").
std::string PathEscape(std::string_view s);

// A query: "k=v" pairs escaped as above, keys in ascending
// byte order, the values of one key in their order, joined by "&".
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values);

// Reads a query, never failing: "&"-separated "k=v" pairs
// unescaped ("+" is a blank), values of one key in their order. A pair with
// a bad percent escape or a ";" is dropped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw);

}  // namespace brevon::platform::url
