/*
 * Turns a request path into a handler call and gives handlers their header, query and error-reply
 * helpers. Handle checks each pattern and breaks it into segments once; Serve splits the request
 * path, keeps the most specific route whose method fits, fills path_values and calls its handler.
 * Paths are split while still encoded and decoded segment by segment, so an encoded slash never
 * separates segments. RecordingWriter collects a reply in memory and freezes its headers at the
 * first status, body write or successful flush.
 */
#include "platform/http/server.h"

#include <algorithm>

namespace brevon::platform::http {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. The length test comes
// first because the loop indexes b by the size of a.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty segments are kept: "/a/" gives "a" and "", and "/" gives one empty segment, while an empty
// path gives none. Handle and Matches depend on that difference.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  size_t start = 1;
  // The bound is inclusive so that a trailing slash still yields its empty segment: for "/a/"
  // start reaches 3, the size, where substr is still legal.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string Header::Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Decided after the letter was handled, so only the first letter and those right after a
    // hyphen are raised: "cONTENT-tYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  // Drops every earlier value, whatever its casing; the new one goes to the end rather than to the
  // old position.
  Del(name);
  entries_.emplace_back(Canonical(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) { entries_.emplace_back(Canonical(name), std::move(value)); }

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return IEquals(e.first, name); });
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return IEquals(e.first, name); });
}

std::string Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text, so a cut-off escape such as "a%2" is copied literally.
    // For "%2F" they give 2 * 16 + 15 = 47, a slash.
    if (c == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Request::Path() const { return Unescape(raw_path, false); }

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(std::string(name));
  return it == path_values.end() ? "" : it->second;
}

namespace {
// Calls f with the decoded pairs in order until f returns true. Splitting comes before decoding,
// so an encoded "&" or "=" stays part of its key or value.
template <class F>
void ForEachQuery(std::string_view q, F&& f) {
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(start, amp - start);
    if (!part.empty()) {
      // Only the first "=" separates: "x=1=2" has the value "1=2". Without one, eq is npos and the
      // whole part becomes the key.
      size_t eq = part.find('=');
      std::string key = Unescape(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1), true);
      if (f(key, value)) return;
    }
    start = amp + 1;
  }
}
}  // namespace

// An empty result can also mean that the parameter is there without a value; HasQuery tells the
// two apart.
std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::HasQuery(std::string_view name) const {
  bool has = false;
  ForEachQuery(raw_query, [&](const std::string& k, const std::string&) { return has = (k == name); });
  return has;
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not fit the text written here.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, "404 page not found", 404); }

Status ServeMux::Handle(std::string_view pattern, Handler handler) {
  // The route stays local until every check has passed, so a failed call leaves the table as it
  // was.
  auto route = std::make_shared<Route>();
  route->pattern = std::string(pattern);
  std::string_view path = pattern;
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    route->method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  }
  if (path.empty() || path[0] != '/') return Fail("http: pattern " + std::string(pattern) + " must begin with /");
  // The slash is remembered as prefix and dropped, since SplitPath would turn it into an empty
  // literal segment. "/a/" is left with the one segment "a", and "/" with none, so it matches
  // every path.
  if (path.size() > 1 && path.back() == '/') {
    route->prefix = true;
    path.remove_suffix(1);
  } else if (path == "/") {
    route->prefix = true;
    path = "";
  }
  for (const std::string& seg : SplitPath(path)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name = seg.substr(1, seg.size() - 2);
      bool rest = name.size() > 3 && name.ends_with("...");
      if (rest) name.resize(name.size() - 3);
      if (name.empty()) return Fail("http: empty wildcard name in " + std::string(pattern));
      route->segments.push_back({rest ? Segment::kRest : Segment::kWild, name});
    } else {
      route->segments.push_back({Segment::kLiteral, seg});
    }
  }
  for (size_t i = 0; i + 1 < route->segments.size(); ++i) {
    if (route->segments[i].kind == Segment::kRest)
      return Fail("http: {...} wildcard not at end in " + std::string(pattern));
  }
  // Compares the pattern text alone, so "/a/{x}" and "/a/{y}" can both be registered.
  for (const auto& r : routes_) {
    if (r->pattern == route->pattern) return Fail("http: pattern " + route->pattern + " registered twice");
  }
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
  return Ok();
}

// Judges the path only; Serve checks the method. A null values asks for a plain test, and a map
// may be partly filled when the result is false.
bool ServeMux::Matches(const Route& route, const std::vector<std::string>& segs,
                       std::map<std::string, std::string>* values) {
  size_t n = route.segments.size();
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = route.segments[i];
    // Comes before the length check so that the rest may be missing: "/a/{p...}" matches both "/a"
    // and "/a/" with an empty value.
    if (s.kind == Segment::kRest) {
      if (values) {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest.push_back('/');
          rest += Unescape(segs[j], false);
        }
        (*values)[s.text] = rest;
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Segment::kLiteral) {
      if (Unescape(segs[i], false) != s.text) return false;
    } else {
      // A wildcard stands for one whole, non-empty segment.
      if (segs[i].empty()) return false;
      if (values) (*values)[s.text] = Unescape(segs[i], false);
    }
  }
  if (route.prefix) return segs.size() >= n;
  return segs.size() == n;
}

// Expects two routes that match the same path, so literals at one position are equal and comparing
// kinds is enough. This relies on the order of the Kind enumerators. On a full tie the result is
// false and Serve keeps the route registered earlier.
bool ServeMux::MoreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  return false;
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  std::vector<std::string> segs = SplitPath(r.raw_path);
  const Route* best = nullptr;
  bool other_method = false;
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    if (!Matches(*route, segs, nullptr)) continue;
    bool method_ok =
        route->method.empty() || route->method == r.method || (route->method == "GET" && r.method == "HEAD");
    if (!method_ok) {
      other_method = true;
      allowed.push_back(route->method);
      continue;
    }
    if (!best || MoreSpecific(*route, *best)) best = route.get();
  }
  if (!best) {
    // Reached only if no route at all accepts the method, so a catch-all "/" without a method
    // turns a would-be 405 into its own reply.
    if (other_method) {
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.header().Set("Allow", allow);
      PlainError(w, "Method Not Allowed", 405);
      return;
    }
    NotFound(w, r);
    return;
  }
  r.path_values.clear();
  // Matches the winner a second time to collect its values; the search ran without a map, so
  // losing routes leave nothing behind.
  Matches(*best, segs, &r.path_values);
  best->handler(w, r);
}

Handler ServeMux::AsHandler() const {
  // The handler owns a copy, so it may outlive this mux and does not see routes added later. The
  // Route objects themselves are shared and const.
  auto routes = std::make_shared<const ServeMux>(*this);
  return [routes](ResponseWriter& w, Request& r) { routes->Serve(w, r); };
}

void RecordingWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  sent_ = header_;
}

bool RecordingWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
  return true;
}

bool RecordingWriter::Flush() {
  // Refuses before the status goes out, so after this false the caller can still change status and
  // headers.
  if (!can_flush_) return false;
  if (!wrote_header_) WriteHeader(200);
  ++flushes_;
  return true;
}

}  // namespace brevon::platform::http
