// Test helpers for the conversation routes: the service over a store in a
// fresh folder, a switchable account, and a direct call of a router that
// serves only these routes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/path.h"
#include "desktop/accounts/account.h"
#include "desktop/accounts/account_test_util.h"
#include "desktop/conversations/service.h"
#include "testkit/api_request.h"

namespace brevon::conversations::testing {

// A same-host request for `target` ("/path?query") as the route handlers
// receive it.
using testkit::RequestTo;

// Signed in as "<id>|<account>" when `account` is not empty.
class SwitchableAccount : public accounts::testing::ProfileOnlyAccount {
 public:
  std::string id = "user-1", account;
  bool SignedIn() override { return !account.empty(); }
  platform::Result<platform::json::Value> Profile() override {
    return platform::json::Value{{"id", id}, {"accountId", account}};
  }
};

class ViewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brevon-views-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = *platform::path::EvalSymlinks(tmpl);
    ws_ = tmp_ + "/ws";
    std::filesystem::create_directories(ws_);
    auto s = history::Open(tmp_ + "/root");
    ASSERT_TRUE(s.has_value());
    store_ = std::make_shared<history::Store>(*s);
    service_ = std::make_shared<Service>(store_);
    platform::http::ServeMux mux;
    ASSERT_TRUE(RegisterConversationRoutes(
        mux, *service_, [account = account_] { return accounts::ActiveAccountKey(account.get()); },
        [this](const std::string& workspace, const std::string& session_id) {
          return workspace == ws_ && std::ranges::find(live_, session_id) != live_.end();
        }));
    (void)mux.Handle("/", platform::http::NotFound);
    handler_ = mux.AsHandler();
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  platform::http::RecordingWriter Call(std::string method, std::string target, std::string body = "",
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::http::RecordingWriter w;
    platform::http::Request r = RequestTo(std::move(method), target, std::move(body));
    for (auto& [k, v] : headers) r.header.Add(k, v);
    handler_(w, r);
    return w;
  }

  std::string tmp_, ws_;
  std::shared_ptr<history::Store> store_;
  std::shared_ptr<SwitchableAccount> account_ = std::make_shared<SwitchableAccount>();
  std::shared_ptr<Service> service_;
  // Conversations of ws_ whose turn counts as live.
  std::vector<std::string> live_;
  platform::http::Handler handler_;
};

}  // namespace brevon::conversations::testing
