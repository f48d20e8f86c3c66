/*
 * Checks cancellation, deadlines, typed values and the channel that waits on contexts, using real
 * threads and real time. Upper time limits are far wider than the expected waits, so that a busy
 * machine does not fail them.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/channel.h"

namespace brevon::platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_TRUE(bg.WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  // Cancelling the middle of the chain shows both directions at once: the grandchild ends, the
  // parent does not.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfDoneParentIsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent's Cancel ran before this child existed, so the child must pick up the reason while
  // it is being created.
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, DeadlineFiresCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  auto start = Clock::now();
  // A wait far longer than the deadline: only the deadline can end it early.
  EXPECT_FALSE(ctx.WaitFor(10min));
  EXPECT_LT(Clock::now() - start, 5min);
  // Waiters wake as soon as the context is done; callbacks run right after,
  // on the timer thread, which a busy machine may not have run yet.
  const auto give_up = Clock::now() + 1min;
  while (!fired.load() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired.load());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 10s);
  ASSERT_TRUE(child.Deadline().has_value());
  // Exact equality holds because the child copies the parent's time point instead of computing its
  // own.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(Context, RegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    // The registration ends with this scope, so its destructor removes the callback before cancel
    // runs.
    auto reg = ctx.OnCancel([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);  // already done: runs at once
}

struct KeyA {};
struct KeyB {};

TEST(Context, ValuesAreTypedAndScoped) {
  Context base = Context::Background();
  Context a = WithValue<KeyA>(base, std::string("call-1"));
  Context ab = WithValue<KeyB>(a, 42);
  // The list now reads call-2, 42, call-1 from newest to oldest. Lookups through ab start at 42
  // and still find call-1.
  Context shadow = WithValue<KeyA>(ab, std::string("call-2"));
  ASSERT_NE((Value<KeyA, std::string>(ab)), nullptr);
  EXPECT_EQ(*(Value<KeyA, std::string>(ab)), "call-1");
  EXPECT_EQ(*(Value<KeyA, std::string>(shadow)), "call-2");
  EXPECT_EQ(*(Value<KeyB, int>(ab)), 42);
  EXPECT_EQ((Value<KeyB, std::string>(ab)), nullptr);  // wrong type
  EXPECT_EQ((Value<KeyB, int>(a)), nullptr);
  // Deriving a cancellable context passes the value list on unchanged.
  auto [c, cancel] = WithCancel(ab);
  EXPECT_EQ(*(Value<KeyB, int>(c)), 42);
}

TEST(Channel, TimedSendDropsWhenFull) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySendFor(1, 10ms));
  auto start = Clock::now();
  EXPECT_FALSE(ch.TrySendFor(2, 50ms));
  // Only a lower limit is checked, since the wait may take longer under load.
  EXPECT_GE(Clock::now() - start, 45ms);
  EXPECT_EQ(*ch.TryReceive(), 1);
}

TEST(Channel, ReceiveWakesOnCancelAndClose) {
  Channel<int> ch(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // Nothing is queued, so only the cancel from the other thread can end this call.
  EXPECT_FALSE(ch.Receive(ctx).has_value());
  // The 5 is queued before Close and must still come out; the 6 comes after it and is refused.
  // Once drained, the closed channel gives nothing instead of blocking.
  ch.TrySend(5);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(6));
  EXPECT_EQ(*ch.Receive(Context::Background()), 5);
  EXPECT_FALSE(ch.Receive(Context::Background()).has_value());
}

TEST(Channel, ManyProducersOneConsumer) {
  // Room for 8 values against 4000 sent makes the producers block again and again.
  Channel<int> ch(8);
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= 1000; ++i) ch.Send(Context::Background(), i);
      });
    }
    std::jthread consumer([&] {
      // The count must equal 4 producers times 1000 values; one more Receive would wait forever,
      // as the channel is never closed.
      for (int n = 0; n < 4000; ++n) sum += *ch.Receive(Context::Background());
    });
  }
  // The threads were joined at the end of the scope, so the sum is final. Each producer adds 1 + 2
  // + ... + 1000 = 500500, and a lost or doubled value would change the total.
  EXPECT_EQ(sum.load(), 4 * 500500);
}

}  // namespace
}  // namespace brevon::platform
