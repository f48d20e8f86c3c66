/*
 * Checks which links may go to the browser and the exact sentence given for a refusal. Two tables
 * run literal URLs through the origin list and the gate that compares against such a list. The
 * last test calls the real opener with a useless PATH, so it fails at lookup before any process
 * starts.
 */
#include "desktop/api/open.h"

#include <gtest/gtest.h>

namespace brevon::api {
namespace {

// Repeats are judged after the path is dropped: "/a" and "/b" on same.example give one origin.
TEST(OpenableOrigins, PanelFirstWithoutRepeatsOrUnparsable) {
  struct Case {
    std::string panel, auth;
    std::vector<std::string> want;
  } cases[] = {
      {"https://panel.example/x", "https://auth.example", {"https://panel.example", "https://auth.example"}},
      {"https://same.example/a", "https://same.example/b", {"https://same.example"}},
      {"", "http://auth.example:8080/", {"http://auth.example:8080"}},
      {"not a url at all", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenableOrigins(c.panel, c.auth), c.want) << c.panel << " | " << c.auth;
}

// Rows also fix the order of checks: the mailto row has no origins, yet the scheme is what gets
// reported.
TEST(AssertOpenable, Table) {
  // The port is part of the origin, so auth.example without 8443 is refused.
  std::vector<std::string> two = {"https://panel.example", "https://auth.example:8443"};
  struct Case {
    std::string url;
    std::vector<std::string> origins;
    std::string error;  // "" = may open
  } cases[] = {
      {"https://PANEL.example/billing", two, ""},
      {"https://auth.example:8443/device", two, ""},
      {"  ", two, "a url is required"},
      {"https://other.example/", two, "this application only opens https://panel.example or https://auth.example:8443"},
      {"https://auth.example/", two, "this application only opens https://panel.example or https://auth.example:8443"},
      {"http://panel.example/", two, "this application only opens https://panel.example or https://auth.example:8443"},
      {"mailto:someone@example.com", {}, "refusing to open a mailto url"},
      {"/relative/path", two, "refusing to open a  url"},
      {"https://panel.example/", {}, "no panel is configured, so there is nowhere to open"},
      {"http://[::1", two, "that is not a valid url"},
      {" https://panel.example/", two, "that is not a valid url"},
      {"https://panel.example/a b", two, "that is not a valid url"},
      {"https://panel.example/\tx", two, "that is not a valid url"},
      {"https://user:pw@panel.example/", two, "refusing to open a url with credentials"},
      {"https://panel.example@evil.example/", two, "refusing to open a url with credentials"},
  };
  for (const auto& c : cases) {
    auto st = AssertOpenable(c.url, c.origins);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.url;
  }
}

TEST(SystemOpen, MissingOpenerWrapsTheFixedCause) {
  // With no opener on PATH the failure names the fixed cause.
  const char* old = std::getenv("PATH");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  // Kept until PATH is restored, since a failing ASSERT_FALSE leaves the test at once.
  auto st = SystemOpen("https://panel.example/");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::Is(st.error(), ErrCouldNotOpen()));
  // Searching from position 0 makes this a prefix test; the lookup's own reason follows.
  EXPECT_EQ(st.error().message().rfind("could not open the browser: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace brevon::api
