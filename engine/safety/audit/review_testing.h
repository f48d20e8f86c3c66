// Conversations for the tests of reviewers and guards.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/safety/audit/transcript.h"

namespace brevon::audit::testing {

// A conversation held in memory; turns can be added while others read it.
class FixedTranscript : public Transcript {
 public:
  FixedTranscript() = default;
  explicit FixedTranscript(std::vector<Turn> turns) : turns_(std::move(turns)) {}

  std::vector<Turn> Turns() const override {
    std::scoped_lock lock(mu_);
    return turns_;
  }
  void Add(Turn t) {
    std::scoped_lock lock(mu_);
    turns_.push_back(std::move(t));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Turn> turns_;
};

inline Turn Typed(std::string text) { return Turn{"user", "user", std::move(text)}; }
inline Turn Asked(std::string question) { return Turn{"assistant", "approval_request", std::move(question)}; }

}  // namespace brevon::audit::testing
