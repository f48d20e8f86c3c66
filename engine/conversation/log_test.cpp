/*
 * Drives the conversation log through its public calls, checking event numbers, the surface (the
 * ordered list of numbers behind the current transcript), refusals, counters, snapshots, observers
 * and threading. The fixture gives its log a clock that is a plain counter, so the tests can
 * assert both event times and how often the clock ran. Numbers start at 0 and grow by one per
 * accepted event, which lets expected surfaces be written as literal lists. A replacement takes
 * the place of a run of surface nodes, while the events it covers stay readable by number. Two
 * tests bring in other threads, one through a piece hook during a long read and one through an
 * observer.
 */
#include "engine/conversation/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"

namespace brevon::conversation {
namespace {

// The role is independent of the event type the message is later appended under, so a test may
// pair them freely, as the refusal table does with one user message for each row.
Message Msg(std::string role, std::string text) {
  Message m;
  m.Role = std::move(role);
  m.Content.push_back(Text(std::move(text)));
  return m;
}

// Gives back the new event's number, or -1 once the failure has been recorded, so a test carries
// on after a refused append and reports its later checks too.
Seq AddTo(Log& log, std::string_view type, std::string role, std::string text, SurfaceOp op = AppendOp()) {
  auto ev = log.Append(type, Msg(std::move(role), std::move(text)), op);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds an event.
  EXPECT_TRUE(ev.has_value()) << ev.error().message();
  return ev ? ev->Seq : -1;
}

// system 0, user 1, assistant 2, tool 3, user 4
void Conversation(Log& log) {
  AddTo(log, kSystemMessage, "system", "sys");
  AddTo(log, kUserMessage, "user", "u1");
  AddTo(log, kAssistantMessage, "assistant", "a1");
  AddTo(log, kToolResult, "tool", "t1");
  AddTo(log, kUserMessage, "user", "u2");
}

// A log whose clock counts up from 1000, so times are predictable.
struct LogFixture : ::testing::Test {
  // Post-incremented on each clock read: the first event gets 1000, and now minus 1000 is the
  // number of reads so far.
  int64_t now = 1000;
  // The clock captures this and reads now, so now is declared first and is initialised before the
  // log exists.
  Log log{[this] { return now++; }};

  Seq Add(std::string_view type, std::string role, std::string text, SurfaceOp op = AppendOp()) {
    return AddTo(log, type, std::move(role), std::move(text), op);
  }
  // The qualifier is needed: inside the class the bare name finds this member, which takes no
  // argument, and the call would not compile.
  void Conversation() { conversation::Conversation(log); }
};

using LogTest = LogFixture;

// Installed as a log's piece hook: at the first pause of a whole-log read it
// appends from another thread and waits for that append to finish, which it
// cannot while the read holds the log. The wait is bounded so that a read
// holding the log fails the test instead of hanging it; the appender is
// joined only once the read is over.
class AppendDuringRead {
 public:
  // The hook keeps a pointer to this object, so the object must stay where it is until the
  // destructor has taken the hook off.
  AppendDuringRead(Log& log, std::string_view type, Payload payload) : log_(log), type_(type), payload_(payload) {
    log_.SetPieceHook([this] { Pause(); });
  }
  // Runs before the members are destroyed: the hook goes first, then appender_ joins, while the
  // mutex, flag and payload its thread uses are still alive.
  ~AppendDuringRead() { log_.SetPieceHook(nullptr); }

  // Whether the append finished while the read waited.
  bool finished_in_read() const { return finished_in_read_; }

 private:
  void Pause() {
    // The thread stays joinable until the destructor joins it, so later pauses of the same read
    // return here and a single event is appended.
    if (appender_.joinable()) return;
    appender_ = std::jthread([this] {
      const bool ok = log_.Append(type_, payload_).has_value();
      std::scoped_lock lock(mu_);
      // A refused append leaves this false, so the wait runs out and the read is reported as not
      // having let the append through.
      done_ = ok;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Waiting releases mu_, which the appender needs to set done_. The predicate is tested before
    // the first sleep, so an append that finished early is not missed, and the stored result is
    // the predicate's value when the wait ends.
    finished_in_read_ = cv_.wait_for(lock, std::chrono::minutes(1), [this] { return done_; });
  }

  Log& log_;
  std::string type_;
  Payload payload_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool finished_in_read_ = false;
  std::jthread appender_;  // last: joined before the rest goes
};

TEST_F(LogTest, EmptyLog) {
  EXPECT_EQ(log.Len(), 0);
  EXPECT_TRUE(log.SurfaceNodes().empty());
  EXPECT_TRUE(log.DeriveMessages().empty());
  EXPECT_TRUE(log.Events().empty());
  EXPECT_FALSE(log.SystemHead().has_value());
  EXPECT_FALSE(log.MessageAt(0).has_value());
  // A number below the range is answered as absent, just like one past the end, so callers need no
  // check of their own.
  EXPECT_FALSE(log.MessageAt(-1).has_value());
}

TEST_F(LogTest, AppendRecordsEvent) {
  auto ev = log.Append(kUserMessage, Msg("user", "hi"), AppendOp());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Seq, 0);
  EXPECT_EQ(ev->Type, "user/message");
  EXPECT_EQ(ev->Time, 1000);
  ASSERT_TRUE(ev->Surface.has_value());
  EXPECT_EQ(ev->Surface->Kind, kOpAppend);
  ASSERT_TRUE(ev->Message().has_value());
  EXPECT_EQ(ev->Message()->Content[0].Text, "hi");

  // A bookkeeping event passes nullopt for the surface operation. The final {0} names event 0 as
  // its source, which is allowed because 0 is before this event's own number, 1.
  auto second = log.Append(kUsageReport, Payload::FromJson({{"promptTokens", 5}}), std::nullopt, {0});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Seq, 1);
  EXPECT_EQ(second->Time, 1001);
  EXPECT_EQ(second->SourceEventSeqs, std::vector<Seq>{0});
  EXPECT_FALSE(second->Message().has_value());

  auto events = log.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].SourceEventSeqs, std::vector<Seq>{0});
  EXPECT_EQ(platform::json::Encode(*events[1].Payload.json()), R"({"promptTokens":5})");
  // The usage report took number 1 but carried no operation, so the surface still holds just the
  // message.
  EXPECT_EQ(log.SurfaceNodes(), std::vector<Seq>{0});
}

// The bounds also pin the unit: a present-day time is about 1.7 billion in seconds, far below the
// window, and about 1.7 quadrillion in microseconds, far above it.
TEST(Log, DefaultClockIsUnixMillis) {
  auto log = New();
  auto ev = log->Append(kActivity);
  ASSERT_TRUE(ev.has_value());
  // Some time after 2024 and before 2100.
  EXPECT_GT(ev->Time, 1'700'000'000'000);
  EXPECT_LT(ev->Time, 4'100'000'000'000);
}

// Every refusal: exact text, its sentinel, and a log left exactly as it was.
TEST_F(LogTest, RefusalsLeaveLogUnchanged) {
  // The setup makes seven events, five appended and two replacing, so each refused event below
  // would have been number 7. That is the 7 in the source order texts.
  Conversation();
  ASSERT_TRUE(log.Append(kSystemMessage, Msg("system", "sys2"), ReplaceOp(0, 0), {0}));  // seq 5 at node 0
  ASSERT_TRUE(log.Append(kUserMessage, Msg("user", "sum"), ReplaceOp(1, 2)));            // seq 6 replaces 1..2
  // Surface now: 5 6 3 4
  ASSERT_EQ(log.SurfaceNodes(), (std::vector<Seq>{5, 6, 3, 4}));

  struct Case {
    std::string name;
    std::string type;
    std::optional<SurfaceOp> op;
    std::vector<Seq> sources;
    // Kept as a reference so that its address can be compared with the addresses of the four
    // sentinels in the loop below.
    const platform::Error& sentinel;
    std::string text;
  };
  // The rows rely on the surface 5 6 3 4. Runs are judged by position: 4..3 is refused because 4
  // stands at index 3 and 3 at index 2, whereas 5..4 runs forward from index 0 to index 3 and is
  // refused for covering the system node. Where a row breaks two rules, its text shows which check
  // comes first.
  const std::vector<Case> cases = {
      {"message without op",
       "tool/result",
       std::nullopt,
       {},
       ErrSurfaceMarker(),
       R"(session: surface marker does not match event type: "tool/result" is surface-eligible and requires a surface operation)"},
      {"bookkeeping with append",
       "compaction/replace",
       AppendOp(),
       {},
       ErrSurfaceMarker(),
       R"(session: surface marker does not match event type: "compaction/replace" is not surface-eligible and cannot carry one)"},
      {"bookkeeping with replace",
       "usage/report",
       ReplaceOp(3, 4),
       {},
       ErrSurfaceMarker(),
       R"(session: surface marker does not match event type: "usage/report" is not surface-eligible and cannot carry one)"},
      {"type quoted with escapes",
       "odd\"type",
       AppendOp(),
       {},
       ErrSurfaceMarker(),
       R"(session: surface marker does not match event type: "odd\"type" is not surface-eligible and cannot carry one)"},
      {"marker checked before sources",
       "user/message",
       std::nullopt,
       {99},
       ErrSurfaceMarker(),
       R"(session: surface marker does not match event type: "user/message" is surface-eligible and requires a surface operation)"},
      {"source equal to own number",
       "user/message",
       AppendOp(),
       {1, 7},
       ErrSourceOrder(),
       "session: sourceEventSeqs must reference earlier events: source 7 is not before 7"},
      {"first bad source reported",
       "usage/report",
       std::nullopt,
       {9, 8},
       ErrSourceOrder(),
       "session: sourceEventSeqs must reference earlier events: source 9 is not before 7"},
      {"start already replaced",
       "user/message",
       ReplaceOp(1, 4),
       {},
       ErrNodeOffSurface(),
       "session: replacement references a node that is not on the surface: start 1"},
      {"end already replaced",
       "user/message",
       ReplaceOp(3, 2),
       {},
       ErrNodeOffSurface(),
       "session: replacement references a node that is not on the surface: end 2"},
      {"end never existed",
       "user/message",
       ReplaceOp(3, 40),
       {},
       ErrNodeOffSurface(),
       "session: replacement references a node that is not on the surface: end 40"},
      {"end before start on surface",
       "user/message",
       ReplaceOp(4, 3),
       {},
       ErrNodeOffSurface(),
       "session: replacement references a node that is not on the surface: end 3"},
      {"user covering system node",
       "user/message",
       ReplaceOp(5, 5),
       {},
       ErrSystemNode(),
       "session: a replacement may not cover the system node: 5..5 would shadow it"},
      {"assistant covering from system node",
       "assistant/message",
       ReplaceOp(5, 4),
       {},
       ErrSystemNode(),
       "session: a replacement may not cover the system node: 5..4 would shadow it"},
  };

  int observed = 0;
  // Installed after the setup, so the count covers the refused appends alone and has to stay 0.
  log.SetObserver([&](const Event&) { ++observed; });
  // The rows can share one log because a refusal changes nothing; if one did get through, the
  // checks at the end of its round would show it at once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = log.Append(c.type, Msg("user", "x"), c.op, c.sources);
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error().message(), c.text);
    EXPECT_TRUE(platform::Is(ev.error(), c.sentinel));
    // An error must match its own sentinel and none of the other three, or callers could not tell
    // the refusals apart.
    for (const platform::Error* other :
         {&ErrSurfaceMarker(), &ErrSourceOrder(), &ErrNodeOffSurface(), &ErrSystemNode()}) {
      if (other != &c.sentinel) {
        EXPECT_FALSE(platform::Is(ev.error(), *other));
      }
    }
    EXPECT_EQ(log.Len(), 7);
    EXPECT_EQ(log.SurfaceNodes(), (std::vector<Seq>{5, 6, 3, 4}));
    // Five appends and two replacements each moved the surface count, giving 7; the two counters
    // below follow the replacements alone, giving 2.
    EXPECT_EQ(log.SurfaceGeneration(), 7u);
    EXPECT_EQ(log.ReplaceGeneration(), 2u);
    EXPECT_EQ(log.ContentGeneration(), 2u);
  }
  EXPECT_EQ(observed, 0);
  // Seven accepted events read the clock seven times: 1000 + 7 = 1007. A read made before the
  // checks would push this higher.
  EXPECT_EQ(now, 1007) << "the clock must not run for a refused event";
}

// These are the bare sentinel texts; an actual refusal adds a colon and the detail, as the table
// above spells out.
TEST(Log, SentinelTexts) {
  EXPECT_EQ(ErrSurfaceMarker().message(), "session: surface marker does not match event type");
  EXPECT_EQ(ErrSourceOrder().message(), "session: sourceEventSeqs must reference earlier events");
  EXPECT_EQ(ErrNodeOffSurface().message(), "session: replacement references a node that is not on the surface");
  EXPECT_EQ(ErrSystemNode().message(), "session: a replacement may not cover the system node");
}

TEST_F(LogTest, SystemPromptReplacedInPlace) {
  Add(kSystemMessage, "system", "old");
  Add(kUserMessage, "user", "hello");
  // Event 2 takes the position of node 0 and not the end of the surface, so the order becomes 2,
  // 1. Covering the system node is accepted here because the new event is itself a system message.
  auto ev = log.Append(kSystemMessage, Msg("system", "new"), ReplaceOp(0, 0), {0});
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_EQ(log.SurfaceNodes(), (std::vector<Seq>{2, 1}));
  ASSERT_TRUE(log.SystemHead().has_value());
  EXPECT_EQ(log.SystemHead()->Content[0].Text, "new");
  // The old prompt stays in the log and in the projection.
  ASSERT_TRUE(log.MessageAt(0).has_value());
  EXPECT_EQ(log.MessageAt(0)->Content[0].Text, "old");
  auto msgs = log.DeriveMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content[0].Text, "new");
  EXPECT_EQ(msgs[1].Content[0].Text, "hello");
  // The uncopied form gives the same messages in the same order.
  auto payloads = log.DeriveMessagePayloads();
  ASSERT_EQ(payloads.size(), 2u);
  // Compares the messages by value through the payload's pointer, so this checks content and
  // order, not shared storage.
  EXPECT_EQ(*payloads[0].message(), msgs[0]);
  EXPECT_EQ(*payloads[1].message(), msgs[1]);
  EXPECT_EQ(log.ReplaceGeneration(), 1u);
  EXPECT_EQ(log.ContentGeneration(), 1u);
  // Two appends and one replacement make 3, while the two counters above moved for the replacement
  // only.
  EXPECT_EQ(log.SurfaceGeneration(), 3u);
}

TEST(Log, ReplacementRuns) {
  struct Case {
    std::string name;
    std::vector<SurfaceOp> ops;  // applied in turn as user messages after Conversation()
    std::vector<Seq> surface;
  };
  // In the two-step row, 1..2 is replaced by event 5, giving 0 5 3 4. The run 5..3 then covers
  // indexes 1 and 2, and event 6 takes their place, giving 0 6 4.
  const std::vector<Case> cases = {
      {"single node", {ReplaceOp(2, 2)}, {0, 1, 5, 3, 4}},
      {"run covering the last node", {ReplaceOp(3, 4)}, {0, 1, 2, 5}},
      {"whole run after system", {ReplaceOp(1, 4)}, {0, 5}},
      // Node 5 now stands before 3 and 4; a run from 5 to 3 is judged by
      // position, not by number.
      {"run starting at a larger number", {ReplaceOp(1, 2), ReplaceOp(5, 3)}, {0, 6, 4}},
      {"kind other than append or replace", {SurfaceOp{7, 1, 2}}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh log, since its operations count on the five starting events and on
    // their own events being numbered from 5.
    Log log;
    Conversation(log);
    for (const SurfaceOp& op : c.ops) {
      auto ev = log.Append(kUserMessage, Msg("user", "s"), op);
      ASSERT_TRUE(ev.has_value()) << ev.error().message();
    }
    EXPECT_EQ(log.SurfaceNodes(), c.surface);
    EXPECT_EQ(log.Len(), 5 + static_cast<int64_t>(c.ops.size()));
    // Counts accepted events that carry an operation, even the one of unknown kind: its surface
    // stays 0 to 4, yet the count goes from 5 to 6.
    EXPECT_EQ(log.SurfaceGeneration(), 5 + c.ops.size());
    uint64_t replaces = 0;
    // The comparison adds 1 for a replacement and 0 otherwise, so the row of unknown kind expects
    // no replacement to be counted.
    for (const SurfaceOp& op : c.ops) replaces += op.Kind == kOpReplace;
    EXPECT_EQ(log.ReplaceGeneration(), replaces);
    EXPECT_EQ(log.ContentGeneration(), replaces);
  }
}

TEST_F(LogTest, BookkeepingEventsLeaveSurfaceAndCounters) {
  Conversation();
  // kCompactionReplace is among them because its type speaks of replacing. What moves the counters
  // is the surface operation, and these events carry none, so ReplaceGeneration stays 0.
  for (std::string_view type : {kCompactionReplace, kUsageReport, kActivity, kActivityOwner}) {
    auto ev = log.Append(type, Payload::FromJson({{"k", 1}}));
    ASSERT_TRUE(ev.has_value()) << type;
  }
  EXPECT_EQ(log.Len(), 9);
  EXPECT_EQ(log.SurfaceNodes(), (std::vector<Seq>{0, 1, 2, 3, 4}));
  EXPECT_EQ(log.SurfaceGeneration(), 5u);
  EXPECT_EQ(log.ReplaceGeneration(), 0u);
}

TEST_F(LogTest, MessageEventWithoutMessagePayload) {
  // Accepted and on the surface, but invisible to the transcript.
  auto ev = log.Append(kSystemMessage, Payload::FromJson({{"role", "system"}}), AppendOp());
  ASSERT_TRUE(ev.has_value());
  Add(kUserMessage, "user", "hi");
  EXPECT_EQ(log.SurfaceNodes(), (std::vector<Seq>{0, 1}));
  // Node 0 is on the surface and its JSON says "system", but the payload holds no Message, and
  // that is what the lookup goes by.
  EXPECT_FALSE(log.SystemHead().has_value());
  EXPECT_FALSE(log.MessageAt(0).has_value());
  ASSERT_EQ(log.DeriveMessages().size(), 1u);
  EXPECT_EQ(log.DeriveMessages()[0].Content[0].Text, "hi");
  // A bookkeeping event holding a Message is still projected.
  auto act = log.Append(kActivity, Msg("assistant", "aside"));
  ASSERT_TRUE(act.has_value());
  // The lookup goes by payload and not by surface membership: this event had no operation and is
  // on no surface, yet its message is found.
  EXPECT_TRUE(log.MessageAt(act->Seq).has_value());
}

// The readers that copy nothing see what the copying ones see: the events
// in order, and each message as the very payload the event holds.
TEST_F(LogTest, ReadingInPlace) {
  Conversation();
  // Events 5 and 6 hold JSON instead of a Message, so the comparisons below meet both kinds of
  // payload, and the replacement makes surface order differ from log order.
  ASSERT_TRUE(log.Append(kUsageReport, Payload::FromJson({{"k", 1}})));
  ASSERT_TRUE(log.Append(kSystemMessage, Payload::FromJson({{"role", "system"}}), ReplaceOp(0, 0)));

  const std::vector<Event> copies = log.Events();
  std::vector<Seq> seen;
  log.ForEachEvent([&](const Event& ev) {
    seen.push_back(ev.Seq);
    EXPECT_EQ(ev.Type, copies[static_cast<size_t>(ev.Seq)].Type);
    // Compares addresses, not contents: equality shows that the copied event shares the log's
    // message. For the two JSON payloads both sides are null.
    EXPECT_EQ(ev.Payload.message(), copies[static_cast<size_t>(ev.Seq)].Payload.message());
  });
  EXPECT_EQ(seen, (std::vector<Seq>{0, 1, 2, 3, 4, 5, 6}));

  // Seven events are numbered 0 to 6, so -1 and 7 lie one step outside either end.
  for (Seq s = -1; s <= 7; ++s) {
    const Payload p = log.MessagePayloadAt(s);
    const std::optional<Message> copy = log.MessageAt(s);
    ASSERT_EQ(p.message() != nullptr, copy.has_value()) << s;
    // Guards the indexing too: for -1 and 7 there is no copy, so copies is not indexed out of
    // range.
    if (copy) {
      EXPECT_EQ(p.message(), copies[static_cast<size_t>(s)].Payload.message());
      EXPECT_EQ(p.message()->Content[0].Text, copy->Content[0].Text);
    }
  }
  EXPECT_EQ(log.MessagePayloadAt(2).message()->Content[0].Text, "a1");

  // By number, in the order asked, numbers outside the log passed over.
  const std::vector<Seq> asked = {5, -1, 2, 7, 2, 0};
  seen.clear();
  log.ForEachEventAt(asked, [&](const Event& ev) {
    seen.push_back(ev.Seq);
    EXPECT_EQ(ev.Payload.message(), copies[static_cast<size_t>(ev.Seq)].Payload.message());
  });
  // From 5, -1, 2, 7, 2, 0 the two outside numbers drop out, the repeated 2 is visited twice, and
  // event 5 is visited although it holds no message.
  EXPECT_EQ(seen, (std::vector<Seq>{5, 2, 2, 0}));
}

// A long log is kept in pieces; reading by number and in order must not
// notice where one ends.
TEST_F(LogTest, LongLogReadsAcrossItsPieces) {
  constexpr Seq kCount = 1100;
  for (Seq s = 0; s < kCount; ++s) {
    // Numbers 3, 10, 17 and so on become bookkeeping events, so lookups across the log must tell
    // the two kinds apart wherever they fall.
    if (s % 7 == 3) {
      ASSERT_TRUE(log.Append(kUsageReport, Payload::FromJson({{"n", s}})));
    } else {
      Add(kUserMessage, "user", std::to_string(s));
    }
  }
  EXPECT_EQ(log.Len(), kCount);
  const std::vector<Event> events = log.Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kCount));
  Seq next = 0;
  log.ForEachEvent([&](const Event& ev) { EXPECT_EQ(ev.Seq, next++); });
  EXPECT_EQ(next, kCount);
  // Probes both ends of the log and the numbers around multiples of 256. Of these only 255 is a
  // usage report, as 255 = 36 * 7 + 3, so it alone must give no message.
  for (Seq s : {Seq{0}, Seq{255}, Seq{256}, Seq{257}, Seq{511}, Seq{512}, Seq{1023}, Seq{1024}, kCount - 1}) {
    EXPECT_EQ(events[static_cast<size_t>(s)].Seq, s);
    const std::optional<Message> m = log.MessageAt(s);
    ASSERT_EQ(m.has_value(), s % 7 != 3) << s;
    if (m) {
      EXPECT_EQ(m->Content[0].Text, std::to_string(s)) << s;
    }
  }
  EXPECT_FALSE(log.MessageAt(kCount).has_value());
  const std::vector<Message> derived = log.DeriveMessages();
  ASSERT_FALSE(derived.empty());
  // The last number, 1099, is 157 * 7 with remainder 0, so it is a message and must close the
  // transcript.
  EXPECT_EQ(derived.back().Content[0].Text, std::to_string(kCount - 1));
}

// Reading a long log whole holds appends back for a piece at most, not for
// the whole read, and gives exactly the events there when the read began.
TEST_F(LogTest, AppendsGoOnWhileALongLogIsRead) {
  // Two full pieces and three events more, so the read has to cross from one piece to the next,
  // where it can let an append in.
  const Seq count = 2 * static_cast<Seq>(Log::kEventsPerPiece) + 3;
  for (Seq s = 0; s < count; ++s) ASSERT_TRUE(log.Append(kUsageReport, Payload::FromJson({{"n", s}})));
  std::vector<Seq> seen;
  {
    // Leaving the inner scope joins the appending thread, so the Len() check afterwards surely
    // counts its event.
    AppendDuringRead late(log, kUsageReport, Payload::FromJson({{"late", true}}));
    log.ForEachEvent([&](const Event& ev) { seen.push_back(ev.Seq); });
    EXPECT_TRUE(late.finished_in_read()) << "the append waited for the whole read";
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(count)) << "the event appended meanwhile was visited";
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<Seq>(i));
  EXPECT_EQ(log.Len(), count + 1);
}

TEST_F(LogTest, SystemHeadNeedsSystemRole) {
  Add(kUserMessage, "user", "first");
  // The log does have a first message, but its role is "user", so it does not pass for a system
  // prompt.
  EXPECT_FALSE(log.SystemHead().has_value());
}

TEST_F(LogTest, ReturnedListsAreSnapshots) {
  Conversation();
  auto nodes = log.SurfaceNodes();
  auto events = log.Events();
  // Changes the log after both lists were taken. A live view would now show nodes 0 and 5 and six
  // events.
  ASSERT_TRUE(log.Append(kUserMessage, Msg("user", "sum"), ReplaceOp(1, 4)));
  EXPECT_EQ(nodes, (std::vector<Seq>{0, 1, 2, 3, 4}));
  EXPECT_EQ(events.size(), 5u);
}

TEST_F(LogTest, ObserverSeesCopyAndMayReadLog) {
  std::vector<Seq> seen;
  std::vector<int64_t> lens;
  log.SetObserver([&](const Event& ev) {
    seen.push_back(ev.Seq);
    lens.push_back(log.Len());  // reading from the observer must not deadlock
  });
  Conversation();
  log.SetObserver(nullptr);
  Add(kUserMessage, "user", "unobserved");
  EXPECT_EQ(seen, (std::vector<Seq>{0, 1, 2, 3, 4}));
  // The event is already in the log when its observer runs: the call for event 0 sees a length of
  // 1, not 0.
  EXPECT_EQ(lens, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST_F(LogTest, ObserverReplaced) {
  int a = 0, b = 0;
  log.SetObserver([&](const Event&) { ++a; });
  Add(kUserMessage, "user", "1");
  // The log keeps one observer, and the second call displaces the first, so event 1 reaches b and
  // not a.
  log.SetObserver([&](const Event&) { ++b; });
  Add(kUserMessage, "user", "2");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

TEST(Log, ConcurrentAppendsReachObserverOnceInOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  Log log;
  std::vector<Seq> seen;  // written only by the observer, which never overlaps itself
  std::atomic<bool> overlap{false};
  std::atomic<int> inside{0};
  log.SetObserver([&](const Event& ev) {
    // fetch_add returns the count before the addition, so anything but 0 means another call is
    // still inside. The push_back below has no lock and depends on that not happening.
    if (inside.fetch_add(1) != 0) overlap = true;
    seen.push_back(ev.Seq);
    inside.fetch_sub(1);
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop variable moves on; log can be captured by
      // reference because the threads are joined before it goes.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) {
          Message m;
          m.Role = "user";
          m.Content.push_back(Text(std::to_string(t) + ":" + std::to_string(i)));
          // Odd rounds append a user message to the surface and even rounds an empty activity
          // event, so both paths compete for numbers.
          auto ev = log.Append(i % 2 ? kUserMessage : kActivity, i % 2 ? Payload(m) : Payload(),
                               i % 2 ? std::optional(AppendOp()) : std::nullopt);
          // ASSERT returns from the enclosing function, here the lambda, so a failure ends this
          // thread's loop and not the whole test.
          ASSERT_TRUE(ev.has_value());
          // Readers run alongside the appenders.
          if (i % 100 == 0) {
            EXPECT_LE(log.DeriveMessages().size(), static_cast<size_t>(log.Len()));
          }
        }
      });
    }
  }
  // The threads were joined at the end of the block above, so overlap and seen can be read here
  // without a lock.
  EXPECT_FALSE(overlap);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  // Position i holding number i shows at once that no event was skipped, repeated or reported out
  // of order.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<Seq>(i));
  EXPECT_EQ(log.Len(), kThreads * kPerThread);
  // Each thread has 500 odd rounds out of 1000, so 8 * 500 = 4000 messages reach the surface.
  EXPECT_EQ(log.SurfaceNodes().size(), static_cast<size_t>(kThreads * kPerThread / 2));
  EXPECT_EQ(log.SurfaceGeneration(), static_cast<uint64_t>(kThreads * kPerThread / 2));
}

}  // namespace
}  // namespace brevon::conversation
