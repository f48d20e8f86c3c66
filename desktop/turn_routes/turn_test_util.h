// A live turn on its own, for tests of recording and approvals: a settable
// current account, a log, and a reader of what the turn queued; and a
// builder of activity data.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/conversation/log.h"
#include "platform/context.h"
#include "platform/json/json.h"
#include "desktop/turn_routes/live_turn.h"

namespace brevon::turn_routes::testing {

class AccountSwitch {
 public:
  explicit AccountSwitch(std::string key) : key_(std::move(key)) {}
  void Set(std::string key) {
    std::scoped_lock lock(mu_);
    key_ = std::move(key);
  }
  std::string Get() const {
    std::scoped_lock lock(mu_);
    return key_;
  }

 private:
  mutable std::mutex mu_;
  std::string key_;
};

struct TurnFixture {
  explicit TurnFixture(std::string owner = "prof|acct", std::string session = "s1",
                       std::string workspace = "/work/space") {
    account = std::make_shared<AccountSwitch>(owner);
    auto [c, cancel] = platform::WithCancel(platform::Context::Background());
    ctx = c;
    turn =
        std::make_shared<LiveTurn>(owner, "turn-TEST", workspace, session, cancel, [a = account] { return a->Get(); });
  }

  // Every event queued so far.
  std::vector<StreamEvent> Drain() {
    std::vector<StreamEvent> out;
    while (auto e = turn->events().TryReceive()) out.push_back(std::move(*e));
    return out;
  }

  // Keeps the event queue empty, as a stream reader would.
  void DrainInBackground() {
    drainer = std::jthread([t = turn](std::stop_token stop) {
      while (!stop.stop_requested()) t->events().ReceiveFor(std::chrono::milliseconds(20));
    });
  }

  std::shared_ptr<AccountSwitch> account;
  platform::Context ctx = platform::Context::Background();
  std::shared_ptr<LiveTurn> turn;
  std::shared_ptr<conversation::Log> log = conversation::New();
  std::jthread drainer;
};

// Polls `done` until it holds. The limit only keeps a broken build from
// hanging: how soon another thread gets there depends on the machine.
inline bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A JSON object of the given members, for activity data in tests.
inline platform::json::Value Obj(std::initializer_list<std::pair<const std::string, platform::json::Value>> kv) {
  platform::json::Value v = platform::json::Value::object();
  for (const auto& [k, x] : kv) v[k] = x;
  return v;
}

}  // namespace brevon::turn_routes::testing
