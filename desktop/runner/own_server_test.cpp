// What a user who brings their own model server meets, through the API's
// turn and conversation routes, the desktop runner and a gateway on
// loopback: the configured model, failures that name their cause, a stop
// that keeps what was written, token counts that outlive the turn, and a
// conversation whose file was damaged between two starts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>

#include "desktop/api/server.h"
#include "desktop/runner/runner.h"
#include "engine/history/store.h"
#include "engine/history/test_fixture.h"
#include "engine/model/llm/http_provider.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/net/url.h"
#include "testkit/fake_gateway.h"
#include "testkit/loopback_server.h"
#include "testkit/streamed_reply.h"

namespace brevon::runner {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testkit::EventStream;
using testkit::Reply;

class OwnServer : public ::testing::Test {
 protected:
  OwnServer() {
    std::filesystem::create_directory(workspace_);
    auto provider = std::make_shared<llm::HTTPProvider>();
    provider->BaseURL = gw_.base_url() + "/v1";
    provider->APIKey = "local-key";
    provider->Model = "local-model";
    auto runner = std::make_shared<Runner>();
    runner->Store = std::make_shared<history::Store>(*history::Open(dir_ + "/store"));
    runner->Provider = provider;
    runner->BaseURL = provider->BaseURL;
    runner->APIKey = "local-key";
    runner->Model = "local-model";
    runner->MaxSteps = 5;
    runner->MaxTokens = 2048;
    runner->VerifyLock = dir_ + "/verify.lock";
    runner_ = runner;
    server_ = api::Server::New(std::const_pointer_cast<history::Store>(runner->Store), runner);
    http_ = std::make_unique<testkit::LoopbackServer>(server_->Handler());
  }
  ~OwnServer() override {
    http_.reset();
    runner_->StopTerminals();
  }

  // Starts a turn of `session` with no model named, as a client that leaves
  // the choice to the program does.
  void Start(const std::string& session, const std::string& prompt) {
    turn_ = std::make_unique<testkit::StreamedReply>(
        http_->port(), "/api/turns",
        json::Encode(json::Value{{"prompt", prompt}, {"workspace", workspace_}, {"sessionId", session}}),
        httplib::Headers{}, 120s);
  }

  // The whole stream of the turn last started, once it has ended.
  std::string Finish() {
    std::string out = turn_->Finish();
    EXPECT_EQ(turn_->status(), 200);
    turn_.reset();
    return out;
  }

  // The data of the stream's "done" event.
  static json::Value Done(const std::string& stream) {
    const size_t at = stream.find("event: done\ndata: ");
    if (at == std::string::npos) return json::Value();
    const size_t from = at + std::string_view("event: done\ndata: ").size();
    auto data = json::Parse(stream.substr(from, stream.find('\n', from) - from));
    return data ? *data : json::Value();
  }

  // The conversations of the workspace as the window lists them.
  json::Value List() {
    httplib::Client cli("127.0.0.1", http_->port());
    auto res = cli.Get(("/api/sessions?workspace=" + platform::url::QueryEscape(workspace_)).c_str());
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    auto body = res ? json::Parse(res->body) : platform::Result<json::Value>(json::Value());
    return body ? *body : json::Value();
  }

  // The conversation as the window loads it when it is reopened.
  json::Value Reopen(const std::string& session) {
    httplib::Client cli("127.0.0.1", http_->port());
    auto res = cli.Get(("/api/sessions/" + session + "?workspace=" + platform::url::QueryEscape(workspace_)).c_str());
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    auto body = res ? json::Parse(res->body) : platform::Result<json::Value>(json::Value());
    return body ? *body : json::Value();
  }

  tools::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string workspace_ = dir_ + "/ws";
  testkit::FakeGateway gw_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<api::Server> server_;
  std::unique_ptr<testkit::LoopbackServer> http_;
  std::unique_ptr<testkit::StreamedReply> turn_;
};

TEST_F(OwnServer, TheConfiguredModelAnswersAndItsTokenCountStays) {
  gw_.PushChat(Reply::Stream(
      EventStream().Text("Hello.").Usage({{"prompt_tokens", 30}, {"completion_tokens", 17}}).Finish("stop").Done()));
  Start("c1", "hi");
  const json::Value done = Done(Finish());
  EXPECT_EQ(done.value("text", ""), "Hello.");
  auto asked = gw_.Requests("/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/v1/chat/completions");
  EXPECT_EQ(asked[0].Json().value("model", ""), "local-model");

  const json::Value view = Reopen("c1");
  ASSERT_EQ(view["messages"].size(), 2u) << view.dump();
  EXPECT_EQ(view["messages"][1]["review"]["summary"].value("outputTokens", 0), 17) << view.dump();
}

TEST_F(OwnServer, FailuresNameTheirCauseAndClientErrorsAreSentOnce) {
  struct Case {
    const char* session;
    int status;
    std::string says;
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"wrong-key", 401,
       "Brevon AI: The model server refused the API key (401). Set it in the QUARNEL_API_KEY environment variable or "
       "as \"apiKey\" in ~/.velto/config.json, then restart Brevon AI Reridav.",
       1},
      {"wrong-path", 404,
       "Brevon AI: The model server has no such path (404). Check that the Gateway URL in Settings ends in /v1.", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.session);
    const size_t before = gw_.Requests("/chat/completions").size();
    gw_.SetFallback("/chat/completions", Reply::Text(tc.status, "text/plain", "nope"));
    Start(tc.session, "go");
    const json::Value done = Done(Finish());
    EXPECT_EQ(done.value("error", ""), tc.says) << done.dump();
    EXPECT_EQ(gw_.Requests("/chat/completions").size() - before, tc.sent);
    // The same sentence after the reload and after reopening.
    const json::Value view = Reopen(tc.session);
    const json::Value& last = view["messages"].back();
    EXPECT_EQ(last["review"].value("error", ""), tc.says) << view.dump();
  }
}

TEST_F(OwnServer, StopKeepsTheSentenceThatStreamed) {
  gw_.PushChat(Reply::Stream(EventStream().Text("The first sentence.").Stall(60s).Text(" Never sent.").Done()));
  Start("c1", "write slowly");
  const std::string seen = turn_->WaitFor("The first sentence.");
  const std::string id = testkit::StreamedReply::TurnID(seen);
  ASSERT_FALSE(id.empty()) << seen;
  httplib::Client cli("127.0.0.1", http_->port());
  auto res = cli.Post(("/api/turns/" + id + "/interrupt").c_str(), "", "application/json");
  ASSERT_TRUE(res && res->status / 100 == 2) << (res ? res->body : "no reply");

  // The window reloads as soon as the interrupt is answered, and again when
  // the conversation is reopened later: both show the text with its stop.
  for (const char* when : {"reload", "reopen"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "reopen") Finish();
    const json::Value view = Reopen("c1");
    ASSERT_EQ(view["messages"].size(), 2u) << view.dump();
    const json::Value& answer = view["messages"][1];
    EXPECT_EQ(answer.value("text", ""), "The first sentence.");
    EXPECT_EQ(answer["review"].value("status", ""), "interrupted");
  }
}

// The texts of a conversation view's messages, in order.
std::vector<std::string> Texts(const json::Value& view) {
  std::vector<std::string> out;
  for (const auto& m : view["messages"]) out.push_back(m.value("text", ""));
  return out;
}

// A conversation file damaged in one line, in the middle (the second answer)
// or after the last record: every readable message still shows, damage
// inside the file is reported once, the next turn's model request holds
// every answer, and that turn is still there after a reload.
TEST_F(OwnServer, ADamagedLineHidesNothingAfterIt) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Kind {
    const char* name;
    // The damaged line, made from the line it replaces.
    std::function<std::string(const std::string&)> damage;
    // Whether the line still reads as a record: then it is no damage.
    bool reads = false;
    std::string shows = {};  // what shows in its place when it reads
  };
  auto replace = [](std::string line, std::string_view from, std::string_view to) {
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  const std::vector<Kind> kinds = {
      {"garbage text", [](const std::string&) { return std::string("this is not a record at all"); }},
      {"half a line", [](const std::string& line) { return line.substr(0, line.size() / 2); }},
      {"64 NUL bytes", [](const std::string&) { return std::string(64, '\0'); }},
      {"a field of the wrong type",
       [&](const std::string& line) { return replace(line, "\"seq\":", "\"seq\":\"x\",\"s\":"); }},
      {"a JSON value that is not an object", [](const std::string&) { return std::string("[1,2,3]"); }},
      // Invalid UTF-8 reads as the replacement character.
      {"invalid UTF-8", [&](const std::string& line) { return replace(line, "answer", "answer \xff\xfe"); }, true,
       "answer \xEF\xBF\xBD\xEF\xBF\xBD two"},
      // A record nested too deeply to read is left out with a stand-in.
      {"a line nested too deeply",
       [&](const std::string& line) {
         return replace(line, R"("content":[)",
                        R"("content":[{"type":"tool_call","callId":"c","name":"read","arguments":)" + deep + "},");
       },
       true, "(Left out: this part of the conversation is nested too deeply to load.)"},
  };
  const std::vector<std::string> asked = {"question one", "question two", "question three"};
  const std::vector<std::string> answered = {"answer one", "answer two", "answer three"};
  auto project = runner_->Store->Project(workspace_);
  ASSERT_TRUE(project.has_value());
  int n = 0;
  for (const Kind& kind : kinds) {
    for (const bool at_end : {false, true}) {
      const std::string id = "damaged-" + std::to_string(++n);
      SCOPED_TRACE(std::string(kind.name) + (at_end ? " at the end" : " in the middle"));
      std::vector<conversation::Event> events{history::testing::MessageEvent(
          0, conversation::kSystemMessage,
          history::testing::Msg(conversation::kRoleSystem, {conversation::Text("be brief")}))};
      for (int i = 0; i < 3; ++i) {
        events.push_back(history::testing::User(2 * i + 1, asked[i]));
        events.push_back(history::testing::Assistant(2 * i + 2, answered[i]));
      }
      ASSERT_TRUE(project->Append(id, events).has_value());
      const std::string path = project->SessionPath(id);
      std::string file = *platform::fs::ReadFile(path);
      // The second answer's line is damaged, or a damaged copy of it is put
      // after the last line.
      size_t from = 0;
      for (int line = 0; line < 4; ++line) from = file.find('\n', from) + 1;
      const size_t to = file.find('\n', from);
      const std::string damaged = kind.damage(file.substr(from, to - from));
      std::vector<std::string> want = {asked[0], answered[0], asked[1], answered[1], asked[2], answered[2]};
      if (at_end) {
        file += damaged + "\n";
        if (kind.reads) want.push_back(kind.shows);
      } else {
        file.replace(from, to - from, damaged);
        if (kind.reads) {
          want[3] = kind.shows;
        } else {
          want.erase(want.begin() + 3);
        }
      }
      const size_t written = file.size();
      ASSERT_TRUE(platform::fs::WriteFile(path, file).has_value());
      const int64_t inside = !kind.reads && !at_end ? 1 : 0;

      auto listed = [&]() -> json::Value {
        const json::Value list = List();
        for (const auto& s : list["sessions"]) {
          if (s.value("id", "") == id) return s;
        }
        return json::Value();
      };
      json::Value entry = listed();
      ASSERT_TRUE(entry.is_object()) << "not listed";
      EXPECT_EQ(entry.value("preview", ""), asked[0]);
      EXPECT_EQ(entry.value("damaged", int64_t{0}), inside);
      json::Value view = Reopen(id);
      EXPECT_EQ(Texts(view), want) << view.dump();
      EXPECT_EQ(view.value("damaged", int64_t{0}), inside);

      gw_.PushChat(Reply::Stream(EventStream().Text("answer four").Finish("stop").Done()));
      const size_t before = gw_.Requests("/chat/completions").size();
      Start(id, "question four");
      EXPECT_EQ(Done(Finish()).value("text", ""), "answer four");
      auto requests = gw_.Requests("/chat/completions");
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_NE(requests.back().body.find("answer three"), std::string::npos) << "the model saw every answer";

      // Reloaded: the new turn shows after everything before it, and damage
      // that was at the end now lies inside the file.
      view = Reopen(id);
      want.push_back("question four");
      want.push_back("answer four");
      EXPECT_EQ(Texts(view), want) << view.dump();
      const int64_t after = !kind.reads ? 1 : 0;
      EXPECT_EQ(view.value("damaged", int64_t{0}), after);
      entry = listed();
      ASSERT_TRUE(entry.is_object()) << "not listed";
      EXPECT_EQ(entry.value("damaged", int64_t{0}), after);
      // New events are numbered after every number the file held.
      auto numbers = [](std::string_view text) {
        std::vector<int64_t> out;
        while (!text.empty()) {
          const size_t end = text.find('\n');
          auto rec = json::Parse(text.substr(0, end));
          text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
          if (rec && rec->is_object() && (*rec)["seq"].is_number_integer()) out.push_back((*rec)["seq"].get<int64_t>());
        }
        return out;
      };
      const std::string now = *platform::fs::ReadFile(path);
      const std::vector<int64_t> old_numbers = numbers(std::string_view(now).substr(0, written));
      const std::vector<int64_t> new_numbers = numbers(std::string_view(now).substr(written));
      ASSERT_FALSE(new_numbers.empty());
      EXPECT_GT(new_numbers.front(), *std::ranges::max_element(old_numbers));
      EXPECT_TRUE(std::ranges::is_sorted(new_numbers));
    }
  }
}

// The model server goes away mid-answer and stays away through every retry:
// what streamed stays, marked as cut off, beside the failure's sentence,
// when the window reloads at once and when the conversation is reopened.
TEST_F(OwnServer, AServerThatDiesMidAnswerKeepsWhatStreamed) {
  gw_.PushChat(Reply::Stream(EventStream().Text("Thirty words of a careful answer").Text(" that stops").Drop()));
  gw_.SetFallback("/chat/completions", Reply::Stream(EventStream().Drop()));
  Start("c1", "explain");
  const std::string stream = Finish();
  EXPECT_FALSE(Done(stream).value("error", "").empty()) << stream;
  const json::Value view = Reopen("c1");
  ASSERT_EQ(view["messages"].size(), 2u) << view.dump();
  const json::Value& answer = view["messages"][1];
  EXPECT_EQ(answer.value("text", ""), "Thirty words of a careful answer that stops");
  EXPECT_TRUE(answer.value("cutOff", false)) << view.dump();
  EXPECT_EQ(answer["review"].value("status", ""), "failed");
  EXPECT_FALSE(answer["review"].value("error", "").empty()) << view.dump();
  EXPECT_GT(gw_.Requests("/chat/completions").size(), 1u);
}

}  // namespace
}  // namespace brevon::runner
