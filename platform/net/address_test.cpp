/*
 * Checks literal parsing, range membership, numeric lookups and TCP connects using only the
 * loopback interface and numeric hosts, so no name server is needed. The parsing and range tests
 * walk tables of inputs and expected answers. The connect tests take a real port from Listener and
 * drive DialTCP to success, refusal, cancellation and timeout, checking the error text or the
 * wrapped error.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/address.h"
#include "platform/net/dial.h"

namespace brevon::platform::net {
namespace {

using namespace std::chrono_literals;

// The shortened, hex, octal and single-number rows are refused here although LookupIP accepts the
// same texts with numeric_only; the two readers differ on purpose of their flags and calls, not of
// the address meant.
TEST(IP, ParsesOnlyStrictLiterals) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not a literal
    bool is4;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::1", "::1", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", false},
      {"64:ff9b::a9fe:a9fe", "64:ff9b::a9fe:a9fe", false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"127.1", nullptr, false},
      {"0x7f.0.0.1", nullptr, false},
      {"0177.0.0.1", nullptr, false},
      {"2130706433", nullptr, false},
      {"010.0.0.1", nullptr, false},
      {"256.0.0.1", nullptr, false},
      {"[::1]", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"example.com", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    // The text need not equal the input: the uppercase, written-out 2001:DB8 row comes back
    // lowercase and shortened.
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->Is4(), c.is4) << c.in;
  }
}

TEST(IP, UnmapsOnlyTheMappedForm) {
  EXPECT_EQ(IP::Parse("::ffff:10.0.0.1")->Unmap(), *IP::Parse("10.0.0.1"));
  EXPECT_TRUE(IP::Parse("::ffff:10.0.0.1")->IsMapped());
  EXPECT_FALSE(IP::Parse("10.0.0.1")->IsMapped());
  EXPECT_FALSE(IP::Parse("::10.0.0.1")->IsMapped());
  EXPECT_EQ(IP::Parse("::10.0.0.1")->Unmap(), *IP::Parse("::10.0.0.1"));
}

TEST(Prefix, ContainsWithinItsFamily) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"100.64.0.0/10", "100.127.0.1", true},
      {"100.64.0.0/10", "100.128.0.1", false},
      {"0.0.0.0/8", "0.1.2.3", true},
      {"fc00::/7", "fd12::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::/128", "::", true},
      {"::/128", "::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // mapped forms are unmapped by callers
      {"::/0", "10.0.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.cidr);
    ASSERT_TRUE(p.has_value()) << c.cidr;
    EXPECT_EQ(p->Contains(*IP::Parse(c.ip)), c.in) << c.cidr << " " << c.ip;
  }
  // These cover a missing slash, lengths above 32 and 128, a length that is no number, a bad
  // address, a leading zero and an empty length.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/x", "x/8", "10.0.0.0/08", "10.0.0.0/"}) {
    auto p = Prefix::Parse(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().message(), std::string("invalid CIDR address: ") + bad);
  }
}

TEST(LookupIP, ReadsEveryNumericForm) {
  auto ctx = Context::Background();
  // All five spell one address: 2130706433 is 127 * 2^24 + 1, and 0x7f and octal 0177 are both
  // 127.
  for (const char* host : {"127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "127.0.0.1"}) {
    auto ips = LookupIP(ctx, host, {.numeric_only = true});
    ASSERT_TRUE(ips.has_value()) << host << ": " << ips.error().message();
    ASSERT_EQ(ips->size(), 1u) << host;
    EXPECT_EQ((*ips)[0].String(), "127.0.0.1") << host;
  }
  auto v6 = LookupIP(ctx, "::ffff:10.0.0.1", {.numeric_only = true});
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ((*v6)[0].String(), "::ffff:10.0.0.1");
  auto name = LookupIP(ctx, "docs.example", {.numeric_only = true});
  ASSERT_FALSE(name.has_value());
  // The reason after the prefix depends on the resolver's error code, so only the prefix is
  // compared.
  EXPECT_TRUE(name.error().message().starts_with("lookup docs.example: ")) << name.error().message();
}

// This host would resolve without any wait, so the error shows that the context is examined before
// the lookup.
TEST(LookupIP, CancelledContextReturnsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ips = LookupIP(ctx, "127.0.0.1", {.numeric_only = true});
  ASSERT_FALSE(ips.has_value());
  EXPECT_TRUE(Is(ips.error(), ErrCanceled()));
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    // The bind left the port at 0 for the kernel to fill in, so the number must be read back
    // before anyone can connect.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(DialTCP, ConnectsRefusesAndCancels) {
  auto loopback = *IP::Parse("127.0.0.1");
  uint16_t closed_port;
  {
    // The scope closes the listener at its end, leaving a port number with nothing listening on it
    // for the refusal below.
    Listener l(4);
    auto fd = DialTCP(Context::Background(), loopback, l.port, 5s);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    ::close(*fd);
    closed_port = l.port;
  }
  auto refused = DialTCP(Context::Background(), loopback, closed_port, 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", closed_port));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The same closed port now gives the context's error instead of a refusal, because DialTCP looks
  // at the context before it opens a socket.
  auto cancelled = DialTCP(ctx, loopback, closed_port, 5s);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled()));
}

}  // namespace
}  // namespace brevon::platform::net

namespace brevon::platform::net {
namespace {

// A listener that never accepts: once its queue is full the kernel drops
// further handshakes, so a connect hangs until its limit.
TEST(DialTCP, TimesOutOnAFullQueue) {
  Listener l(0);
  auto loopback = *IP::Parse("127.0.0.1");
  std::vector<int> fillers;
  Result<int> last = Fail("not tried");
  // How many connects succeed before the queue is full is up to the kernel, so up to eight are
  // tried and the first failure ends the loop.
  for (int i = 0; i < 8; ++i) {
    last = DialTCP(Context::Background(), loopback, l.port, 300ms);
    if (!last) break;
    fillers.push_back(*last);
  }
  // Closed before the assertion, since a failing ASSERT returns from the test at once and would
  // leave these descriptors open.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(last.has_value()) << "the queue never filled";
  EXPECT_TRUE(Is(last.error(), ErrTimeout())) << last.error().message();
  EXPECT_EQ(last.error().message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", l.port));
}

}  // namespace
}  // namespace brevon::platform::net
