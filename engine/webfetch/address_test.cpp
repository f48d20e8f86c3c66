#include "engine/webfetch/address.h"

#include <gtest/gtest.h>

#include "engine/webfetch/errors.h"

namespace brevon::webfetch {
namespace {

using platform::Context;
using platform::Result;

enum class Kind { kNone, kInvalid, kBlocked };

const platform::Error& KindError(Kind k) { return k == Kind::kInvalid ? ErrInvalidURL() : ErrBlockedAddress(); }

TEST(ParseURL, ChecksInOrder) {
  std::string at_limit = "http://docs.example/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(at_limit.size(), 2048u);
  std::string over_limit = at_limit + "a";
  struct Case {
    std::string in;
    Kind kind;
    std::string out;  // the normalised URL, or the error text
  } cases[] = {
      {"  https://docs.example/guide?x=1#part \n", Kind::kNone, "https://docs.example/guide?x=1#part"},
      {"HTTP://Docs.Example/", Kind::kNone, "http://Docs.Example/"},
      {"http://docs.example:443/", Kind::kNone, "http://docs.example:443/"},
      {"https://docs.example:80/", Kind::kNone, "https://docs.example:80/"},
      {"http://8.8.8.8/", Kind::kNone, "http://8.8.8.8/"},
      {"http://[2606:4700::1111]/", Kind::kNone, "http://[2606:4700::1111]/"},
      {at_limit, Kind::kNone, at_limit},
      {"", Kind::kInvalid, "webfetch: invalid url: no url"},
      {" \t\n", Kind::kInvalid, "webfetch: invalid url: no url"},
      {over_limit, Kind::kInvalid, "webfetch: invalid url: the url is too long"},
      {"http://docs.example/%zz", Kind::kInvalid,
       "webfetch: invalid url: parse \"http://docs.example/%zz\": invalid URL escape \"%zz\""},
      {"ftp://x", Kind::kInvalid, "webfetch: invalid url: ftp is not a web address"},
      {"docs.example/guide", Kind::kInvalid, "webfetch: invalid url:  is not a web address"},
      {"javascript:alert(1)", Kind::kInvalid, "webfetch: invalid url: javascript is not a web address"},
      {"http:///path", Kind::kInvalid, "webfetch: invalid url: no host"},
      {"http:docs.example", Kind::kInvalid, "webfetch: invalid url: no host"},
      {"https://user:secret@docs.example/", Kind::kInvalid, "webfetch: invalid url: the url carries credentials"},
      {"https://user@docs.example/", Kind::kInvalid, "webfetch: invalid url: the url carries credentials"},
      {"http://127.0.0.1/", Kind::kBlocked, "webfetch: blocked address: 127.0.0.1 is not a public address"},
      {"http://[::1]/", Kind::kBlocked, "webfetch: blocked address: ::1 is not a public address"},
      {"http://[::ffff:10.0.0.1]/", Kind::kBlocked,
       "webfetch: blocked address: ::ffff:10.0.0.1 is not a public address"},
      {"http://[64:ff9b::a9fe:a9fe]/latest/meta-data", Kind::kBlocked,
       "webfetch: blocked address: 64:ff9b::a9fe:a9fe is not a public address"},
      {"http://0.0.0.0/", Kind::kBlocked, "webfetch: blocked address: 0.0.0.0 is not a public address"},
      {"http://127.0.0.1:8443/", Kind::kBlocked, "webfetch: blocked address: 127.0.0.1 is not a public address"},
      {"https://docs.example:8443/", Kind::kBlocked, "webfetch: blocked address: port 8443 is not a web port"},
      {"http://docs.example:0080/", Kind::kBlocked, "webfetch: blocked address: port 0080 is not a web port"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (c.kind == Kind::kNone) {
      ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message();
      EXPECT_EQ(u->String(), c.out);
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().message(), c.out);
    EXPECT_TRUE(platform::Is(u.error(), KindError(c.kind))) << c.in;
  }
}

TEST(IsPublic, BlocksEveryReservedRangeInEveryForm) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},
      {"93.184.216.34", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::808:808", true},  // NAT64 of 8.8.8.8
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"::1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"fc00::1", false},
      {"fd00:ec2::254", false},
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"::", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"ff02::1", false},
      {"192.0.2.10", false},
      {"198.51.100.7", false},
      {"203.0.113.99", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:0.0.0.0", false},
      {"64:ff9b::7f00:1", false},      // NAT64 of 127.0.0.1
      {"64:ff9b::a00:1", false},       // NAT64 of 10.0.0.1
      {"64:ff9b:1::c0a8:101", false},  // local-use NAT64 of 192.168.1.1
      {"64:ff9b:1:ffff::a9fe:a9fe", false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(IsPublic(ip), c.is_public) << c.ip;
  }
  EXPECT_FALSE(IsPublic(std::nullopt));
}

// Every special-purpose range that is not globally reachable, and every
// IPv6 form that carries an IPv4 address, judged by that address.
TEST(IsPublic, SpecialPurposeRangesAndEmbeddedIPv4) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"198.18.0.1", false},  // benchmarking
      {"198.19.255.254", false},
      {"198.20.0.1", true},
      {"192.0.0.1", false},  // IETF protocol assignments
      {"192.0.0.170", false},
      {"192.0.0.9", true},     // PCP anycast is reachable
      {"192.88.99.1", false},  // 6to4 relay anycast
      {"192.31.196.1", true},  // AS112
      {"::127.0.0.1", false},  // IPv4-compatible
      {"::10.0.0.1", false},
      {"::8.8.8.8", true},
      {"::ffff:0:7f00:1", false},  // IPv4-translated
      {"::ffff:0:a9fe:a9fe", false},
      {"::ffff:0:808:808", true},
      {"2002:7f00:1::", false},  // 6to4 of 127.0.0.1
      {"2002:c0a8:101:1::1", false},
      {"2002:808:808::1", true},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // Teredo, client 127.0.0.1
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", false},      // Teredo, server 10.0.0.1
      {"2001:0:808:808::f7f7:f7f7", true},              // Teredo between public addresses
      {"fec0::1", false},                               // site-local
      {"feff::1", false},
      {"100::1", false},        // discard-only
      {"100:0:0:1::1", false},  // dummy prefix
      {"2001:db8::1", false},   // documentation
      {"3fff::1", false},
      {"2001:2::1", false},           // benchmarking
      {"2001:10::1", false},          // ORCHID
      {"2001:1::1", true},            // PCP anycast
      {"2001:4:112::1", true},        // AS112
      {"5f00::1", false},             // SRv6 segment ids
      {"64:ff9b:1::808:808", false},  // local-use translation
      {"::ffff:198.18.0.1", false},
      {"64:ff9b::c612:1", false},  // NAT64 of 198.18.0.1
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(IsPublic(ip), c.is_public) << c.ip;
  }
  for (const char* url : {"http://[::127.0.0.1]/", "http://198.18.0.1/", "http://[2002:a9fe:a9fe::]/",
                          "http://[fec0::1]/", "http://192.0.0.8/"}) {
    auto u = ParseURL(url);
    ASSERT_FALSE(u.has_value()) << url;
    EXPECT_TRUE(platform::Is(u.error(), ErrBlockedAddress())) << url;
  }
}

TEST(TranslatedIPv4, OnlyInsideTheNat64Prefixes) {
  EXPECT_EQ(TranslatedIPv4(*IP::Parse("64:ff9b::a9fe:a9fe")), IP::Parse("169.254.169.254"));
  EXPECT_EQ(TranslatedIPv4(*IP::Parse("64:ff9b:1::808:808")), IP::Parse("8.8.8.8"));
  EXPECT_EQ(TranslatedIPv4(*IP::Parse("64:ff9c::a9fe:a9fe")), std::nullopt);
  EXPECT_EQ(TranslatedIPv4(*IP::Parse("8.8.8.8")), std::nullopt);
}

Resolver Answer(std::vector<const char*> ips) {
  return [ips](const Context&, std::string_view) -> Result<std::vector<IP>> {
    std::vector<IP> out;
    for (const char* s : ips) out.push_back(*IP::Parse(s));
    return out;
  };
}

TEST(Resolve, ChecksEveryAddress) {
  auto ctx = Context::Background();
  auto failing = [](const Context&, std::string_view host) -> Result<std::vector<IP>> {
    return platform::Fail("lookup " + std::string(host) + ": no such host");
  };
  struct Case {
    const char* host;
    Resolver resolver;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"docs.example", Answer({"93.184.216.34", "2606:2800:220:1::1"}), nullptr},
      {"docs.example", Answer({"93.184.216.34", "10.0.0.5"}),
       "webfetch: blocked address: docs.example resolves to a private address (10.0.0.5)"},
      {"localhost", Answer({"127.0.0.1", "::1"}),
       "webfetch: blocked address: localhost resolves to a private address (127.0.0.1)"},
      {"rebind.example", Answer({"::ffff:192.168.0.1"}),
       "webfetch: blocked address: rebind.example resolves to a private address (::ffff:192.168.0.1)"},
      {"empty.example", Answer({}), "webfetch: blocked address: empty.example resolved to nothing"},
      {"missing.example", failing,
       "webfetch: blocked address: missing.example could not be resolved: lookup missing.example: no such host"},
      {"10.0.0.1", Answer({"8.8.8.8"}), "webfetch: blocked address: 10.0.0.1 is not a public address"},
  };
  for (const auto& c : cases) {
    auto ips = Resolve(ctx, c.host, c.resolver);
    if (!c.error) {
      ASSERT_TRUE(ips.has_value()) << c.host << ": " << ips.error().message();
      continue;
    }
    ASSERT_FALSE(ips.has_value()) << c.host;
    EXPECT_EQ(ips.error().message(), c.error);
    EXPECT_TRUE(platform::Is(ips.error(), ErrBlockedAddress()));
  }
  // A public literal is its own address, without asking the resolver.
  auto literal = Resolve(ctx, "8.8.8.8", failing);
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, std::vector<IP>{*IP::Parse("8.8.8.8")});
}

}  // namespace
}  // namespace brevon::webfetch
