// IP addresses and address ranges.
//
// An IP is either an IPv4 address or an IPv6 address; an IPv4-mapped IPv6
// address stays IPv6 until Unmap is asked for, so callers decide when the two
// forms count as one. Plain values, safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace brevon::platform::net {

class IP {
 public:
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes);
  // Dotted-decimal IPv4 (exactly four parts, no leading zeros) or any RFC
  // 4291 IPv6 text without brackets or zone. Null for anything else.
  static std::optional<IP> Parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; null for others.
  static std::optional<IP> FromSockaddr(const sockaddr* sa);

  bool Is4() const { return is4_; }
  // Always 16 bytes: an IPv4 address in its IPv4-mapped form.
  const std::array<uint8_t, 16>& Bytes16() const { return bytes_; }
  // The last four bytes of an IPv4 address (or of any IPv6 one).
  std::array<uint8_t, 4> Low4() const;
  // True for an IPv6 address of the form ::ffff:a.b.c.d.
  bool IsMapped() const;
  // The IPv4 address behind the IPv4-mapped form, else the address itself.
  IP Unmap() const;

  // "192.0.2.1", "2001:db8::1", "::ffff:10.0.0.1".
  std::string String() const;
  // Fills a socket address for `port`; returns its length.
  unsigned ToSockaddr(uint16_t port, sockaddr_storage& out) const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool is4_ = false;
};

// A CIDR range. An IPv4 range contains only IPv4 addresses and an IPv6 range
// only IPv6 ones: mapped addresses must be unmapped by the caller first.
class Prefix {
 public:
  // "10.0.0.0/8", "fe80::/10". Errors read `invalid CIDR address: <text>`.
  static Result<Prefix> Parse(std::string_view cidr);
  bool Contains(const IP& ip) const;
  const IP& Addr() const { return addr_; }
  int Bits() const { return bits_; }

 private:
  IP addr_;
  int bits_ = 0;
};

}  // namespace brevon::platform::net
