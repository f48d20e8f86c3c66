#include <gtest/gtest.h>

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
  add(R"({"version":2,"id":"r-1","seq":1,"type":"agent/step","data":{}})");
  add(R"({"version":1,"seq":2,"type":"agent/step","data":{}})");
  add(R"({"version":1,"id":"r-3","seq":"x","type":"agent/step"})");
  add(R"({"version":1,"id":"r-4","seq":4,"type":"agent/end","parentAgentId":null,
          "data":{"status":"failed","summary":"raw","provider":"p","trace":"t","model":"m","error":"e"}})");
  auto events = ActivityEvents(log.get());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, "r-4");
  EXPECT_EQ(
      json::Encode(events[0].Data),
      R"({"error":"Brevon AI could not complete this task. Please try again.","model":"","status":"failed",)"
      R"("summary":"Brevon AI could not complete this task. Inspect its transcript and tool results before trying again."})");
  EXPECT_TRUE(ActivityEvents(nullptr).empty());
}

TEST(ActivityOwner, FirstOwnerRecordWinsUnlessItWasSignedOut) {
  auto log = conversation::New();
  EXPECT_FALSE(ActivityOwner(*log));
  auto add = [&](json::Ordered record) {
    ASSERT_TRUE(log->Append(conversation::kActivityOwner, conversation::Payload::FromJson(std::move(record))));
  };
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
