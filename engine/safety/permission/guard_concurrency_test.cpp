/*
 * Exercises the guard while other things happen: a context cancelled in the middle of a review,
 * guard reads during a review or a question, and calls from several threads. Reviewers and
 * prompters defined here act from inside Permit, which makes the interleaving certain instead of
 * leaving it to timing. Results are read back through the guard's log and approved tools.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/safety/permission/guard.h"
#include "engine/safety/permission/guard_testing.h"

namespace brevon::permission {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using agent::Verdict;
using audit::ReviewResult;
using platform::Context;

// Runs `fn` on another thread and tells whether it finished within a
// generous time. The thread is joined either way: if `fn` is stuck on the
// guard's lock, it finishes once the caller lets go of it.
template <class Fn>
bool FinishesWhileBlocked(Fn fn) {
  // launch::async is needed: a deferred task would not start, and wait_for would report it as
  // deferred, not ready. After a timeout the future's destructor still waits for the thread, so
  // references captured by `fn` stay valid.
  auto done = std::async(std::launch::async, std::move(fn));
  return done.wait_for(20s) == std::future_status::ready;
}

TEST(Guard, CancellingDuringAReviewReturnsTheContextsError) {
  ScratchWorkspace scratch("permit-cancel");
  const std::string ws = scratch.ws();
  struct Case {
    const char* name;
    bool approve_for_me;
    std::string tool;
    std::string args;
  };
  // One case for each place where Permit calls a reviewer and then checks the context.
  const Case cases[] = {
      {"command review", false, "bash", BashArgs("echo hi > out.txt")},
      {"file review", false, "write", ObjectArgs({{"path", "/tmp/x.sh"}, {"content", "x"}})},
      {"approve-for-me review", true, "bash", BashArgs("echo hi > out.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedTranscript t({Typed("go")});
    auto prompter = std::make_shared<ScriptedPrompter>(Answer{true, true});
    const Policy manual = PolicyFor(Mode::Manual, ws);
    // The scripted answer is "yes, always", so the first call leaves one log entry and one
    // remembered scope to compare against.
    auto guard = New(manual, prompter);
    // Something remembered beforehand, which the cancelled call must leave alone.
    ASSERT_EQ(guard->Permit(Context::Background(), "bash", BashArgs("npm test"), false, t).value(), Verdict::Run());
    const auto log_before = guard->Decisions();
    const auto tools_before = guard->ApprovedTools();

    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    // The reviewer is cancelled while it works and then, like a reviewer
    // whose request was cut short, gives no opinion.
    audit::Reviewer blocking = [&cancel](const Context& rctx, std::string_view, const audit::Transcript&) {
      // Cancelling first lets Wait return. The result says "allow", so a Permit that read the
      // review before the context would let the call run.
      cancel();
      rctx.Wait();
      return ReviewResult{"/ws", "allow", 1, "low", true};
    };
    Policy p = manual;
    // Exactly one of the two modes is on, which picks the branch of Permit under test.
    p.Auto = !c.approve_for_me;
    p.ApproveForMe = c.approve_for_me;
    p.CommandReviewer = blocking;
    p.FileReviewer = blocking;
    // Changes the policy on the same guard, because a new one would have lost the remembered
    // answer.
    guard->SetPolicy(p);

    auto got = guard->Permit(ctx, c.tool, c.args, false, t);
    ASSERT_FALSE(got);
    EXPECT_TRUE(platform::Is(got.error(), platform::ErrCanceled())) << got.error().message();
    EXPECT_EQ(guard->Decisions(), log_before);
    EXPECT_EQ(guard->ApprovedTools(), tools_before);
    // The one question is from the setup call; the cancelled call must not reach the user.
    EXPECT_EQ(prompter->Asked().size(), 1u);
  }
}

TEST(Guard, LockIsFreeWhileAReviewerOrTheUserIsAsked) {
  ScratchWorkspace scratch("permit-lock");
  FixedTranscript t({Typed("go")});
  // Declared before the reviewer and prompter, which capture it by reference and use it only once
  // New has filled it.
  std::shared_ptr<Guard> guard;
  std::atomic<bool> reviewer_saw_free_lock = false;
  std::atomic<bool> prompter_saw_free_lock = false;

  // A reviewer that, while it is being asked, reads the guard from another
  // thread.
  audit::Reviewer reviewer = [&](const Context&, std::string_view, const audit::Transcript&) {
    // The reads run on another thread because locking a std::mutex again on its owner's thread is
    // undefined. If Permit held the lock, they would block, the wait would time out and the flag
    // would stay false.
    reviewer_saw_free_lock = FinishesWhileBlocked([&] {
      (void)guard->Decisions();
      (void)guard->ApprovedTools();
      (void)guard->Policy();
    });
    // Not an approval, so the same Permit goes on to the prompter and both callbacks run in one
    // call.
    return ReviewResult{"/ws", "ask", 0.5, "low", false};
  };
  class ReadingPrompter : public Prompter {
   public:
    ReadingPrompter(std::shared_ptr<Guard>& g, std::atomic<bool>& saw) : guard_(g), saw_(saw) {}
    platform::Result<Answer> Ask(const Context&, const Request&) override {
      saw_ = FinishesWhileBlocked([&] { (void)guard_->Decisions(); });
      return Answer{true, true};
    }

   private:
    // A reference, since the prompter is built before the guard exists. A shared_ptr copy of the
    // finished guard would also form a cycle, as the guard owns its prompter.
    std::shared_ptr<Guard>& guard_;
    std::atomic<bool>& saw_;
  };
  Policy p = PolicyFor(Mode::Auto, scratch.ws());
  p.CommandReviewer = reviewer;
  guard = New(p, std::make_shared<ReadingPrompter>(guard, prompter_saw_free_lock));
  ASSERT_EQ(guard->Permit(Context::Background(), "bash", BashArgs("echo hi > out.txt"), false, t).value(),
            Verdict::Run());
  EXPECT_TRUE(reviewer_saw_free_lock);
  EXPECT_TRUE(prompter_saw_free_lock);
}

TEST(Guard, SameScopeAskedTwiceAtOnce) {
  // Two calls of one scope that both reach the user are both asked, and a
  // third one later finds the scope remembered.
  FixedTranscript t({Typed("go")});
  class MeetingPrompter : public Prompter {
   public:
    platform::Result<Answer> Ask(const Context&, const Request&) override {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      // The wait stands before "&& met_" so that it runs in every call, and one timeout keeps met_
      // false for good. Neither call gets its answer before both have arrived, so neither can find
      // the scope already remembered.
      met_ = cv_.wait_for(lock, 20s, [&] { return arrived_ >= 2; }) && met_;
      return Answer{true, true};
    }
    bool Met() {
      std::scoped_lock lock(mu_);
      return met_ && arrived_ == 2;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool met_ = true;
  };
  auto prompter = std::make_shared<MeetingPrompter>();
  auto guard = New(Policy{}, prompter);
  auto call = [&] { return guard->Permit(Context::Background(), "bash", BashArgs("make"), false, t); };
  // Both calls must be started before either get(), or the first would wait alone until its
  // timeout.
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  EXPECT_EQ(a.get().value(), Verdict::Run());
  EXPECT_EQ(b.get().value(), Verdict::Run());
  EXPECT_TRUE(prompter->Met());
  EXPECT_EQ(call().value(), Verdict::Run());
  auto log = guard->Decisions();
  // Two questions and then one call settled from memory: the third must not have asked.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], (Outcome{Effect::Allow, "approved earlier in this session", false, false}));
}

TEST(Guard, ManyCallsAtOnce) {
  ScratchWorkspace scratch("permit-many");
  FixedTranscript t({Typed("go")});
  Policy p = PolicyFor(Mode::Auto, scratch.ws());
  // Always is false, so nothing is remembered and the bash calls cannot take the shortcut.
  auto guard = New(p, std::make_shared<ScriptedPrompter>(Answer{true, false}));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        // The parity mixes reads and commands both within a thread and across threads.
        const bool read = (i + j) % 2 == 0;
        auto got = guard->Permit(Context::Background(), read ? "read" : "bash",
                                 read ? "{}" : BashArgs("echo " + std::to_string(j) + " > f"), read, t);
        EXPECT_EQ(got.value(), Verdict::Run());
        // Replaces the policy at j = 0, 5, 10, 15 and 20 while other threads copy it; the value is
        // the same, so verdicts do not change.
        if (j % 5 == 0) guard->SetPolicy(p);
      }
    });
  }
  // Destroying the jthreads joins them, so the log is complete before it is counted.
  threads.clear();
  // 8 threads with 25 calls each, and exactly one log entry per call.
  EXPECT_EQ(guard->Decisions().size(), 200u);
}

}  // namespace
}  // namespace brevon::permission
