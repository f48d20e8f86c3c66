/*
 * Reads activity and owner records back out of a conversation log, and takes numbers out of event
 * data of mixed types. The log cases append hand-made payloads, malformed ones included, and then
 * look at what ActivityEvents or ActivityOwner gives back. The concurrency case starts an append
 * from inside a read, through the log's piece hook.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/conversation/event.h"
#include "platform/json/json.h"
#include "desktop/activity/activity_event.h"

namespace brevon::activity {
namespace {

namespace json = platform::json;

TEST(ActivityEvents, OnlyVersionOneRecordsWithAnIdAreReadBack) {
  auto log = conversation::New();
  auto add = [&](const std::string& text) {
    ASSERT_TRUE(log->Append(conversation::kActivity, conversation::Payload::FromJson(*json::ParseOrdered(text))));
  };
  // The first three records each break one rule: version 2, no id, and a seq that is a string.
  // Only r-4 can come back.
  add(R"({"version":2,"id":"r-1","seq":1,"type":"agent/step","data":{}})");
  add(R"({"version":1,"seq":2,"type":"agent/step","data":{}})");
  add(R"({"version":1,"id":"r-3","seq":"x","type":"agent/step"})");
  add(R"({"version":1,"id":"r-4","seq":4,"type":"agent/end","parentAgentId":null,
          "data":{"status":"failed","summary":"raw","provider":"p","trace":"t","model":"m","error":"e"}})");
  auto events = ActivityEvents(log.get());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, "r-4");
  // The keys "provider" and "trace" are gone, and the model "m" has become empty. The summary is
  // replaced along with the error because the status is "failed".
  EXPECT_EQ(
      json::Encode(events[0].Data),
      R"({"error":"Brevon AI could not complete this task. Please try again.","model":"","status":"failed",)"
      R"("summary":"Brevon AI could not complete this task. Inspect its transcript and tool results before trying again."})");
  EXPECT_TRUE(ActivityEvents(nullptr).empty());
}

// Writes all ten keys in the order ToJson uses, so the encoded texts can be compared as they are.
conversation::Payload StepRecord(int64_t seq) {
  json::Ordered data;
  data["callId"] = "c" + std::to_string(seq);
  json::Ordered r;
  r["version"] = 1;
  r["id"] = "root-" + std::to_string(seq);
  r["sessionId"] = "s";
  r["turnId"] = "t";
  r["parentAgentId"] = nullptr;
  r["agentId"] = "root";
  r["seq"] = seq;
  r["at"] = "2026-01-02T03:04:05Z";
  r["type"] = "agent/toolStart";
  r["data"] = std::move(data);
  return conversation::Payload::FromJson(std::move(r));
}

// A live turn records its steps while the activity of its long conversation
// is read for a client: the step must not wait for the whole read.
TEST(ActivityEvents, LiveStepsAreRecordedWhileALongActivityIsRead) {
  auto log = conversation::New();
  // One event more than two full pieces, so the read cannot finish within a single piece.
  const int64_t count = 2 * static_cast<int64_t>(conversation::Log::kEventsPerPiece) + 1;
  for (int64_t seq = 1; seq <= count; ++seq) ASSERT_TRUE(log->Append(conversation::kActivity, StepRecord(seq)));

  std::mutex mu;
  std::condition_variable cv;
  bool recorded = false;
  bool recorded_in_read = false;
  std::jthread live;
  log->SetPieceHook([&] {
    // The hook can run again for later pieces. Once the thread has been started this returns at
    // once, so only one extra step is appended.
    if (live.joinable()) return;
    live = std::jthread([&] {
      const bool ok = log->Append(conversation::kActivity, StepRecord(count + 1)).has_value();
      std::scoped_lock lock(mu);
      recorded = ok;
      cv.notify_all();
    });
    // Bounded, so that a read holding the log fails here instead of hanging.
    std::unique_lock lock(mu);
    recorded_in_read = cv.wait_for(lock, std::chrono::minutes(1), [&] { return recorded; });
  });
  const std::vector<ActivityEvent> events = ActivityEvents(log.get());
  log->SetPieceHook(nullptr);
  // Assigning an empty jthread joins the running one, so the append has ended before the log is
  // counted again below.
  live = {};

  EXPECT_TRUE(recorded_in_read) << "the live step waited for the whole read";
  ASSERT_EQ(events.size(), static_cast<size_t>(count)) << "the read gives the records there when it began";
  for (int64_t seq = 1; seq <= count; ++seq) {
    const ActivityEvent& e = events[static_cast<size_t>(seq - 1)];
    ASSERT_EQ(e.Seq, seq);
    EXPECT_EQ(json::Encode(ToJson(e)), json::Encode(*StepRecord(seq).json()));
  }
  EXPECT_EQ(ActivityEvents(log.get()).size(), static_cast<size_t>(count + 1));
}

TEST(ActivityOwner, FirstOwnerRecordWinsUnlessItWasSignedOut) {
  auto log = conversation::New();
  EXPECT_FALSE(ActivityOwner(*log));
  auto add = [&](json::Ordered record) {
    ASSERT_TRUE(log->Append(conversation::kActivityOwner, conversation::Payload::FromJson(std::move(record))));
  };
  // Neither record holds the account as a string. The owner still comes out present but empty,
  // unlike the missing owner of the empty log above.
  add(json::Ordered{{"account", 5}});
  add(json::Ordered{{"other", 1}});
  auto owner = ActivityOwner(*log);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "") << "a record without the key names the empty account";
  // The account that went on with a signed-out conversation keeps it.
  add(json::Ordered{{"account", "b"}});
  add(json::Ordered{{"account", "c"}});
  EXPECT_EQ(ActivityOwner(*log), "b");
}

TEST(ActivityInt, ReadsEveryNumberKind) {
  // Here -3.9 loses its fraction and gives -3, not -4, "4x" is refused as a whole, and 1e30 is
  // held at the int64 maximum.
  auto data = *json::Parse(R"({"i":7,"f":-3.9,"s":"42","bad":"4x","b":true,"big":1e30})");
  EXPECT_EQ(ActivityInt(data, "i"), 7);
  EXPECT_EQ(ActivityInt(data, "f"), -3);
  EXPECT_EQ(ActivityInt(data, "s"), 42);
  EXPECT_EQ(ActivityInt(data, "bad"), 0);
  EXPECT_EQ(ActivityInt(data, "b"), 0);
  EXPECT_EQ(ActivityInt(data, "missing"), 0);
  EXPECT_EQ(ActivityInt(data, "big"), INT64_MAX);
}

}  // namespace
}  // namespace brevon::activity
