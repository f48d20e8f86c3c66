// Name resolution and TCP connects under a cancellation context.
//
// Both may be called from any thread at once. A cancelled lookup returns at
// once; the system resolver finishes the abandoned query on its own thread
// and its answer is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/net/address.h"

namespace brevon::platform::net {

// "i/o timeout": wrapped by a connect that ran out of time.
const Error& ErrTimeout();

struct LookupOptions {
  // Only numeric host texts (every form the C library reads as a number,
  // such as "127.1" or "0x7f.1"); never asks a name server.
  bool numeric_only = false;
};

// Every IPv4 and IPv6 address of `host`, in the system resolver's order,
// without duplicates. Errors read "lookup <host>: <reason>"; a cancelled
// context gives an error wrapping its Err().
Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view host, LookupOptions options = {});

// A connected, blocking, close-on-exec TCP socket to ip:port, which the
// caller owns. Errors read "dial tcp <ip:port>: <reason>" and wrap
// ErrTimeout() when `timeout` passed first or the context's Err() when it
// ended first.
Result<int> DialTCP(const Context& ctx, const IP& ip, uint16_t port, std::chrono::milliseconds timeout);

// "1.2.3.4:80" or "[::1]:80".
std::string JoinHostPort(const IP& ip, uint16_t port);

}  // namespace brevon::platform::net
