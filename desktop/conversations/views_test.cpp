/*
 * Drives the conversation routes end to end and then the release queue on its own. The route tests
 * write conversations straight into the store on disk, call the router in process as the current
 * account, and check both the reply and, where it matters, what the store holds afterwards. Access
 * depends on two things the tests vary: the owner records inside a conversation and the account
 * the fixture is signed in to, which starts out empty, that is signed out. The queue tests hand
 * over objects that record their own destruction, so they can tell when, and on which thread,
 * something was freed.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/conversation/log.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "desktop/conversations/release_queue.h"
#include "desktop/conversations/view_test_util.h"

namespace brevon::conversations {
namespace {

namespace json = platform::json;

class ConversationViews : public testing::ViewServerTest {
 protected:
  // The base set-up has to come first: it makes the workspace folder and opens the store that the
  // project is taken from.
  void SetUp() override {
    ViewServerTest::SetUp();
    auto p = store_->Project(ws_);
    ASSERT_TRUE(p.has_value());
    project_.emplace(*p);
  }
  // Writes a conversation of the given messages (role, text), optionally
  // stamped with an owner; gives the sequence numbers of the messages.
  std::vector<int64_t> Write(const std::string& id, std::vector<std::pair<std::string, std::string>> messages,
                             std::optional<std::string> owner = std::nullopt) {
    // The in-memory log exists only to number and build the events; what the routes later read is
    // the list appended to the project below. Numbering starts at 0, so three messages without an
    // owner get 0, 1 and 2.
    auto log = conversation::New();
    std::vector<conversation::Event> events;
    std::vector<int64_t> seqs;
    // The owner record goes in first and takes number 0, which moves the messages up to start at
    // 1. An empty string still writes a record, one for the signed-out state, while nullopt writes
    // none.
    if (owner) {
      events.push_back(*log->Append(conversation::kActivityOwner,
                                    conversation::Payload::FromJson(json::Ordered{{"account", *owner}})));
    }
    for (auto& [role, text] : messages) {
      conversation::Message m;
      m.Role = role;
      m.Content = {conversation::Text(text)};
      // A role other than "system" or "user" is stored as an assistant message.
      std::string_view type = role == "system" ? conversation::kSystemMessage
                              : role == "user" ? conversation::kUserMessage
                                               : conversation::kAssistantMessage;
      auto e = log->Append(type, m, conversation::AppendOp());
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
      // be used in a function that returns one.
      EXPECT_TRUE(e.has_value()) << e.error().message();
      seqs.push_back(e->Seq);
      events.push_back(*e);
    }
    EXPECT_TRUE(project_->Append(id, events).has_value());
    return seqs;
  }
  // Takes the next number in the given log, so the caller must add the result to its event list in
  // the same order as the other events.
  static conversation::Event OwnerRecord(conversation::Log& log, const std::string& account) {
    return *log.Append(conversation::kActivityOwner,
                       conversation::Payload::FromJson(json::Ordered{{"account", account}}));
  }
  // A body that does not parse gives a default value instead of an error, so a broken reply shows
  // up in the checks that follow.
  json::Value Body(const platform::http::RecordingWriter& w) { return json::Parse(w.body()).value_or(json::Value()); }
  // The path is put in unescaped. That works for the fixture's folder, but a name containing "&"
  // would be split into further parameters.
  std::string Q() { return "?workspace=" + ws_; }

  // Empty until SetUp, since the store opens only there. Writing through it goes around the
  // routes, so a test can create conversations of an account it is not signed in to.
  std::optional<history::Project> project_;
};

TEST_F(ConversationViews, ProjectsAndSessionListsHideOtherAccounts) {
  Write("mine", {{"system", "s"}, {"user", "hello there"}, {"assistant", "hi"}});
  // The owner is the key "id|account", matched further down by signing in with id "user-9" and
  // account "other".
  Write("theirs", {{"user", "secret"}}, "user-9|other");
  auto projects = Call("GET", "/api/projects");
  EXPECT_EQ(projects.status(), 200);
  auto pj = Body(projects)["projects"];
  ASSERT_EQ(pj.size(), 1u);
  EXPECT_EQ(pj[0]["workspace"], ws_);
  EXPECT_EQ(pj[0]["name"], "ws");
  EXPECT_EQ(pj[0]["id"].get<std::string>().size(), 16u);

  EXPECT_EQ(Call("GET", "/api/sessions").body(), "{\"error\":\"a workspace query parameter is required\"}\n");
  auto list = Body(Call("GET", "/api/sessions" + Q()))["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "mine");
  // The count includes the system message, while the preview is taken from the user's text.
  EXPECT_EQ(list[0]["events"], 3);
  EXPECT_EQ(list[0]["preview"], "hello there");
  // Twenty characters means whole seconds in UTC: a fraction or a numeric offset would make the
  // text longer.
  std::string updated = list[0]["updated"];
  EXPECT_EQ(updated.size(), 20u) << updated;  // 2024-05-01T09:30:00Z
  account_->id = "user-9";
  account_->account = "other";
  // The conversation without an owner stays visible next to the one this account owns.
  EXPECT_EQ(Body(Call("GET", "/api/sessions" + Q()))["sessions"].size(), 2u);
}

// The account that signs in may go on with what was begun signed out.
TEST_F(ConversationViews, ASignedOutConversationIsOpenAfterSignIn) {
  Write("early", {{"user", "before sign-in"}}, "");
  auto list = Body(Call("GET", "/api/sessions" + Q()))["sessions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "early");
  EXPECT_EQ(Call("GET", "/api/sessions/early" + Q()).status(), 200);
}

TEST_F(ConversationViews, TranscriptRecoveriesAndPublicErrors) {
  auto seqs = Write("c1", {{"system", "s"}, {"user", "do it"}, {"assistant", "raw failure: key=abc"}});
  history::Review failed;
  failed.TurnID = "review-1";
  failed.AssistantSeq = seqs[2];
  failed.Status = "failed";
  // The same raw text stands in the message and in the review, so it could reach the reply by two
  // ways. Both must carry the public sentence instead, and the search of the whole body further
  // down covers any other place.
  failed.Error = "raw failure: key=abc";
  history::Review cut;
  cut.TurnID = "review-2";
  cut.AssistantSeq = -1;
  cut.Status = "running";
  history::Review compacted;
  compacted.TurnID = "review-3";
  // The messages have numbers 0 to 2, so 99 stands for a message that is no longer there.
  compacted.AssistantSeq = 99;
  compacted.Status = "completed";
  for (const auto& r : {failed, cut, compacted}) ASSERT_TRUE(project_->AppendReview("c1", r).has_value());

  auto reply = Call("GET", "/api/sessions/c1" + Q());
  ASSERT_EQ(reply.status(), 200) << reply.body();
  auto body = Body(reply);
  // The system message is not part of the transcript, which leaves the user's and the assistant's.
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][1]["text"],
            "Brevon AI could not complete this task. Inspect its tool output and try again.");
  EXPECT_EQ(body["messages"][1]["review"]["error"], body["messages"][1]["text"]);
  // With no live turn, the "running" review is turned into "interrupted" before it is sorted. That
  // makes it a recovery and, having no message, an unattached review as well, so "review-2"
  // appears in both lists.
  ASSERT_EQ(body["recoveries"].size(), 1u);
  EXPECT_EQ(body["recoveries"][0]["turnId"], "review-2");
  EXPECT_EQ(body["recoveries"][0]["status"], "interrupted");
  EXPECT_EQ(body["recoveries"][0]["stopped"], true);
  EXPECT_EQ(body["recoveries"][0]["recoverable"], true);
  // The cut-off turn without a message and the one whose message is gone.
  ASSERT_EQ(body["unattachedReviews"].size(), 2u);
  EXPECT_EQ(body["unattachedReviews"][0]["turnId"], "review-2");
  EXPECT_EQ(body["unattachedReviews"][1]["turnId"], "review-3");
  EXPECT_EQ(reply.body().find("raw failure"), std::string::npos);

  // While its turn is live the running review is neither a recovery nor
  // unattached: the turn may still answer.
  live_ = {"c1"};
  // The router's callback looks at the live list on each request, so the change takes effect
  // without registering the routes again.
  body = Body(Call("GET", "/api/sessions/c1" + Q()));
  EXPECT_EQ(body["recoveries"].size(), 0u);
  ASSERT_EQ(body["unattachedReviews"].size(), 1u);
  EXPECT_EQ(body["unattachedReviews"][0]["turnId"], "review-3");
}

// A transcript longer than one write slice: the reply is written in pieces
// but must read as the one compact document, in message order, with the
// escaping and key order of the whole-document encoding.
TEST_F(ConversationViews, LongTranscriptIsOneCompactDocument) {
  std::vector<std::pair<std::string, std::string>> messages = {{"system", "s"}};
  for (int i = 0; i < 300; ++i) {
    // The text mixes characters that JSON or HTML escaping treats specially with a non-ASCII
    // letter, and the padding makes each message over 700 bytes.
    messages.emplace_back(i % 2 == 0 ? "user" : "assistant",
                          "turn " + std::to_string(i) + " <a & b> \"quoted\" é " + std::string(700, 'x'));
  }
  Write("long", messages);
  history::Review cut;
  cut.TurnID = "review-1";
  cut.AssistantSeq = -1;
  cut.Status = "running";
  ASSERT_TRUE(project_->AppendReview("long", cut).has_value());

  auto reply = Call("GET", "/api/sessions/long" + Q());
  ASSERT_EQ(reply.status(), 200) << reply.body();
  EXPECT_EQ(reply.sent_header().Get("Content-Type"), "application/json");
  // 300 messages of more than 700 bytes come to over 210,000, well past the 131,072 required here.
  // Without this check a shorter text could quietly turn the test into one of a single slice.
  ASSERT_GT(reply.body().size(), 128u << 10);
  auto doc = json::ParseOrdered(reply.body());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Parsing keeps the order of the keys, so encoding again must give the same bytes. A stray
  // space, a missing comma between pieces or a different key order would show here.
  EXPECT_EQ(json::Encode(*doc) + "\n", reply.body());
  const auto& out = (*doc)["messages"];
  // The messages, then the cut-off turn's outcome after the last of them.
  ASSERT_EQ(out.size(), 301u);
  EXPECT_EQ(out[300]["review"]["status"], "interrupted");
  for (size_t i = 0; i < 300; ++i) {
    // The system message took number 0 and is not shown, so the first entry has number 1.
    EXPECT_EQ(out[i]["seq"], static_cast<int64_t>(i + 1));
    EXPECT_TRUE(out[i]["text"].get<std::string>().starts_with("turn " + std::to_string(i) + " <a & b>"));
  }
  // The comparison above would also hold if the writer and the encoder both left these characters
  // plain, so the escapes are looked for in the raw bytes.
  EXPECT_NE(reply.body().find("\\u003ca \\u0026 b\\u003e"), std::string::npos);
  ASSERT_EQ((*doc)["recoveries"].size(), 1u);
  EXPECT_EQ((*doc)["unattachedReviews"][0]["turnId"], "review-1");
}

TEST_F(ConversationViews, TranscriptErrors) {
  Write("theirs", {{"user", "x"}}, "user-9|other");
  auto missing = Call("GET", "/api/sessions/nope" + Q());
  EXPECT_EQ(missing.status(), 404);
  // Only the beginning is fixed; the store's own reason follows it.
  EXPECT_EQ(Body(missing)["error"].get<std::string>().rfind("no such session: ", 0), 0u) << missing.body();
  auto other = Call("GET", "/api/sessions/theirs" + Q());
  EXPECT_EQ(other.status(), 403);
  EXPECT_EQ(other.body(), "{\"error\":\"this activity belongs to another Brevon AI account\"}\n");
  // A workspace never seen is registered, then the conversation is missing.
  std::filesystem::create_directories(tmp_ + "/fresh");
  EXPECT_EQ(Call("GET", "/api/sessions/x?workspace=" + tmp_ + "/fresh").status(), 404);
  // The two are the fixture's workspace and the fresh one, which was registered by a mere read.
  EXPECT_EQ(Body(Call("GET", "/api/projects"))["projects"].size(), 2u);
  // "their.s" would name the file of "their-s"; such ids are refused.
  Write("their-s", {{"user", "x"}});
  // "their-s" really exists, so an id wrongly mapped to its file would give a success here and not
  // just a different error.
  for (const std::string& id : {std::string("their.s"), std::string(300, 'a')}) {
    auto bad = Call("GET", "/api/sessions/" + id + Q());
    EXPECT_EQ(bad.status(), 400) << bad.body();
    EXPECT_EQ(Body(bad)["error"].get<std::string>().rfind("invalid sessionId: a session id ", 0), 0u) << bad.body();
    // The body is well formed and names a real workspace, so the id is what gets the request
    // refused.
    EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/branch", R"({"workspace":")" + ws_ + R"(","atSeq":0})").status(),
              400);
  }
}

TEST_F(ConversationViews, Branching) {
  // The numbers are 0 to 3; the cut at seqs[2], which is 2, keeps everything up to the assistant's
  // "two".
  auto seqs = Write("src", {{"system", "s"}, {"user", "one"}, {"assistant", "two"}, {"user", "three"}});
  Write("theirs", {{"system", "s"}, {"user", "x"}, {"assistant", "y"}}, "user-9|other");
  auto body = [&](int64_t at) { return R"({"workspace":")" + ws_ + R"(","atSeq":)" + std::to_string(at) + "}"; };

  auto ok = Call("POST", "/api/sessions/src/branch", body(seqs[2]));
  ASSERT_EQ(ok.status(), 201) << ok.body();
  auto reply = Body(ok);
  std::string branch = reply["sessionId"];
  EXPECT_EQ(branch.rfind("branch-", 0), 0u);
  EXPECT_EQ(reply["branchedFrom"]["sessionId"], "src");
  EXPECT_EQ(reply["branchedFrom"]["atSeq"], seqs[2]);

  auto beyond = Call("POST", "/api/sessions/src/branch", body(999));
  EXPECT_EQ(beyond.status(), 400);
  EXPECT_NE(beyond.body().find("store: no event 999"), std::string::npos) << beyond.body();

  // Counted after the first branch was made. The refusal must come before anything is copied, so
  // the number may not change.
  size_t before = project_->Sessions()->size();
  auto other = Call("POST", "/api/sessions/theirs/branch", body(2));
  EXPECT_EQ(other.status(), 403);
  EXPECT_EQ(project_->Sessions()->size(), before);

  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  } cases[] = {
      {body(1), {{"Sec-Fetch-Site", "cross-site"}}, 403, "branch conversations from Brevon AI Reridav"},
      {R"({"atSeq":1})", {}, 400, "a workspace is required"},
      {R"({"workspace":1})",
       {},
       400,
       "invalid request body: json: cannot unmarshal number into Go struct field branchRequest.workspace of type "
       "string"},
      {R"({"workspace":")" + ws_ + R"(","atSeq":1})", {}, 404, ""},
  };
  // The fourth case only lends its body to this request; the loop below runs over the first three.
  EXPECT_EQ(Call("POST", "/api/sessions/missing/branch", cases[3].body).body(),
            "{\"error\":\"no such conversation\"}\n");
  for (const auto& c : std::span(cases, 3)) {
    // The cross-site case has a valid body and an existing source. The branch handler itself does
    // not look at that header, so the refusal comes from the check the route puts in front of it.
    auto w = Call("POST", "/api/sessions/src/branch", c.body, c.headers);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(Body(w)["error"], c.error) << c.body;
  }

  // A branch of an owned conversation stays with that owner.
  account_->id = "user-9";
  account_->account = "other";
  // In this conversation 0 is the owner record, 1 the system message and 2 the user's. The cut at
  // 2 therefore copies the owner record along, and the handler has no need to add one.
  auto owned = Body(Call("POST", "/api/sessions/theirs/branch", body(2)));
  auto copy = project_->Load(owned["sessionId"].get<std::string>());
  ASSERT_TRUE(copy.has_value());
  bool stamped = false;
  for (const auto& e : (*copy)->Events()) stamped = stamped || e.Type == conversation::kActivityOwner;
  EXPECT_TRUE(stamped);
}

// A conversation begun signed out and then taken over by an account belongs
// to that account; a branch cut before the takeover carries only the
// signed-out record, and must not be open to every account for it.
TEST_F(ConversationViews, ABranchCutBeforeATakeoverStaysWithTheOwner) {
  // The events are 0 signed-out record, 1 user, 2 assistant, 3 record of the new owner, 4 user.
  // Cutting at 2 leaves out record 3, so the handler must find that the copy's owner differs from
  // the source's and append a record of its own.
  auto log = conversation::New();
  std::vector<conversation::Event> events;
  auto owner = [&](const std::string& account) { events.push_back(OwnerRecord(*log, account)); };
  auto say = [&](const std::string& role, const std::string& text) {
    conversation::Message m;
    m.Role = role;
    m.Content = {conversation::Text(text)};
    auto e = log->Append(role == "user" ? conversation::kUserMessage : conversation::kAssistantMessage, m,
                         conversation::AppendOp());
    EXPECT_TRUE(e.has_value());
    events.push_back(*e);
    return e->Seq;
  };
  owner("");
  say("user", "begun signed out");
  const int64_t before_takeover = say("assistant", "reply");
  owner("user-9|other");
  say("user", "after sign-in");
  ASSERT_TRUE(project_->Append("handed", events).has_value());

  account_->id = "user-9";
  account_->account = "other";
  auto made = Call("POST", "/api/sessions/handed/branch",
                   R"({"workspace":")" + ws_ + R"(","atSeq":)" + std::to_string(before_takeover) + "}");
  ASSERT_EQ(made.status(), 201) << made.body();
  const std::string branch = Body(made)["sessionId"];
  // The added record must not shut out the owner who made the branch.
  EXPECT_EQ(Call("GET", "/api/sessions/" + branch + Q()).status(), 200);

  // Tried both signed out and as a different account. The list is empty because the source is
  // hidden from them too, so the direct request shows that the branch itself is refused.
  for (std::string other : {"", "mine"}) {
    account_->id = "user-1";
    account_->account = other;
    auto list = Body(Call("GET", "/api/sessions" + Q()))["sessions"];
    EXPECT_EQ(list.size(), 0u) << "as '" << other << "': " << list.dump();
    EXPECT_EQ(Call("GET", "/api/sessions/" + branch + Q()).status(), 403) << "as '" << other << "'";
  }
}

// A branch whose owner cannot be recorded must not stay behind open to
// every account. The owner's line is made to fail by a file-size limit
// that lets the copy itself through.
TEST_F(ConversationViews, ABranchWhoseOwnerCannotBeRecordedIsNotLeftOpen) {
  auto log = conversation::New();
  std::vector<conversation::Event> events;
  auto owner = [&](const std::string& account) { events.push_back(OwnerRecord(*log, account)); };
  conversation::Message m;
  m.Role = "user";
  m.Content = {conversation::Text("begun signed out")};
  owner("");
  events.push_back(*log->Append(conversation::kUserMessage, m, conversation::AppendOp()));
  // The signed-out record is 0 and the message 1, so the cut is at 1 and the later owner record,
  // 2, stays out of the copy.
  const int64_t cut = events.back().Seq;
  owner("user-9|other");
  ASSERT_TRUE(project_->Append("handed", events).has_value());
  const std::string source = *platform::fs::ReadFile(project_->SessionPath("handed"));
  size_t copy_size = 0;
  // The file holds one event per line. Stepping past cut + 1 newlines, here two, gives the length
  // in bytes of the lines that the branch copies.
  for (int64_t k = 0; k <= cut; ++k) copy_size = source.find('\n', copy_size) + 1;

  account_->id = "user-9";
  account_->account = "other";
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered. The hard limit keeps its old value, because a process without
  // privileges could not raise it again afterwards.
  struct rlimit tight = old;
  // The one spare byte lets the copy fit, while the owner record, being longer than that, runs
  // over the limit.
  tight.rlim_cur = copy_size + 1;
  // By default this signal ends the process. When it is ignored, a write past the limit fails with
  // an error that the store can report.
  auto* was = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto made = Call("POST", "/api/sessions/handed/branch",
                   R"({"workspace":")" + ws_ + R"(","atSeq":)" + std::to_string(cut) + "}");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, was);
  // Checked only after the limit and the signal handler are back: a failed ASSERT leaves the test
  // at once, and the limit would then hold for the rest of the process.
  ASSERT_EQ(made.status(), 500) << made.body();
  // The text tells a failure to record the owner from a failure to load the copy, which has a
  // different message.
  EXPECT_EQ(Body(made)["error"], "Brevon AI could not preserve branch access");

  account_->id = "user-1";
  account_->account = "";
  auto list = Body(Call("GET", "/api/sessions" + Q()))["sessions"];
  EXPECT_EQ(list.size(), 0u) << list.dump();
  std::vector<std::string> files;
  // An empty list could also mean that the branch is merely hidden. The folder shows that it was
  // deleted and that no partial file was left.
  for (const auto& e : std::filesystem::directory_iterator(project_->Dir() + "/sessions")) {
    files.push_back(e.path().filename().string());
  }
  std::ranges::sort(files);
  EXPECT_EQ(files, std::vector<std::string>{"handed.jsonl"});
}

// A held object whose end is recorded: on which thread, and that it came.
TEST_F(ConversationViews, PreviewChecksOriginAndAccountFirst) {
  ASSERT_TRUE(store_->Project(ws_).has_value());
  ASSERT_TRUE(platform::fs::WriteFile(ws_ + "/a.txt", "hi"));
  std::string target = "/api/workspace-file?workspace=" + ws_ + "&path=a.txt";
  auto ok = Call("GET", target);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"path\":\"a.txt\",\"content\":\"hi\",\"bytes\":2}\n");
  EXPECT_EQ(ok.sent_header().Get("Cache-Control"), "no-store");
  const std::string refused = "{\"error\":\"open files from your current Brevon AI workspace\"}\n";
  auto cross = Call("GET", target, "", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.status(), 403);
  EXPECT_EQ(cross.body(), refused);
  // The header names an account while nobody is signed in, so it does not match the current one.
  // After signing in to "acct-2" below, the same request goes through.
  auto other = Call("GET", target, "", {{"X-Halvex-Account", "user-1|acct-2"}});
  EXPECT_EQ(other.status(), 403);
  EXPECT_EQ(other.body(), refused);
  account_->account = "acct-2";
  EXPECT_EQ(Call("GET", target, "", {{"X-Halvex-Account", "user-1|acct-2"}}).status(), 200);
  // The store itself is never shown, even from a workspace that holds it.
  ASSERT_TRUE(store_->Project(tmp_).has_value());
  // The parent folder is registered and the header matches the signed-in account, so neither of
  // those can be the reason for the refusal.
  auto store_file = Call("GET", "/api/workspace-file?workspace=" + tmp_ + "&path=root/projects", "",
                         {{"X-Halvex-Account", "user-1|acct-2"}});
  EXPECT_EQ(store_file.status(), 403);
}

// Holds plain pointers to the test's local variables. They must be declared before the queue,
// since locals are destroyed in reverse order and the queue may still free objects while it ends.
struct ReleaseWatched {
  std::atomic<int>* ended;
  std::thread::id* where;
  ~ReleaseWatched() {
    *where = std::this_thread::get_id();
    // Counted last, so that a thread which has seen the new count can also read the thread id
    // written before it.
    ended->fetch_add(1);
  }
};

TEST(ReleaseQueue, FreesOnItsOwnThreadAndWaitIdleWaitsForIt) {
  std::atomic<int> ended{0};
  std::thread::id where;
  ReleaseQueue queue;
  // Built in place by make_shared; a temporary copy would run the destructor too and be counted.
  queue.Release(std::make_shared<ReleaseWatched>(&ended, &where));
  queue.Trim();
  queue.WaitIdle();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(ReleaseQueue, ObjectStillHeldElsewhereOutlivesItsRelease) {
  std::atomic<int> ended{0};
  std::thread::id where;
  ReleaseQueue queue;
  auto kept = std::make_shared<ReleaseWatched>(&ended, &where);
  queue.Release(kept);
  // The queue has dropped its reference by now, but the test still has one, so nothing has ended.
  // The last holder decides the thread: the reset below destroys the object right here.
  queue.WaitIdle();
  EXPECT_EQ(ended.load(), 0);
  kept.reset();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(ReleaseQueue, DestroyingTheQueueFreesWhatIsStillQueued) {
  std::atomic<int> ended{0};
  std::thread::id where;
  {
    // The inner scope ends the queue without waiting for it first, so its destructor alone must
    // see to all 50 objects. The counter lies outside and can be read afterwards.
    ReleaseQueue queue;
    for (int i = 0; i < 50; ++i) queue.Release(std::make_shared<ReleaseWatched>(&ended, &where));
  }
  EXPECT_EQ(ended.load(), 50);
}

TEST(ReleaseQueue, FreeingDoesNotWaitForATrimThatIsNotDue) {
  std::atomic<int> ended{0};
  std::thread::id where;
  ReleaseQueue queue;
  // Requested before the object is handed over, so a queue that worked strictly in order would
  // have the trim in the way.
  queue.Trim();
  {
    // As long as this lives, a reply counts as under way and the trim is held back. The object
    // must still be freed, and waiting for idle must not wait for the trim. Closing the scope lets
    // the trim become due.
    ReleaseQueue::Reply replying(queue);
    queue.Release(std::make_shared<ReleaseWatched>(&ended, &where));
    queue.WaitIdle();
    EXPECT_EQ(ended.load(), 1);
  }
  // The trim then runs once the program has been quiet, and the queue goes
  // idle after it.
  queue.WaitTrimmed();
}

TEST(ReleaseQueue, WaitIdleWithNothingHandedOverReturns) {
  ReleaseQueue queue;
  // With no work there is no completion to wake the caller, so the wait has to notice that the
  // queue is already idle or it would hang.
  queue.WaitIdle();
}

}  // namespace
}  // namespace brevon::conversations
