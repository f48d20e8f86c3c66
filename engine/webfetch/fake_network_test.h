// A fake network for fetch tests: host names resolve through a table to
// public-looking addresses, and the connector puts a loopback server behind
// whichever checked address it is asked for, recording each dial. No test
// that uses it leaves this machine. Test code only.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/webfetch/fetch.h"
#include "platform/net/dial.h"

namespace brevon::webfetch::fakenet {

using platform::Context;
using platform::Result;

inline constexpr const char* kPublicA = "93.184.216.34";
inline constexpr const char* kPublicB = "2606:2800:220:1::1";

// Names of the fake table; anything else goes to the system resolver for
// numeric hosts only, so no name server is ever asked.
inline Resolver FakeDNS(std::map<std::string, std::vector<std::string>> table, int* lookups = nullptr) {
  return [table = std::move(table), lookups](const Context& ctx, std::string_view host) -> Result<std::vector<IP>> {
    if (lookups) ++*lookups;
    auto it = table.find(std::string(host));
    if (it == table.end()) return platform::net::LookupIP(ctx, host, {.numeric_only = true});
    std::vector<IP> out;
    for (const auto& s : it->second) out.push_back(*IP::Parse(s));
    return out;
  };
}

inline const std::map<std::string, std::vector<std::string>> kNames = {
    {"docs.test", {kPublicA}},
    {"localhost", {"127.0.0.1", "::1"}},
    {"internal.test", {"10.0.0.8"}},
    {"mixed.test", {kPublicA, "192.168.0.10"}},
    {"mapped.test", {"::ffff:127.0.0.1"}},
    {"nat64.test", {"64:ff9b::a9fe:a9fe"}},
    {"ula.test", {"fd00::1"}},
    {"metadata.test", {"169.254.169.254"}},
    {"cgnat.test", {"100.100.100.200"}},
    {"nothing.test", {}},
};

// Records every dial and connects it to the loopback server instead.
struct Dials {
  std::mutex mu;
  std::vector<std::string> seen;    // "ip:port" as asked for
  std::vector<std::string> refuse;  // addresses that act unreachable

  Connector To(int server_port) {
    return [this, server_port](const Context& ctx, const IP& ip, uint16_t port,
                               std::chrono::milliseconds limit) -> Result<int> {
      {
        std::scoped_lock lock(mu);
        seen.push_back(platform::net::JoinHostPort(ip, port));
        if (std::find(refuse.begin(), refuse.end(), ip.String()) != refuse.end()) {
          return platform::Fail("dial tcp " + platform::net::JoinHostPort(ip, port) + ": connect: connection refused");
        }
      }
      return platform::net::DialTCP(ctx, *IP::Parse("127.0.0.1"), static_cast<uint16_t>(server_port), limit);
    };
  }
};

}  // namespace brevon::webfetch::fakenet
