/*
 * Checks parsing, error texts, printing, reference resolution and the query helpers through the
 * functions the header declares. The larger tests run a table of inputs through one loop. In those
 * loops an ASSERT on the parse result comes before its contents are read, because it leaves the
 * test at once, where an EXPECT would go on to a value that is not there.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

namespace brevon::platform::url {
namespace {

TEST(URL, ParsesParts) {
  // hostname and port are what the methods derive from host: the "h:" row keeps its colon in host
  // and has an empty port, and the "%C3%A9" row shows that host holds decoded bytes.
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;  // nullptr: none
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
    const char* opaque;
  } cases[] = {
      {"HTTP://Example.COM/a/b?x=1#top", "http", nullptr, "Example.COM", "Example.COM", "", "/a/b", "x=1", "top", ""},
      {"https://u:p@h:443/", "https", "u:p", "h:443", "h", "443", "/", "", "", ""},
      {"http://user@h", "http", "user", "h", "h", "", "", "", "", ""},
      {"http://[::1]:80/x", "http", nullptr, "[::1]:80", "::1", "80", "/x", "", "", ""},
      {"http://[fe80::1%25eth0]/", "http", nullptr, "[fe80::1%eth0]", "fe80::1%eth0", "", "/", "", "", ""},
      {"http://h:/p", "http", nullptr, "h:", "h", "", "/p", "", "", ""},
      {"http://%C3%A9.example/", "http", nullptr, "\xC3\xA9.example", "\xC3\xA9.example", "", "/", "", "", ""},
      {"http://h/a%20b/c%2Fd", "http", nullptr, "h", "h", "", "/a b/c/d", "", "", ""},
      {"mailto:someone@example.com", "mailto", nullptr, "", "", "", "", "", "", "someone@example.com"},
      {"example.com/docs", "", nullptr, "", "", "", "example.com/docs", "", "", ""},
      {"example.com:8080", "example.com", nullptr, "", "", "", "", "", "", "8080"},
      {"//cdn.example/x", "", nullptr, "cdn.example", "cdn.example", "", "/x", "", "", ""},
      {"/only/path?q", "", nullptr, "", "", "", "/only/path", "q", "", ""},
      {"ftp://x", "ftp", nullptr, "x", "x", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user.has_value(), c.user != nullptr);
    // EXPECT_EQ reports a missing user but does not stop the test, so the second condition keeps
    // an empty optional from being read.
    if (c.user && u->user) {
      EXPECT_EQ(u->user->String(), c.user);
    }
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->opaque, c.opaque);
  }
}

TEST(URL, RejectsMalformed) {
  // The expected texts are raw strings: in the control character row the input holds a real
  // newline, while the message holds a backslash and an "n", as Quote writes it.
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {":nothing", R"(parse ":nothing": missing protocol scheme)"},
      {"a b:c", R"(parse "a b:c": first path segment in URL cannot contain colon)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://u{s@h/", R"(parse "http://u{s@h/": net/url: invalid userinfo)"},
      {"http://h%01/", R"(parse "http://h%01/": invalid URL escape "%01")"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(URL, StringIsNormalisedForm) {
  // The "a b" row changes because its raw_path fails ValidEncoded, so the decoded path is escaped
  // afresh. "%2f" keeps its lower case because there raw_path itself is printed.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"HTTP://Example.COM/a/b?x=1#top", "http://Example.COM/a/b?x=1#top"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/a%2fb", "http://h/a%2fb"},  // a written escape is kept
      {"http://h?", "http://h?"},
      {"http://h", "http://h"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://h/#a%20b", "http://h/#a%20b"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"file:/etc/hosts", "file:/etc/hosts"},
      {"mailto:x@y", "mailto:x@y"},
      {"/p?q#f", "/p?q#f"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
}

TEST(URL, RequestURI) {
  EXPECT_EQ(Parse("http://h")->RequestURI(), "/");
  // The fragment is not part of a request target, and the blank is escaped as String would do it.
  EXPECT_EQ(Parse("http://h/a b?x=1#frag")->RequestURI(), "/a%20b?x=1");
  EXPECT_EQ(Parse("http://h/p?")->RequestURI(), "/p?");
}

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(URL, ResolvesReferences) {
  // Merging drops "d;p", so the relative rows start from "/b/c/". In "../../../g" the third ".."
  // is already at the root and removes nothing, which gives "/g". "?y" has an empty path and so
  // keeps "d;p".
  auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other/x/../y", "https://other/y"},
  };
  for (const auto& c : cases) {
    auto r = base->Parse(c.ref);
    ASSERT_TRUE(r.has_value()) << c.ref;
    EXPECT_EQ(r->String(), c.out) << c.ref;
  }
  // This base has no path at all; the slash before "next" comes from ResolvePath, which begins a
  // non-empty result with one.
  EXPECT_EQ(Parse("http://h")->Parse("next")->String(), "http://h/next");
}

TEST(URL, QueryEscapeAndEncode) {
  EXPECT_EQ(QueryEscape("profile usage:read a&b/c=d+e~f"), "profile+usage%3Aread+a%26b%2Fc%3Dd%2Be~f");
  // The keys come out sorted because std::map holds them so, whatever order they are listed in,
  // while the two values of "days" keep theirs.
  EXPECT_EQ(EncodeQuery({{"scope", {"a b"}}, {"client_id", {"reridav"}}, {"days", {"1", "2"}}}),
            "client_id=reridav&days=1&days=2&scope=a+b");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(URL, PathEscapeKeepsOneSegment) {
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  // ';' and ',' are escaped here, although URL::String leaves them bare in a path.
  EXPECT_EQ(PathEscape("x-_.~$&+:=@y;,?#%"), "x-_.~$&+:=@y%3B%2C%3F%23%25");
}

TEST(URL, ParseQueryDropsBrokenPairs) {
  using Q = std::map<std::string, std::vector<std::string>>;
  // The part between the two '&' is empty and skipped; "download" has no '=' and gets an empty
  // value.
  EXPECT_EQ(ParseQuery("b=2&a=1&a=x+y&&download"), (Q{{"a", {"1", "x y"}}, {"b", {"2"}}, {"download", {""}}}));
  // Only b is left: "%zz" has no hex digits, "c;d=1" holds a ';', and the '%' in "e=%" has nothing
  // after it.
  EXPECT_EQ(ParseQuery("a=%zz&b=%41&c;d=1&e=%"), (Q{{"b", {"A"}}}));
  EXPECT_EQ(ParseQuery(""), Q{});
}

}  // namespace
}  // namespace brevon::platform::url
