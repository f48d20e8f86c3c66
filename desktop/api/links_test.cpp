/*
 * Drives the link route through the server's handler, with a recording opener in place of the
 * system's. A test sets the allowed URLs, takes the handler, then sends requests with Call and
 * compares the replies with the links recorded.
 */
#include <gtest/gtest.h>

#include "platform/net/url.h"
#include "desktop/api/open.h"
#include "desktop/api/server.h"
#include "desktop/turns/scripted_runner.h"
#include "testkit/api_request.h"

namespace brevon::api {
namespace {

class LinkRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::New(nullptr, std::make_shared<turns::testing::NoTurnsRunner>());
    SetOpener([this](const std::string& url) -> platform::Status {
      // Recorded before the failure is decided, so a link whose opening fails is listed too.
      opened_.push_back(url);
      if (fail_) return platform::Fail("could not open the browser: no opener");
      return platform::Ok();
    });
  }
  // The opener set above captures this fixture, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { SetOpener(SystemOpen); }
  platform::http::RecordingWriter Call(std::string method, std::string target, std::string body) {
    platform::http::RecordingWriter w;
    platform::http::Request r = testkit::RequestTo(std::move(method), target, std::move(body));
    handler_(w, r);
    return w;
  }
  std::shared_ptr<Server> server_;
  // Empty until the test assigns it, which must happen before the first Call.
  platform::http::Handler handler_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

TEST_F(LinkRoutes, OpensOnlyAccountLinksExactlyAsGiven) {
  server_->WithPanelURL("https://panel.example/app").WithAuthURL("https://auth.example");
  handler_ = server_->Handler();
  // The capital P still matches the panel's origin, and the recorded link keeps it.
  auto ok = Call("POST", "/api/open", R"({"url":"https://Panel.example/billing?x=1"})");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");
  auto refused = Call("POST", "/api/open", R"({"url":"https://evil.example/"})");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(),
            "{\"error\":\"this application only opens https://panel.example or https://auth.example\"}\n");
  auto bad = Call("POST", "/api/open", R"({"url":)");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "{\"error\":\"invalid request body: unexpected EOF\"}\n");
  fail_ = true;
  auto failed = Call("POST", "/api/open", R"({"url":"https://auth.example/device"})");
  EXPECT_EQ(failed.status(), 500);
  // The refused link and the malformed body left no entry.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://Panel.example/billing?x=1", "https://auth.example/device"}));
}

}  // namespace
}  // namespace brevon::api
