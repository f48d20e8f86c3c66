/*
 * Decides which web addresses a fetch may reach. ParseURL judges the text of a URL, with no
 * lookup; Resolve then turns its host into addresses through the given Resolver. Both rest on
 * IsPublic, which tests an address against a table of blocked ranges. Refusals wrap ErrInvalidURL
 * for a malformed URL and ErrBlockedAddress for a forbidden target, so callers can tell them
 * apart.
 */
#include "internal/webfetch/address.h"

#include <cstdio>
#include <cstdlib>

#include "internal/webfetch/errors.h"
#include "platform/netdial.h"
#include "platform/utf8.h"

namespace brevon::webfetch {
namespace {

using platform::Fail;
using platform::WrapErrorf;
using platform::net::Prefix;

Prefix MustParseCIDR(std::string_view cidr) {
  auto p = Prefix::Parse(cidr);
  if (!p) {
    std::fprintf(stderr, "webfetch: bad built-in range %.*s: %s\n", static_cast<int>(cidr.size()), cidr.data(),
                 p.error().message().c_str());
    std::abort();
  }
  return *p;
}

// Built on the first call, so the table is ready even when it is asked for during static
// initialization.
const std::vector<Prefix>& BlockedRanges() {
  static const std::vector<Prefix> ranges = [] {
    std::vector<Prefix> out;
    for (std::string_view cidr :
         {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "169.254.0.0/16",
          "fe80::/10", "100.64.0.0/10", "0.0.0.0/8", "::/128", "224.0.0.0/4", "240.0.0.0/4", "ff00::/8",
          "192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}) {
      out.push_back(MustParseCIDR(cidr));
    }
    return out;
  }();
  return ranges;
}

const std::vector<Prefix>& Nat64Prefixes() {
  static const std::vector<Prefix> prefixes = {MustParseCIDR("64:ff9b::/96"), MustParseCIDR("64:ff9b:1::/48")};
  return prefixes;
}

// A broken table stops the program when it starts, not at its first fetch.
[[maybe_unused]] const bool kTablesParsed = (BlockedRanges(), Nat64Prefixes(), true);

}  // namespace

Resolver SystemResolver() {
  return [](const platform::Context& ctx, std::string_view host) { return platform::net::LookupIP(ctx, host); };
}

// The IPv4 address is taken from the last four bytes: 64:ff9b::a00:1 gives 10.0.0.1.
std::optional<IP> TranslatedIPv4(const IP& ip) {
  if (ip.Is4()) return std::nullopt;
  for (const Prefix& p : Nat64Prefixes()) {
    if (p.Contains(ip)) {
      auto b = ip.Low4();
      return IP::V4(b[0], b[1], b[2], b[3]);
    }
  }
  return std::nullopt;
}

bool IsPublic(const std::optional<IP>& ip) {
  if (!ip) return false;
  IP addr = ip->Unmap();
  if (auto v4 = TranslatedIPv4(addr)) return IsPublic(*v4);
  for (const Prefix& p : BlockedRanges()) {
    if (p.Contains(addr)) return false;
  }
  return true;
}

platform::Result<platform::url::URL> ParseURL(std::string_view text) {
  const auto& invalid = ErrInvalidURL();
  const auto& blocked = ErrBlockedAddress();
  std::string_view raw = platform::utf8::TrimSpace(text);
  if (raw.empty()) return Fail(WrapErrorf(invalid, "{}: no url", invalid.message()));
  // Counted in bytes after trimming: 2048 pass, 2049 do not.
  if (raw.size() > 2048) return Fail(WrapErrorf(invalid, "{}: the url is too long", invalid.message()));
  auto u = platform::url::Parse(raw);
  if (!u) return Fail(WrapErrorf(invalid, "{}: {}", invalid.message(), u.error().message()));
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(WrapErrorf(invalid, "{}: {} is not a web address", invalid.message(), u->scheme));
  }
  if (u->host.empty()) return Fail(WrapErrorf(invalid, "{}: no host", invalid.message()));
  if (u->user) return Fail(WrapErrorf(invalid, "{}: the url carries credentials", invalid.message()));
  std::string hostname = u->Hostname();
  // A host name does not parse as an IP and passes here; its addresses are judged in Resolve.
  if (auto ip = IP::Parse(hostname); ip && !IsPublic(ip)) {
    return Fail(WrapErrorf(blocked, "{}: {} is not a public address", blocked.message(), hostname));
  }
  std::string port = u->Port();
  // The port is not tied to the scheme: http on 443 passes, 8080 fails with either.
  if (!port.empty() && port != "80" && port != "443") {
    return Fail(WrapErrorf(blocked, "{}: port {} is not a web port", blocked.message(), port));
  }
  return u;
}

platform::Result<std::vector<IP>> Resolve(const platform::Context& ctx, std::string_view host,
                                          const Resolver& resolver) {
  const auto& blocked = ErrBlockedAddress();
  if (auto ip = IP::Parse(host)) {
    if (!IsPublic(ip)) return Fail(WrapErrorf(blocked, "{}: {} is not a public address", blocked.message(), host));
    return std::vector<IP>{*ip};
  }
  auto ips = resolver(ctx, host);
  if (!ips) {
    return Fail(WrapErrorf(blocked, "{}: {} could not be resolved: {}", blocked.message(), host,
                           ips.error().message()));
  }
  for (const IP& ip : *ips) {
    if (!IsPublic(ip)) {
      return Fail(WrapErrorf(blocked, "{}: {} resolves to a private address ({})", blocked.message(), host,
                             ip.String()));
    }
  }
  // An empty list passes the loop above untested, so it needs its own refusal.
  if (ips->empty()) return Fail(WrapErrorf(blocked, "{}: {} resolved to nothing", blocked.message(), host));
  return std::move(*ips);
}

}  // namespace brevon::webfetch
