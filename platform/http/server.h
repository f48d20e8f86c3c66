// Server-side HTTP primitives shared by every request handler of the program:
// the request, the response writer, handlers and the router.
//
// Nothing here listens on a socket. The window layer and the loopback test
// harness turn their own requests into `Request` values and supply a
// `ResponseWriter`; handlers never know which one they talk to. A request and
// its writer belong to the one thread that runs the handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"

namespace brevon::platform::http {

// Header fields in arrival order; names compare case-insensitively and are
// stored in canonical form ("content-type" -> "Content-Type").
class Header {
 public:
  static std::string Canonical(std::string_view name);
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The largest request body the program takes. The adapters that read
// bodies (the window, the loopback server) stop one byte past it, so a
// handler sees a longer body as longer than the bound without the rest
// being held anywhere; the API answers such a request 413.
inline constexpr size_t kMaxRequestBody = size_t{16} * 1024 * 1024;

struct Request {
  std::string method = "GET";
  // The path as sent (still percent-encoded) and the query without "?".
  std::string raw_path = "/";
  std::string raw_query;
  std::string host;
  Header header;
  std::string body;
  // Cancelled when the client goes away (or the window drops the request).
  Context ctx = Context::Background();
  // Filled by the router: the values of the matched pattern's wildcards.
  std::map<std::string, std::string> path_values;

  // The decoded path.
  std::string Path() const;
  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status is written have no effect.
  virtual Header& header() = 0;
  // Sends the status and headers once; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending status 200 first if none was sent). False when
  // the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Pushes what was written so far to the client. False when this writer
  // cannot flush (the caller may then fall back to padding) or the client is
  // gone.
  virtual bool Flush() = 0;
  virtual bool CanFlush() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Plain-text "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Writes `status` with a plain-text body followed by a line feed.
void PlainError(ResponseWriter& w, std::string_view text, int status);

// Routes by method and path pattern:
// - "METHOD /path" or "/path" (any method); GET also matches HEAD.
// - "{name}" matches one segment, "{name...}" the rest of the path (possibly
//   empty), a pattern ending in "/" matches every path below it.
// - The most specific match wins: literal segments beat wildcards, a single
//   wildcard beats a rest wildcard, an exact pattern beats a prefix, and a
//   pattern with a method beats one without.
// - No match: 405 when the path matches under another method, else 404.
// Build it fully before serving; matching is then read-only and thread-safe.
class ServeMux {
 public:
  // Fails on a malformed pattern or one registered twice.
  Status Handle(std::string_view pattern, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

 private:
  struct Segment {
    enum Kind { kLiteral, kWild, kRest } kind;
    std::string text;
  };
  struct Route {
    std::string method;  // "" = any
    std::vector<Segment> segments;
    bool prefix = false;  // pattern ended in "/"
    std::string pattern;
    Handler handler;
  };
  static bool Matches(const Route& route, const std::vector<std::string>& segs,
                      std::map<std::string, std::string>* values);
  static bool MoreSpecific(const Route& a, const Route& b);
  std::vector<std::shared_ptr<const Route>> routes_;
};

// Percent-decoding of a path segment or query component ("+" is a space only
// in queries). Invalid escapes are kept as they are.
std::string Unescape(std::string_view s, bool query);

// An in-memory writer, for tests and for replies computed before sending.
class RecordingWriter : public ResponseWriter {
 public:
  explicit RecordingWriter(bool can_flush = true) : can_flush_(can_flush) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool CanFlush() const override { return can_flush_; }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // Headers as they were when the status went out.
  const Header& sent_header() const { return sent_; }
  int flushes() const { return flushes_; }

 private:
  bool can_flush_;
  Header header_;
  Header sent_;
  int status_ = 0;
  bool wrote_header_ = false;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace brevon::platform::http
