// A stand-in for the account session as the gateway client's token source:
// gives a scripted token or error and counts the calls. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "engine/model/llm/provider.h"

namespace brevon::testkit {

class FakeTokenSource : public llm::AccessTokenSource {
 public:
  explicit FakeTokenSource(std::string token = "") : token_(std::move(token)) {}

  void SetToken(std::string token) {
    std::scoped_lock lock(mu_);
    token_ = std::move(token);
    error_.reset();
  }
  // Every call fails with `message` until SetToken.
  void SetError(std::string message) {
    std::scoped_lock lock(mu_);
    error_ = platform::Error(std::move(message));
  }
  int calls() const { return calls_.load(); }

  platform::Result<std::string> AccessToken(const platform::Context&) override {
    ++calls_;
    std::scoped_lock lock(mu_);
    if (error_) return platform::Fail(*error_);
    return token_;
  }

 private:
  std::mutex mu_;  // guards token_ and error_
  std::string token_;
  std::optional<platform::Error> error_;
  std::atomic<int> calls_{0};
};

}  // namespace brevon::testkit
