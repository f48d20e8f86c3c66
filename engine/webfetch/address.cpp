#include "engine/webfetch/address.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "engine/webfetch/errors.h"
#include "platform/net/dial.h"
#include "platform/text/utf8.h"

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

std::vector<Prefix> ParseAll(std::initializer_list<std::string_view> cidrs) {
  std::vector<Prefix> out;
  for (std::string_view cidr : cidrs) out.push_back(MustParseCIDR(cidr));
  return out;
}

// Every range of the special-purpose address registries (and the multicast
// and deprecated site-local blocks) that is not reachable across the
// Internet. The IPv6 forms that carry an IPv4 address are judged by that
// address before this table is read.
const std::vector<Prefix>& BlockedRanges() {
  static const std::vector<Prefix> ranges = ParseAll({
      "127.0.0.0/8",
      "::1/128",
      "10.0.0.0/8",
      "172.16.0.0/12",
      "192.168.0.0/16",
      "fc00::/7",
      "169.254.0.0/16",
      "fe80::/10",
      "100.64.0.0/10",
      "0.0.0.0/8",
      "::/128",
      "224.0.0.0/4",
      "240.0.0.0/4",
      "ff00::/8",
      "192.0.2.0/24",
      "198.51.100.0/24",
      "203.0.113.0/24",
      // IETF protocol assignments, benchmarking, the retired 6to4 relays.
      "192.0.0.0/24",
      "198.18.0.0/15",
      "192.88.99.0/24",
      // Discard-only, dummy, IETF protocol assignments, documentation, SRv6
      // segment ids, site-local, local-use translation.
      "100::/64",
      "100:0:0:1::/64",
      "2001::/23",
      "2001:db8::/32",
      "3fff::/20",
      "5f00::/16",
      "fec0::/10",
      "64:ff9b:1::/48",
  });
  return ranges;
}

// Globally reachable assignments inside the blocked ranges above (anycast
// services, AMT, AS112, ORCHIDv2, drone identification).
const std::vector<Prefix>& ReachableExceptions() {
  static const std::vector<Prefix> ranges = ParseAll({
      "192.0.0.9/32",
      "192.0.0.10/32",
      "2001:1::1/128",
      "2001:1::2/128",
      "2001:1::3/128",
      "2001:3::/32",
      "2001:4:112::/48",
      "2001:20::/28",
      "2001:30::/28",
  });
  return ranges;
}

const std::vector<Prefix>& Nat64Prefixes() {
  static const std::vector<Prefix> prefixes = ParseAll({"64:ff9b::/96", "64:ff9b:1::/48"});
  return prefixes;
}

// IPv6 forms that carry an IPv4 address: the deprecated IPv4-compatible
// form (::a.b.c.d), the IPv4-translated form (::ffff:0:a.b.c.d), 6to4 and
// Teredo.
const Prefix& CompatibleRange() {
  static const Prefix p = MustParseCIDR("::/96");
  return p;
}
const Prefix& TranslatedRange() {
  static const Prefix p = MustParseCIDR("::ffff:0:0:0/96");
  return p;
}
const Prefix& SixToFourRange() {
  static const Prefix p = MustParseCIDR("2002::/16");
  return p;
}
const Prefix& TeredoRange() {
  static const Prefix p = MustParseCIDR("2001::/32");
  return p;
}

IP V4At(const std::array<uint8_t, 16>& b, size_t at, uint8_t flip = 0) {
  return IP::V4(b[at] ^ flip, b[at + 1] ^ flip, b[at + 2] ^ flip, b[at + 3] ^ flip);
}

// The IPv4 addresses an IPv6 address carries, which decide for it.
std::vector<IP> EmbeddedIPv4(const IP& ip) {
  const auto& b = ip.Bytes16();
  if (CompatibleRange().Contains(ip) || TranslatedRange().Contains(ip)) return {V4At(b, 12)};
  if (SixToFourRange().Contains(ip)) return {V4At(b, 2)};
  // Teredo: the server's address, then the client's, stored inverted.
  if (TeredoRange().Contains(ip)) return {V4At(b, 4), V4At(b, 12, 0xff)};
  return {};
}

bool InAny(const std::vector<Prefix>& ranges, const IP& ip) {
  for (const Prefix& p : ranges) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// A broken table stops the program when it starts, not at its first fetch.
[[maybe_unused]] const bool kTablesParsed = (BlockedRanges(), ReachableExceptions(), Nat64Prefixes(), CompatibleRange(),
                                             TranslatedRange(), SixToFourRange(), TeredoRange(), true);

}  // namespace

Resolver SystemResolver() {
  return [](const platform::Context& ctx, std::string_view host) { return platform::net::LookupIP(ctx, host); };
}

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
  if (addr.Is4()) return InAny(ReachableExceptions(), addr) || !InAny(BlockedRanges(), addr);
  // The local-use translation prefix is blocked whatever it carries.
  if (auto v4 = TranslatedIPv4(addr); v4 && !Nat64Prefixes()[1].Contains(addr)) return IsPublic(*v4);
  if (std::vector<IP> inside = EmbeddedIPv4(addr); !inside.empty()) {
    for (const IP& v4 : inside) {
      if (!IsPublic(v4)) return false;
    }
    return true;
  }
  return InAny(ReachableExceptions(), addr) || !InAny(BlockedRanges(), addr);
}

platform::Result<platform::url::URL> ParseURL(std::string_view text) {
  const auto& invalid = ErrInvalidURL();
  const auto& blocked = ErrBlockedAddress();
  std::string_view raw = platform::utf8::TrimSpace(text);
  if (raw.empty()) return Fail(WrapErrorf(invalid, "{}: no url", invalid.message()));
  if (raw.size() > 2048) return Fail(WrapErrorf(invalid, "{}: the url is too long", invalid.message()));
  auto u = platform::url::Parse(raw);
  if (!u) return Fail(WrapErrorf(invalid, "{}: {}", invalid.message(), u.error().message()));
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(WrapErrorf(invalid, "{}: {} is not a web address", invalid.message(), u->scheme));
  }
  if (u->host.empty()) return Fail(WrapErrorf(invalid, "{}: no host", invalid.message()));
  if (u->user) return Fail(WrapErrorf(invalid, "{}: the url carries credentials", invalid.message()));
  std::string hostname = u->Hostname();
  if (auto ip = IP::Parse(hostname); ip && !IsPublic(ip)) {
    return Fail(WrapErrorf(blocked, "{}: {} is not a public address", blocked.message(), hostname));
  }
  std::string port = u->Port();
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
    return Fail(
        WrapErrorf(blocked, "{}: {} could not be resolved: {}", blocked.message(), host, ips.error().message()));
  }
  for (const IP& ip : *ips) {
    if (!IsPublic(ip)) {
      return Fail(
          WrapErrorf(blocked, "{}: {} resolves to a private address ({})", blocked.message(), host, ip.String()));
    }
  }
  if (ips->empty()) return Fail(WrapErrorf(blocked, "{}: {} resolved to nothing", blocked.message(), host));
  return std::move(*ips);
}

}  // namespace brevon::webfetch
