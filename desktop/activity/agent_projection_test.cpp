/*
 * Checks how recorded activity events fold into agent nodes and totals, and how the agent tail and
 * the replay pick their events. The tests append events through a Builder, which numbers them in
 * log order, then pass its list to the function under test, for projections with the set of agents
 * still live. Many expected times, durations and sequence numbers follow from the order of the Add
 * calls, so inserting or moving one shifts the values asserted below it.
 */
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/text/timefmt.h"
#include "desktop/activity/agent_projection.h"

namespace brevon::activity {
namespace {

namespace json = platform::json;

struct Builder {
  std::vector<ActivityEvent> events;
  int64_t seq = 0;
  // The reference points into `events`, so use it before the next Add, which may move the vector's
  // storage.
  ActivityEvent& Add(std::string agent, std::string type, std::string data = "{}", std::string at = "",
                     std::optional<std::string> parent = std::nullopt) {
    ActivityEvent e;
    e.Seq = ++seq;
    e.ID = "root-" + std::to_string(e.Seq);
    e.AgentID = std::move(agent);
    e.ParentAgentID = std::move(parent);
    e.SessionID = "s";
    e.TurnID = "turn-A";
    e.Type = std::move(type);
    // The parse result is dereferenced unchecked, so `data` has to be valid JSON.
    e.Data = *json::Parse(data);
    // The default time uses the sequence number as its seconds: event 4 happens at 00:00:04Z. That
    // gives a real time only up to event 59, so longer runs pass their own.
    e.At = at.empty() ? "2026-01-01T00:00:" + std::string(e.Seq < 10 ? "0" : "") + std::to_string(e.Seq) + "Z" : at;
    events.push_back(e);
    return events.back();
  }
};

// The pointer is into `p.Agents` and lasts only as long as that projection is neither changed nor
// reassigned; null when no node has the id.
const AgentNode* Node(const AgentProjection& p, const std::string& id) {
  for (const auto& n : p.Agents)
    if (n.ID == id) return &n;
  return nullptr;
}

TEST(ProjectAgents, FoldsOneNodePerAgent) {
  Builder b;
  b.Add("root", "agent/start", R"({"role":"parent","task":"do","model":"pro","mode":"manual"})");
  b.Add("root", "agent/step", R"({"step":1,"limit":100})");
  b.Add("root", "agent/usage", R"({"input":10,"output":5,"cached":2,"cacheWrite":7,"reasoning":3})");
  b.Add("kid", "agent/step", R"({"step":1,"limit":40})", "", "root");
  b.Add("kid", "agent/toolStart", R"({"tool":"read"})", "", "root");
  // Three number forms are mixed on purpose: 1.0 and the text "1" must count like a plain 1, which
  // gives the totals 10+1 input, 5+1 output and 2+1 cached.
  b.Add("kid", "agent/usage", R"({"input":1.0,"output":1,"cached":"1"})", "", "root");
  b.Add("root", "agent/wait", R"({"reason":"Waiting for approval"})");
  b.Add("kid", "agent/status", R"({"status":"blocked"})", "", "root");
  b.Add("kid", "agent/end", R"({"summary":"s","step":4})", "", "root");
  // The copy keeps sequence number 2 although it follows event 9. It still counts in the
  // projection's event list, which is compared with the full size.
  b.events.push_back(b.events[1]);  // a duplicate changes nothing
  // An event type outside the agent family must leave the root's waiting status as it was.
  b.Add("root", "team/stage", R"({})");

  auto p = ProjectAgents(b.events, {"root", "kid"});
  ASSERT_EQ(p.Agents.size(), 2u);
  EXPECT_EQ(p.Events.size(), b.events.size());
  const auto* root = Node(p, "root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Role, "parent");
  EXPECT_EQ(root->Model, "pro");
  EXPECT_EQ(root->Status, "waiting");
  EXPECT_EQ(root->WaitingFor, "Waiting for approval");
  EXPECT_EQ(root->Step, 1);
  EXPECT_EQ(root->Limit, 100);
  EXPECT_TRUE(root->CanStop);
  EXPECT_EQ(root->Usage.CacheWrite, 7);

  const auto* kid = Node(p, "kid");
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->Role, "worker");
  EXPECT_EQ(kid->StartedAt, "2026-01-01T00:00:04Z") << "first event's time until a start arrives";
  EXPECT_EQ(kid->Status, "") << "an end without status leaves it empty; blocked was ignored";
  // The kid is in the live set, but its recorded end outweighs that.
  EXPECT_FALSE(kid->CanStop);
  EXPECT_EQ(kid->Step, 4);
  // No result was recorded for the "read" tool; the end alone clears it.
  EXPECT_EQ(kid->CurrentTool, "");
  EXPECT_EQ(kid->EndedAt, "2026-01-01T00:00:09Z");
  // From the kid's first event, number 4, to its end, number 9: five seconds.
  EXPECT_EQ(kid->DurationMs, 5000);

  EXPECT_EQ(p.Totals.Input, 11);
  EXPECT_EQ(p.Totals.Output, 6);
  EXPECT_EQ(p.Totals.Cached, 3);
  // The root's node keeps its 7 cache-write tokens, yet the totals are expected to stay 0 for
  // cache writes and for reasoning.
  EXPECT_EQ(p.Totals.CacheWrite, 0);
  EXPECT_EQ(p.Totals.Reasoning, 0);
  EXPECT_EQ(p.ActiveRootID, "root");

  auto j = json::Encode(ToJson(*kid));
  // Matching the start of the text also pins the order of the keys.
  EXPECT_TRUE(j.starts_with(R"({"id":"kid","parentId":"root","sessionId":"s","turnId":"turn-A","role":"worker")")) << j;
  EXPECT_EQ(j.find("currentTool"), std::string::npos);
  EXPECT_NE(j.find(R"("summary":"s")"), std::string::npos);
}

TEST(ProjectAgents, AgentsOfTurnsNoLongerLiveWereInterrupted) {
  Builder b;
  b.Add("root", "agent/start", R"({"role":"parent"})");
  b.Add("root", "agent/toolStart", R"({"tool":"bash"})");
  // With an empty live set the unfinished root counts as interrupted, and its last event's time
  // serves as its end.
  auto p = ProjectAgents(b.events, {});
  const auto& n = p.Agents[0];
  EXPECT_EQ(n.Status, "stopped");
  EXPECT_EQ(n.EndedAt, n.UpdatedAt);
  EXPECT_EQ(n.Summary, "This work was interrupted. Continue the parent conversation to resume safely.");
  EXPECT_EQ(n.CurrentTool, "");
  EXPECT_FALSE(n.CanStop);
}

TEST(ProjectAgents, ActiveRoot) {
  {
    Builder b;  // the older root is live and running, the newer one done
    b.Add("old", "agent/start", R"({"role":"parent"})");
    b.Add("new", "agent/start", R"({"role":"parent"})");
    b.Add("new", "agent/end", R"({"status":"done"})");
    // Being live outranks being newer; only between two finished roots does the newer win.
    EXPECT_EQ(ProjectAgents(b.events, {"old"}).ActiveRootID, "old");
  }
  {
    Builder b;  // both done: the newer
    b.Add("old", "agent/start", R"({"role":"parent"})");
    b.Add("old", "agent/end", R"({"status":"done"})");
    b.Add("new", "agent/start", R"({"role":"parent"})");
    b.Add("new", "agent/end", R"({"status":"done"})");
    EXPECT_EQ(ProjectAgents(b.events, {}).ActiveRootID, "new");
  }
  EXPECT_EQ(ProjectAgents({}, {}).ActiveRootID, "");
  EXPECT_EQ(json::Encode(ToJson(ProjectAgents({}, {}))),
            R"({"version":1,"agents":[],"activeRootId":"",)"
            R"("totals":{"input":0,"output":0,"cached":0,"cacheWrite":0,"reasoning":0},"events":[]})");
}

TEST(ProjectAgents, DurationRunsToNowWhileGoing) {
  Builder b;
  auto start = std::chrono::system_clock::now() - std::chrono::seconds(3);
  b.Add("root", "agent/start", "{}", platform::timefmt::FormatRFC3339Nano(start));
  // A fixed `now` makes the result exact: 2,500 ms after the start, whatever the clock says. The
  // start is written with its fraction of a second, without which the difference would be off.
  auto p = ProjectAgents(b.events, {"root"}, start + std::chrono::milliseconds(2500));
  EXPECT_EQ(p.Agents[0].DurationMs, 2500);
  // A start that can't be read as a time gives a duration of 0 rather than an error.
  b.Add("bad", "agent/start", "{}", "not a time");
  p = ProjectAgents(b.events, {"root"});
  EXPECT_EQ(Node(p, "bad")->DurationMs, 0);
}

TEST(AgentEvents, KeepsTheNewestWithinBounds) {
  Builder b;
  for (int i = 0; i < 2500; ++i) b.Add("a", "agent/toolOutput", R"({"chunk":"x"})", "2026-01-01T00:00:00Z");
  b.Add("other", "agent/step");
  auto tail = AgentEvents(b.events, "a");
  ASSERT_EQ(tail.events.size(), 2000u);
  EXPECT_TRUE(tail.truncated);
  // The newest 2,000 of 2,500 begin at 2500 - 2000 + 1 = 501. Event 2501 belongs to the other
  // agent and takes no place in the tail.
  EXPECT_EQ(tail.events.front().Seq, 501);
  EXPECT_EQ(tail.events.back().Seq, 2500);

  Builder big;
  big.Add("a", "agent/step");
  json::Value d = json::Value::object();
  // The chunk alone fills the byte limit, so the encoded event, with its quotes and other fields,
  // exceeds it. The small older event isn't returned either: the tail ends at the first event that
  // doesn't fit instead of skipping it.
  d["chunk"] = std::string(2097152, 'x');
  big.Add("a", "agent/toolOutput").Data = d;
  auto none = AgentEvents(big.events, "a");
  EXPECT_TRUE(none.events.empty());
  EXPECT_TRUE(none.truncated);

  auto few = AgentEvents(b.events, "other");
  EXPECT_EQ(few.events.size(), 1u);
  EXPECT_FALSE(few.truncated);
}

TEST(ReplayEvents, SelectsByTurnAndSequence) {
  Builder b;
  b.Add("r", "agent/start");
  b.Add("r", "agent/step");
  b.Add("r2", "agent/start").TurnID = "turn-B";
  auto all = ReplayEvents(b.events, "all", 0);
  EXPECT_EQ(all.events.size(), 3u);
  EXPECT_EQ(all.next_seq, 3);
  // `after` is exclusive: event 1 is left out, and event 3 belongs to turn-B.
  auto a = ReplayEvents(b.events, "turn-A", 1);
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].Seq, 2);
  auto other = ReplayEvents(b.events, "turn-Z", 0);
  EXPECT_TRUE(other.events.empty());
  EXPECT_EQ(other.next_seq, 3) << "nextSeq ignores the filter";
  // Passing `next_seq` back as `after` yields nothing until a newer event is recorded.
  EXPECT_TRUE(ReplayEvents(b.events, "all", all.next_seq).events.empty());
}

TEST(ReplayEvents, ParseAfter) {
  EXPECT_EQ(ParseAfter(""), 0);
  EXPECT_EQ(ParseAfter("12"), 12);
  EXPECT_EQ(ParseAfter("+3"), 3);
  EXPECT_EQ(ParseAfter("-5"), -5);
  EXPECT_EQ(ParseAfter("1x"), 0);
  // Too many digits clamp to the limit, while a stray character, as in "1x", discards the whole
  // value.
  EXPECT_EQ(ParseAfter("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(ParseAfter("-99999999999999999999"), INT64_MIN);
}

}  // namespace
}  // namespace brevon::activity
