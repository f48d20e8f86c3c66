#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/net/url.h"
#include "desktop/api/open.h"
#include "desktop/api/view_test_util.h"

namespace brevon::api {
namespace {

class LinkRoutes : public testing::ViewServerTest {
 protected:
  void SetUp() override {
    ViewServerTest::SetUp();
    SetOpener([this](const std::string& url) -> platform::Status {
      opened_.push_back(url);
      if (fail_) return platform::Fail("could not open the browser: no opener");
      return platform::Ok();
    });
  }
  void TearDown() override {
    SetOpener(SystemOpen);
    ViewServerTest::TearDown();
  }
  std::vector<std::string> opened_;
  bool fail_ = false;
};

TEST_F(LinkRoutes, OpensOnlyAccountLinksExactlyAsGiven) {
  server_->WithPanelURL("https://panel.example/app").WithAuthURL("https://auth.example");
  handler_ = server_->Handler();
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
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://Panel.example/billing?x=1", "https://auth.example/device"}));
}

TEST_F(LinkRoutes, PreviewChecksOriginAndAccountFirst) {
  ASSERT_TRUE(store_->Project(ws_).has_value());
  ASSERT_TRUE(platform::fs::WriteFile(ws_ + "/a.txt", "hi"));
  std::string target = "/api/workspace-file?workspace=" + ws_ + "&path=a.txt";
  auto ok = Call("GET", target);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"path\":\"a.txt\",\"content\":\"hi\",\"bytes\":2}\n");
  EXPECT_EQ(ok.sent_header().Get("Cache-Control"), "no-store");
  const std::string refused = "{\"error\":\"open files from your current Brevon AI workspace\"}\n";
  auto cross = Call("GET", target, "", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.status(), 403);
  EXPECT_EQ(cross.body(), refused);
  auto other = Call("GET", target, "", {{"X-Halvex-Account", "user-1|acct-2"}});
  EXPECT_EQ(other.status(), 403);
  EXPECT_EQ(other.body(), refused);
  account_->account = "acct-2";
  EXPECT_EQ(Call("GET", target, "", {{"X-Halvex-Account", "user-1|acct-2"}}).status(), 200);
  // The store itself is never shown, even from a workspace that holds it.
  ASSERT_TRUE(store_->Project(tmp_).has_value());
  auto store_file = Call("GET", "/api/workspace-file?workspace=" + tmp_ + "&path=root/projects", "",
                         {{"X-Halvex-Account", "user-1|acct-2"}});
  EXPECT_EQ(store_file.status(), 403);
}

}  // namespace
}  // namespace brevon::api
