/*
 * Turns text and socket addresses into one 16-byte form and back, and tests addresses against CIDR
 * ranges. IPv4 sits in the last four bytes behind ff ff at bytes 10 and 11, the same bytes a
 * mapped IPv6 address has, so only the is4_ flag tells the two apart. Text and socket input both
 * go through V4 or V6, which settle that flag. Prefix builds on IP::Parse and compares the shared
 * form bit by bit once the families agree.
 */
#include "platform/net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace brevon::platform::net {

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.is4_ = true;
  ip.bytes_[10] = 0xff;
  ip.bytes_[11] = 0xff;
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  IP ip;
  ip.bytes_ = bytes;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a terminated string; addresses are short.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // glibc's inet_pton takes only four decimal parts and refuses leading
  // zeros, so octal, hex and shortened forms are not literals here.
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    return V4(b[0], b[1], b[2], b[3]);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), v6.s6_addr, 16);
    return V6(bytes);
  }
  return std::nullopt;
}

std::optional<IP> IP::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    // Copied into a typed local, so the caller's pointer needs no particular alignment, but its
    // buffer must hold a whole sockaddr_in.
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr.s_addr);
    return V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
    return V6(bytes);
  }
  return std::nullopt;
}

std::array<uint8_t, 4> IP::Low4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool IP::IsMapped() const {
  // V4 stores the same ff ff marker, so without this test plain IPv4 would count as mapped.
  if (is4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IP IP::Unmap() const {
  if (!IsMapped()) return *this;
  auto b = Low4();
  return V4(b[0], b[1], b[2], b[3]);
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4_) {
    in_addr v4{};
    std::memcpy(&v4.s_addr, &bytes_[12], 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else {
    in6_addr v6{};
    std::memcpy(v6.s6_addr, bytes_.data(), 16);
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  }
  return buf;
}

unsigned IP::ToSockaddr(uint16_t port, sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (is4_) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The address bytes are already in network order; only the port needs converting.
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr.s_addr, &bytes_[12], 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(in6.sin6_addr.s6_addr, bytes_.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

Result<Prefix> Prefix::Parse(std::string_view cidr) {
  auto bad = [&] { return Fail("invalid CIDR address: " + std::string(cidr)); };
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = IP::Parse(cidr.substr(0, slash));
  if (!ip) return bad();
  std::string_view len = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // from_chars stops at the first character it cannot use, so the end check refuses "8x"; the last
  // test refuses "08" but lets "0" through.
  if (ec != std::errc() || end != len.data() + len.size() || len.empty() || (len.size() > 1 && len[0] == '0')) {
    return bad();
  }
  int max = ip->Is4() ? 32 : 128;
  // from_chars reads a minus sign, so "-1" gets this far and is refused here.
  if (bits < 0 || bits > max) return bad();
  Prefix p;
  p.addr_ = *ip;
  p.bits_ = bits;
  return p;
}

bool Prefix::Contains(const IP& ip) const {
  if (ip.Is4() != addr_.Is4()) return false;
  // Compare within the 16-byte form; an IPv4 range starts at byte 12.
  int offset = addr_.Is4() ? 96 : 0;
  int bits = bits_ + offset;
  const auto& a = addr_.Bytes16();
  const auto& b = ip.Bytes16();
  for (int i = offset / 8; i < 16 && bits > i * 8; ++i) {
    int take = bits - i * 8;
    uint8_t mask = take >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace brevon::platform::net
