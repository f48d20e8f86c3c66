// Which URLs and addresses a fetch may reach.
//
// The blocked ranges and NAT64 prefixes are parsed once when the program
// starts and only read afterwards; every function here may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/net/address.h"
#include "platform/net/url.h"

namespace brevon::webfetch {

using platform::net::IP;

// Every address of a host name, in the resolver's order.
using Resolver = std::function<platform::Result<std::vector<IP>>(const platform::Context&, std::string_view host)>;

// The system resolver.
Resolver SystemResolver();

// The IPv4 address inside a NAT64 address, or null when `ip` is not in
// either NAT64 prefix.
std::optional<IP> TranslatedIPv4(const IP& ip);

// False for no address and for loopback, private, unique-local, link-local,
// shared, this-network, unspecified, multicast, reserved and documentation
// addresses, also when written in the IPv4-mapped or NAT64 form.
bool IsPublic(const std::optional<IP>& ip);

// The trimmed text as a web URL: http or https, a host, no credentials, no
// private IP literal, no port but 80 or 443. Errors are of kind
// ErrInvalidURL or ErrBlockedAddress.
platform::Result<platform::url::URL> ParseURL(std::string_view text);

// The addresses of `host` (no port, no brackets), every one of them public;
// the fetch connects to nothing else. Errors are of kind ErrBlockedAddress.
platform::Result<std::vector<IP>> Resolve(const platform::Context& ctx, std::string_view host,
                                          const Resolver& resolver);

}  // namespace brevon::webfetch
