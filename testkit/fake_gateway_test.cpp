#include "testkit/fake_gateway.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"

namespace brevon::testkit {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::http::Client;
using platform::http::ClientRequest;

platform::http::Reply Post(const FakeGateway& gw, const std::string& path, const std::string& body) {
  ClientRequest req;
  req.method = "POST";
  req.url = gw.base_url() + path;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer k");
  req.body = body;
  auto r = Client().Fetch(Context::Background(), req);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : platform::http::Reply{};
}

TEST(FakeGateway, ScriptsPerEndpointInOrderAndRecords) {
  FakeGateway gw;
  gw.PushChat(Reply::Completion("first"));
  gw.PushChat(Reply::Text(502, "text/html", "<html>bad</html>"));
  gw.SetModels({{{"id", "m1"}}});

  auto one = Post(gw, "/app/v1/chat/completions", R"({"a":1})");
  auto two = Post(gw, "/chat/completions", "{}");
  auto three = Post(gw, "/chat/completions", "{}");
  auto models = Post(gw, "/models", "");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(
      one.body,
      R"({"id":"chatcmpl-fake","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"first"},"finish_reason":"stop"}]})");
  EXPECT_EQ(two.status, 502);
  EXPECT_EQ(two.header.Get("Content-Type"), "text/html");
  EXPECT_EQ(three.status, 500);
  EXPECT_EQ(three.body, "fake gateway: nothing scripted for /chat/completions");
  EXPECT_EQ(models.body, R"({"data":[{"id":"m1"}]})");

  auto chats = gw.Requests("/chat/completions");
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0].method, "POST");
  EXPECT_EQ(chats[0].path, "/app/v1/chat/completions");
  EXPECT_EQ(chats[0].body, R"({"a":1})");
  EXPECT_EQ(chats[0].Header("authorization"), "Bearer k");
  EXPECT_FALSE(chats[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(chats[0].Json()["a"], 1);
  EXPECT_EQ(gw.Pending("/chat/completions"), 0u);
  EXPECT_EQ(gw.Requests().size(), 4u);
}

// Requests arrive out of order on purpose: a lane must answer by what the
// request is and its step, never by when it came.
TEST(FakeGateway, LanesAnswerByKindAndStep) {
  FakeGateway gw;
  gw.PushChat(Reply::Completion("queued"));
  gw.AddLane({.name = "coordinator",
              .offers_tool = "team",
              .steps = {Reply::Completion("coord-0"), Reply::Completion("coord-1")}});
  gw.AddLane({.name = "research", .first_user = "Research job", .steps = {Reply::Completion("research-0")}});
  gw.AddLane({.name = "marked", .system_marker = "[qa]", .steps = {Reply::Completion("qa-0")}});

  const std::string coord_step1 =
      R"({"tools":[{"type":"function","function":{"name":"read"}},{"type":"function","function":{"name":"team"}}],)"
      R"("messages":[{"role":"system","content":"x"},{"role":"user","content":"plan"},)"
      R"({"role":"assistant","content":"a"},{"role":"user","content":"go"}]})";
  const std::string coord_step0 =
      R"({"tools":[{"type":"function","function":{"name":"team"}}],"messages":[{"role":"user","content":"plan"}]})";
  const std::string research =
      R"({"tools":[{"type":"function","function":{"name":"read"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"Research job: docs"}]}]})";
  const std::string qa =
      R"({"messages":[{"role":"system","content":"role [qa] here"},{"role":"user","content":"check"}]})";
  const std::string other = R"({"messages":[{"role":"user","content":"hello"}]})";

  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {coord_step1, "coord-1"}, {research, "research-0"}, {coord_step0, "coord-0"}, {qa, "qa-0"}, {other, "queued"},
  };
  for (const Case& c : cases) {
    auto reply = Post(gw, "/chat/completions", c.body);
    EXPECT_NE(reply.body.find(c.want), std::string::npos) << c.body << " got " << reply.body;
  }
  // Past the scripted steps: a failure that names the lane and the step.
  auto past = Post(gw, "/chat/completions",
                   R"({"tools":[{"type":"function","function":{"name":"team"}}],)"
                   R"("messages":[{"role":"user","content":"p"},{"role":"assistant","content":"a"},)"
                   R"({"role":"assistant","content":"b"}]})");
  EXPECT_EQ(past.status, 500);
  EXPECT_EQ(past.body, "fake gateway: lane coordinator has no step 2");

  auto coord = gw.LaneRequests("coordinator");
  ASSERT_EQ(coord.size(), 3u);
  EXPECT_EQ(coord[0].step, 1);
  EXPECT_EQ(coord[1].step, 0);
  EXPECT_EQ(gw.Requests("/chat/completions").size(), 6u);
  EXPECT_EQ(gw.Requests("/chat/completions")[4].lane, "");
}

TEST(FakeGateway, StreamsFramesAndDrops) {
  FakeGateway gw;
  gw.PushChat(Reply::Stream(
      EventStream().Text("hi").ToolCall(1, "c1", "read", R"({"p":1})", 2).Usage({{"prompt_tokens", 3}}).Done()));
  gw.PushChat(Reply::Stream(EventStream().Text("partial").Drop()));

  auto ok = Post(gw, "/chat/completions", "{}");
  EXPECT_EQ(ok.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(
      ok.body,
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c1\",\"type\":\"function\","
      "\"function\":{\"name\":\"read\",\"arguments\":\"{\\\"p\\\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,"
      "\"function\":{\"arguments\":\":1}\"}}]}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3}}\n\n"
      "data: [DONE]\n\n");

  ClientRequest req;
  req.method = "POST";
  req.url = gw.base_url() + "/chat/completions";
  auto dropped = Client().Fetch(Context::Background(), req);
  EXPECT_FALSE(dropped);
}

TEST(FakeGateway, StopWakesAStalledStream) {
  auto gw = std::make_unique<FakeGateway>();
  gw->PushChat(Reply::Stream(EventStream().Text("x").Stall(10min).Done()));
  ClientRequest req;
  req.method = "POST";
  req.url = gw->base_url() + "/chat/completions";
  auto resp = Client().Send(Context::Background(), req);
  ASSERT_TRUE(resp);
  std::string out;
  ASSERT_TRUE(resp->Read(out, 1024));
  const auto start = platform::Clock::now();
  gw.reset();  // must not wait out the stall
  EXPECT_LT(platform::Clock::now() - start, 30s);
}

}  // namespace
}  // namespace brevon::testkit
