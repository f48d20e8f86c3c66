// Test doubles for code that runs calls through a Guard: a prompter with a
// scripted answer, a reviewer that counts its calls, the policy of each
// approval mode, and the audit's helpers that the calls are built from.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/safety/audit/review.h"
#include "engine/safety/audit/review_testing.h"
#include "engine/safety/audit/test_support.h"
#include "engine/safety/permission/guard.h"

namespace brevon::agent {

// Readable verdicts in assertion failures.
inline void PrintTo(const Verdict& v, std::ostream* os) { *os << (v.runs() ? "run" : "refuse: " + v.refusal); }

}  // namespace brevon::agent

namespace brevon::permission::testing {

using audit::testing::BashArgs;
using audit::testing::FixedTranscript;
using audit::testing::ObjectArgs;
using audit::testing::ScratchWorkspace;
using audit::testing::Typed;

enum class Mode { Plan, Manual, Auto, FullAuto, ApproveForMe };

// The policy of one approval mode over `workspace`, with no reviewers.
inline Policy PolicyFor(Mode m, const std::string& workspace) {
  Policy p;
  p.Workspace = workspace;
  p.PlanMode = m == Mode::Plan;
  p.Auto = m == Mode::Auto;
  p.FullAuto = m == Mode::FullAuto;
  p.ApproveForMe = m == Mode::ApproveForMe;
  return p;
}

// Answers every question with the same answer (or fails with the same
// error) and keeps a copy of each request, its transcript pointer cleared.
class ScriptedPrompter : public Prompter {
 public:
  explicit ScriptedPrompter(Answer answer) : answer_(answer) {}

  platform::Result<Answer> Ask(const platform::Context&, const Request& req) override {
    std::scoped_lock lock(mu_);
    Request copy = req;
    copy.Transcript = nullptr;
    asked_.push_back(std::move(copy));
    if (error_) return platform::Fail(*error_);
    return answer_;
  }
  void SetAnswer(Answer a) {
    std::scoped_lock lock(mu_);
    answer_ = a;
  }
  void SetError(platform::Error e) {
    std::scoped_lock lock(mu_);
    error_ = std::move(e);
  }
  std::vector<Request> Asked() const {
    std::scoped_lock lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::optional<platform::Error> error_;
  std::vector<Request> asked_;
};

// A reviewer with a fixed answer that counts its calls. The reviewer it
// gives refers to this object and must not be called once it is gone.
class CountingReviewer {
 public:
  explicit CountingReviewer(audit::ReviewResult answer) : answer_(std::move(answer)) {}
  audit::Reviewer AsReviewer() {
    return [this](const platform::Context&, std::string_view, const audit::Transcript&) {
      ++calls_;
      return answer_;
    };
  }
  int Calls() const { return calls_.load(); }

 private:
  audit::ReviewResult answer_;
  std::atomic<int> calls_ = 0;
};

}  // namespace brevon::permission::testing
