/*
 * Splits URL text into its parts, prints them back and resolves relative references. Parse cuts
 * off the fragment, then ParseNoFragment takes scheme, query, authority and path in that order,
 * each cut relying on the earlier ones. ShouldEscape is the one table behind Escape, ValidEncoded
 * and the host checks in Unescape, so a change there moves both reading and printing. Path and
 * fragment are held decoded beside an optional raw spelling, which is printed only while it still
 * decodes to the stored text. ParseQuery and PathEscape carry rules of their own.
 */
#include "platform/net/url.h"

#include <optional>

#include <fmt/format.h>

#include "platform/text/quote.h"

namespace brevon::platform::url {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether byte `c` must be percent-escaped in the given part of a URL.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Colon and brackets stay bare because a host holds its port and IPv6 literal in the same text.
  // Bytes not listed go on to the common rules, where '/', '?' and '@' end up escaped.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  // Here a fragment leaves these four bare while a path does not: '*' in a path becomes %2A, which
  // is why EscapedPath treats the path "*" apart.
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The loop variable is unsigned so that c >> 4 stays a valid index for bytes from 0x80 up: 0xC3
  // gives "%C3".
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // This first pass checks the whole text. The second loop relies on it and reads the two bytes
  // after a '%' with no bounds test of its own.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      std::string_view seq = s.substr(i, 3);
      // Escapes below %08 in a host name are control bytes; only %25 (the
      // zone separator) may spell a raw percent there.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && seq != "%25") {
        return Fail(fmt::format("invalid URL escape {}", Quote(seq)));
      }
      // A zone accepts "%25", an escaped blank, or the escape of a byte that a host may hold bare:
      // "%41" passes as 'A', "%2F" fails.
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (seq != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Fail(fmt::format("invalid URL escape {}", Quote(seq)));
        }
      }
      i += 3;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    // Raw bytes from 0x80 up pass, so a host written in UTF-8 is accepted; Escape turns them into
    // percent escapes on printing.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether `s` is already a valid escaping for `mode`, allowing the
// characters browsers leave alone.
bool ValidEncoded(std::string_view s, Mode mode) {
  // The listed bytes pass even where Escape would encode them, such as '[' in a path. A '%' passes
  // unchecked because EscapedPath and EscapedFragment run Unescape next.
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// The text includes its colon. A colon alone passes, so "h:" is a host with an empty port.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(fmt::format("invalid port {} after host", Quote(colon_port)));
    }
    // RFC 6874: a zone identifier follows "%25" inside the brackets and has
    // its own escaping rules.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The cuts leave "%25" at the start of the second piece and ']' at the start of the third:
      // "[fe80::1%25eth0]:80" splits into "[fe80::1", "%25eth0" and "]:80", and joins as
      // "[fe80::1%eth0]:80".
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return Fail(h1.error());
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(fmt::format("invalid port {} after host", Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' divides, so "a@b@h" has the host "h" and the user "a@b". The host is parsed
  // first, so its error is the one reported when both sides are bad.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Fail("net/url: invalid userinfo");
  UserInfo user;
  // The first colon splits: in "u:p:q" the password is "p:q". password_set tells "u:" from "u", so
  // an empty password still prints its colon.
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Fail(pass.error());
    user.password = std::move(*pass);
    user.password_set = true;
  }
  u.user = std::move(user);
  return Ok();
}

// The decoded text goes to `decoded`; the original goes to `raw` only when
// escaping the decoded text would not give it back, so the URL prints as
// it was written.
Status SetEscaped(std::string_view text, Mode mode, std::string& decoded, std::string& raw) {
  auto unescaped = Unescape(text, mode);
  if (!unescaped) return Fail(unescaped.error());
  decoded = std::move(*unescaped);
  // "/a%2Fb" decodes to "/a/b", which does not escape back to the written text, so raw keeps it.
  // "/a%20b" comes back unchanged and leaves raw empty.
  if (Escape(decoded, mode) == text) {
    raw.clear();
  } else {
    raw = std::string(text);
  }
  return Ok();
}

Status SetPath(URL& u, std::string_view p) { return SetEscaped(p, Mode::kPath, u.path, u.raw_path); }

Status SetFragment(URL& u, std::string_view f) { return SetEscaped(f, Mode::kFragment, u.fragment, u.raw_fragment); }

// Splits off a scheme ("" when the text has none).
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  // A scheme is a letter, then letters, digits, '+', '-' or '.', up to the first colon; any other
  // byte before it means no scheme. Hence "example.com:8080" reads as scheme "example.com" and
  // rest "8080".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<URL> ParseNoFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = GetScheme(raw);
  if (!split) return Fail(split.error());
  auto [scheme, rest] = *split;
  for (char c : scheme) u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);

  size_t question = rest.find('?');
  if (question == rest.size() - 1 && !rest.empty()) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    // With a scheme and no leading slash the rest is stored whole and not decoded: "mailto:x@y"
    // has the opaque part "x@y".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b" without a scheme would read back as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return Fail(st.error());
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    // Remembers that "file:/etc/hosts" was written with one slash, so that String prints no "//"
    // before the path.
    u.omit_host = true;
  }
  if (auto st = SetPath(u, rest); !st) return Fail(st.error());
  return u;
}

// RFC 3986 section 5.2: merge `ref` onto `base` and remove dot segments.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  // dst starts with a slash of its own, and the empty element before a leading slash brings a
  // second, dropped at the end. Base "/b/c/d;p" with "../g" makes "/b/c/../g", which grows as
  // "//b", "//b/c", "//b", "//b/g" and ends as "/b/g". A text with no leading slash gains one:
  // "next" becomes "/next".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string_view written = std::string_view(dst).substr(1);
      size_t last = written.rfind('/');
      // A ".." at the root has nothing to remove: dst goes back to one slash, and first is set so
      // that the next element follows it directly.
      if (last == std::string_view::npos) {
        dst = "/";
        first = true;
      } else {
        dst = "/" + std::string(written.substr(0, last));
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A closing "." or ".." names a folder, so the result ends in a slash: "/b/c/.." gives "/b/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string UserInfo::String() const {
  std::string out = Escape(username, Mode::kUserPassword);
  if (password_set) out += ":" + Escape(password, Mode::kUserPassword);
  return out;
}

namespace {
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  // In "[::1]" the last colon is followed by "1]", which is no port, so only the brackets go;
  // "[::1]:80" loses ":80" first.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}
}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

std::string URL::EscapedPath() const {
  // Checking against path means that a caller who changes path alone does not get the old spelling
  // back. A raw "/a b" fails ValidEncoded and prints as "/a%20b".
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      // omit_host counts only while there is no host and no user; giving such a URL a host later
      // brings the slashes back.
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) out += user->String() + "@";
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    // A first segment holding a colon would read back as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  auto set_path = [&u](const std::string& p) {
    // A resolved path is built from already-escaped pieces, so it always
    // unescapes cleanly.
    (void)SetPath(u, p);
  };
  if (ref.scheme.empty()) u.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    set_path(ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  // An empty path with no query means the base document itself, so "#s" keeps the base query. A
  // bare "?" sets force_query and so replaces that query with an empty one.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    if (ref.fragment.empty()) {
      u.fragment = fragment;
      u.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    u.opaque = opaque;
    u.user.reset();
    u.host.clear();
    u.path.clear();
    u.raw_path.clear();
    return u;
  }
  u.host = host;
  u.user = user;
  // Both paths are merged in escaped form, so a "%2F" inside a segment is not taken for a
  // separator.
  set_path(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

Result<URL> URL::Parse(std::string_view ref) const {
  // The qualifier is needed: inside the class a plain Parse would name this method and call
  // itself.
  auto r = url::Parse(ref);
  if (!r) return r;
  return ResolveReference(*r);
}

Result<URL> Parse(std::string_view raw) {
  // The fragment goes first, so a '?' or ':' after the '#' cannot be taken for a query or a
  // scheme.
  size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  auto u = ParseNoFragment(main);
  if (!u) return Fail(fmt::format("parse {}: {}", Quote(main), u.error().message()));
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return u;
  if (auto st = SetFragment(*u, raw.substr(hash + 1)); !st) {
    return Fail(fmt::format("parse {}: {}", Quote(raw), st.error().message()));
  }
  return u;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    // A key with an empty list adds nothing. QueryEscape encodes '&', '=' and ';', so ParseQuery
    // can split the result again.
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

namespace {

// Decodes as Unescape does for kQueryComponent, but a bad escape gives no value instead of an
// error text, since ParseQuery just drops the pair.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // '/', ';' and ',' are missing from this list although the kPath rules keep them, so they are
    // escaped here.
    bool keep = IsAlnum(c) || std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Only the first '=' divides, so "a=b=c" has the value "b=c"; a part without '=' becomes a key
    // with an empty value.
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    out[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

}  // namespace brevon::platform::url
