/*
 * Drives the team routes in process, and BindTeamScope directly, checking statuses, replies and
 * the files left in a temporary workspace. Send adds the current account header and hands over to
 * Call, which runs the router and returns the recorded response. A test first makes a conversation
 * with StoredConversation or StartTurn, because the scope checks refuse an unknown one, then binds
 * the team with Own or leaves it unowned. Team() opens the same saved team beside the routes, so
 * tests can prepare or damage state between requests. The header and the services share account_,
 * so changing it switches both together.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "engine/conversation/log.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/json/json.h"
#include "desktop/activity/service.h"
#include "desktop/team_routes/team_service.h"
#include "desktop/turn_routes/live_turns.h"
#include "team/view.h"
#include "team/test_fixture.h"
#include "testkit/api_request.h"

namespace brevon::team_routes {
namespace {

namespace json = platform::json;
using team::testing::Change;

// The view covers a whole string literal, so data() is null-terminated and can also serve as a C
// string.
constexpr std::string_view kCheckedDesign = R"({"summary":"Look","prototype_html":"<p>hi</p>"})";

// The team routes on a router of their own, over a store with one opened
// workspace, the live turns and the activity service; the account
// "user-1|acct-1" is signed in and owns the conversations the tests start.
class TeamRoutesTest : public ::testing::Test {
 protected:
  // The drainer is declared last and so destroyed first: its destructor requests a stop and joins
  // before the context and this struct's hold on the turn go away.
  struct Turn {
    std::shared_ptr<turn_routes::LiveTurn> turn;
    platform::Context ctx = platform::Context::Background();
    std::jthread drainer;
  };

  // Builds from the bottom up, because each service keeps what it is given: the activity service
  // holds a raw store pointer and asks turns_ for sessions when called, and the team service holds
  // a reference to the activity service.
  void SetUp() override {
    account_.account = "acct-1";
    char tmpl[] = "/tmp/brevon-team-routes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Where /tmp is itself a link, the resolved path keeps ws_ equal to the resolved workspace
    // paths that the service compares.
    tmp_ = *platform::path::EvalSymlinks(tmpl);
    ws_ = tmp_ + "/ws";
    std::filesystem::create_directories(ws_);
    auto opened = history::Open(tmp_ + "/root");
    ASSERT_TRUE(opened.has_value());
    store_ = std::make_shared<history::Store>(*opened);
    auto project = store_->Project(ws_);
    ASSERT_TRUE(project);
    project_ = *project;
    // The key is worked out at each call, not captured once, so a test can switch accounts by
    // assigning account_.account after the services are built.
    routes::CurrentAccount key = [this] { return Key(); };
    turns_ = std::make_unique<turn_routes::LiveTurns>(key);
    activity_ = std::make_unique<activity::Service>(
        store_.get(), [this] { return turns_->Sessions(); }, key);
    team_ = std::make_unique<TeamService>(store_.get(), *activity_, key);
    ASSERT_TRUE(RegisterTeamRoutes(mux_, *team_, key));
    (void)mux_.Handle("/", platform::http::NotFound);
    handler_ = mux_.AsHandler();
  }
  // Turns that are still live are ended while the store's folder exists, since their log observers
  // append to it. Clearing live_ then joins the drainer threads before the folder is removed.
  void TearDown() override {
    for (auto& t : live_) {
      t->turn->EndActivity(std::nullopt, turn_routes::RootEnd{});
      turns_->FinishTurn(t->turn);
    }
    live_.clear();
    std::filesystem::remove_all(tmp_);
  }

  // Sends just the headers it is given, with no account header. Use it where a test must supply
  // its own X-Halvex-Account value; other requests go through Send.
  platform::http::RecordingWriter Call(std::string method, std::string target, std::string body = "",
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::http::RecordingWriter w;
    platform::http::Request r = testkit::RequestTo(std::move(method), target, std::move(body));
    for (auto& [k, v] : headers) r.header.Add(k, v);
    handler_(w, r);
    return w;
  }

  // With id "user-1" and account "acct-1" this gives "user-1|acct-1"; an empty account gives an
  // empty key, which stands for signed out.
  std::string Key() const { return account_.account.empty() ? "" : account_.id + "|" + account_.account; }

  // A live turn of the current account in conversation `session`, its
  // activity written to the store as it grows.
  Turn& StartTurn(const std::string& session) {
    // The cancel function goes to the live turn while the context stays in Turn, so a test can see
    // whether the turn was cancelled.
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    auto turn = turns_->NewTurn(ws_, session, cancel);
    EXPECT_TRUE(turn);
    auto log = conversation::New();
    auto p = project_;
    // The observer copies the project handle and the session id, so it does not depend on this
    // call's locals. Each event is appended as a span of one, which puts it in the store as soon
    // as it is logged.
    log->SetObserver([p, session](const conversation::Event& e) { (void)p->Append(session, std::span(&e, 1)); });
    EXPECT_TRUE((*turn)->BindActivity(log, turn_routes::RootStart{}));
    auto t = std::make_unique<Turn>();
    t->turn = *turn;
    t->ctx = ctx;
    // Takes events off the turn as a connected reader would. The thread holds its own shared
    // pointer to the turn, and the 20 ms wait bounds how long a stop request goes unnoticed.
    t->drainer = std::jthread([tt = *turn](std::stop_token stop) {
      while (!stop.stop_requested()) tt->events().ReceiveFor(std::chrono::milliseconds(20));
    });
    live_.push_back(std::move(t));
    // live_ holds unique pointers, so this reference stays valid when the vector grows; it ends
    // when that entry is popped or cleared.
    return *live_.back();
  }
  // A conversation whose only turn has ended.
  void StoredConversation(const std::string& session) {
    // Runs a whole turn so that the conversation reaches the store by the same path as a real one,
    // then ends it.
    auto& t = StartTurn(session);
    t.turn->EndActivity(std::nullopt, turn_routes::RootEnd{});
    turns_->FinishTurn(t.turn);
    // Removes the turn StartTurn has just pushed, which is still the last entry. The reference t
    // dangles from here on.
    live_.pop_back();
  }

  // Opens a new handle at each call, keyed by the history root just as the service keys its own,
  // so both work on the same saved team.
  std::shared_ptr<team::Store> Team() {
    return team::testing::OpenStore(ws_, team::Store::Options::Keyed(store_->Root()));
  }
  // Writes the ownership record straight through the team store, so route tests do not depend on
  // BindTeamScope or on the adopt route.
  void Own(const std::string& session = "s1") { ASSERT_TRUE(Team()->BindOwner(Key(), session)); }

  // A live turn of conversation "s1", which owns a team whose plan is
  // approved and whose runs `runs` sets down.
  struct TeamTurn {
    Turn& turn;
    std::shared_ptr<team::Store> team;
  };
  // The order matters to callers that pass live agents: the plan is approved first, then `runs`
  // edits the saved state. The turn stays live, so its agents can be overlaid on the stored runs.
  TeamTurn ApprovedTeamTurn(const std::function<void(team::State&)>& runs) {
    auto& t = StartTurn("s1");
    Own();
    auto team = Team();
    team::testing::ApprovedFlexiblePlan(*team);
    Change(*team, runs);
    return {t, team};
  }
  // A live worker `agent` of turn `t`, stopped through `cancel`.
  static void StartWorker(Turn& t, const std::string& agent, platform::CancelFunc cancel) {
    // Registration supplies the function that a stop request calls; the activity row below makes
    // the agent appear in the turn's live activity. Tests that overlay or stop a worker need both.
    t.turn->RegisterAgent(agent, std::move(cancel));
    t.turn->Activity("agent/start", agent, "", json::Value{{"role", "worker"}, {"model", "worker"}});
  }

  platform::http::RecordingWriter Send(std::string method, std::string target, std::string body = "",
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Reads the key at send time, so after a switch of account the header still agrees with the
    // services. The request then passes the account check and reaches the ownership checks behind
    // it.
    headers.emplace_back("X-Halvex-Account", Key());
    return Call(std::move(method), std::move(target), std::move(body), std::move(headers));
  }
  std::string Q(const std::string& session = "s1") const { return "workspace=" + ws_ + "&sessionId=" + session; }
  // The session is spliced in unescaped, so callers write JSON escapes themselves, and `extra`
  // must begin with a comma. For example, the C++ literal "a\\\\b" puts two backslashes in the
  // body, which parse to one.
  std::string Body(const std::string& session = "s1", std::string extra = "") const {
    return R"({"workspace":")" + ws_ + R"(","sessionId":")" + session + "\"" + extra + "}";
  }
  // A body that does not parse comes back as a JSON string holding the raw text, which keeps it
  // visible when an assertion fails.
  static json::Value JSON(const platform::http::RecordingWriter& w) {
    auto v = json::Parse(w.body());
    return v ? *v : json::Value(w.body());
  }
  static std::string Error(const platform::http::RecordingWriter& w) { return JSON(w).value("error", ""); }

  // A request a route refuses, and how.
  struct Refusal {
    // The pointers are borrowed: a caller that builds the message in a std::string must keep that
    // string alive until ExpectRefused returns.
    const char* method;
    std::string target, body;
    int status;
    const char* error;
  };
  void ExpectRefused(const Refusal& c) {
    // The trace is cut short because some cases carry very long ids or thousands of padding
    // spaces.
    SCOPED_TRACE(std::string(c.method) + " " + c.target.substr(0, 80) + " " + c.body.substr(0, 120));
    auto w = Send(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(Error(w), c.error);
  }

  // Signed in as "<id>|<account>" when `account` is not empty.
  struct {
    // The account starts empty, meaning signed out, until SetUp fills it in.
    std::string id = "user-1", account;
  } account_;
  std::string tmp_, ws_;
  // Members are destroyed in reverse order, so the declarations run from what is used to what uses
  // it: team_ goes before activity_, then turns_, then the store. live_ is last and goes first.
  std::shared_ptr<history::Store> store_;
  std::optional<history::Project> project_;
  std::unique_ptr<turn_routes::LiveTurns> turns_;
  std::unique_ptr<activity::Service> activity_;
  std::unique_ptr<TeamService> team_;
  platform::http::ServeMux mux_;
  platform::http::Handler handler_;
  std::vector<std::unique_ptr<Turn>> live_;
};

// The body is deliberately not JSON. Getting 403 or 409 rather than a parse error shows that the
// header checks run before the body is read.
TEST_F(TeamRoutesTest, RequestCheckComesFirstOnEveryRoute) {
  const std::pair<const char*, std::string> routes[] = {
      {"GET", "/api/team?" + Q()},
      {"GET", "/api/team/artifact?" + Q()},
      {"GET", "/api/team/preview?" + Q()},
      {"POST", "/api/team/approve"},
      {"GET", "/api/team/release-diff?" + Q()},
      {"POST", "/api/team/mode"},
      {"POST", "/api/team/reference"},
      {"GET", "/api/team/s1?" + Q()},
      {"POST", "/api/team/s1/adopt"},
      {"POST", "/api/team/tasks/setup/claim"},
      {"POST", "/api/team/workers/agent-1/stop"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    auto cross = Send(method, target, "not json", {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(cross.status(), 403);
    EXPECT_EQ(Error(cross), "skills must be managed from Brevon AI Reridav");
    auto foreign = Send(method, target, "not json", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status(), 403);
    // Uses Call because Send would add the current key as a second value of the same header.
    // "user-1|other" differs from the signed-in "user-1|acct-1", which is a conflict and not a
    // forbidden origin.
    auto stale = Call(method, target, "not json", {{"X-Halvex-Account", "user-1|other"}});
    EXPECT_EQ(stale.status(), 409);
    EXPECT_EQ(Error(stale), "the active account changed; reload skills");
  }
}

// A team with no ownership record and no saved work can still be viewed, but the other reads and
// the changes are refused.
TEST_F(TeamRoutesTest, AnUnusedTeamShowsEmptyAndRefusesChanges) {
  StoredConversation("s1");
  auto view = Send("GET", "/api/team/s1?workspace=" + ws_);
  ASSERT_EQ(view.status(), 200) << view.body();
  // Compares the exact bytes, so field order, the empty lists that must be present and the closing
  // newline are all part of what is checked.
  EXPECT_EQ(view.body(),
            R"({"version":1,"sessionId":"s1","revision":0,"stage":"discovery","roster":[],"tasks":[],"workers":[],)"
            R"("approvals":[],"stages":[],"qa":[],"activity":[],"blockers":[]})"
            "\n");

  // The same missing record is answered 403 on reads and 400 on approve, while the task and worker
  // routes use texts of their own. The reference route rejects its empty path before it looks at
  // ownership.
  const Refusal cases[] = {
      {"GET", "/api/team?" + Q(), "", 403, "this saved team requires explicit ownership confirmation"},
      {"GET", "/api/team/artifact?" + Q() + "&kind=design&id=app", "", 403,
       "this saved team requires explicit ownership confirmation"},
      {"POST", "/api/team/approve", Body(), 400, "this saved team requires explicit ownership confirmation"},
      {"POST", "/api/team/tasks/setup/claim", Body(), 400, "choose a workspace to change a team task"},
      {"POST", "/api/team/workers/setup/stop", Body(), 400, "choose a workspace"},
      {"POST", "/api/team/reference", Body("s1", R"(,"path":"")"), 400, "reference path is required"},
  };
  for (const auto& c : cases) ExpectRefused(c);
  // Neither viewing nor a refused change may claim the team as a side effect.
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/.halvex/team/ownership.json"));
}

TEST_F(TeamRoutesTest, ASavedTeamIsAdoptedAtTheSeenRevision) {
  StoredConversation("s1");
  team::testing::FlexiblePlan(*Team());
  // Adoption must quote this number, which ties the confirmation to the state the user saw.
  const int64_t rev = Team()->Load()->Revision;

  // Unlike the unused team, this one has saved work, so the view is withheld. The reply carries
  // the revision that the adopt request must send back.
  auto view = Send("GET", "/api/team/s1?workspace=" + ws_);
  EXPECT_EQ(view.status(), 409);
  EXPECT_EQ(view.body(), R"({"error":"This saved workflow needs ownership confirmation before it can be shown.",)"
                         R"("code":"team_owner_required","revision":)" +
                             std::to_string(rev) + "}\n");

  const std::string required = "explicit ownership confirmation and the current revision are required";
  const std::string ws = R"({"workspace":")" + ws_ + "\"";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The padded case is refused for its length: revision 0 itself passes the body check, as the
  // "nope" request below shows, but here the value starts after 4,096 spaces. With `rev - 1` the
  // body is well formed and the revision comparison refuses it.
  const Case cases[] = {
      {ws + R"(,"confirmed":true})", 400, required},
      {ws + R"(,"confirmed":true,"expectedRevision":null})", 400, required},
      {ws + R"(,"confirmed":false,"expectedRevision":)" + std::to_string(rev) + "}", 400, required},
      {std::string(4096, ' ') + ws + R"(,"confirmed":true,"expectedRevision":0})", 400, required},
      {ws + R"(,"confirmed":true,"expectedRevision":)" + std::to_string(rev - 1) + "}", 409,
       "the team changed; review it before confirming ownership"},
  };
  for (const auto& c : cases) ExpectRefused({"POST", "/api/team/s1/adopt", c.body, c.status, c.error.c_str()});
  // The conversation check comes after the body's.
  auto other = Send("POST", "/api/team/nope/adopt", ws + R"(,"confirmed":true,"expectedRevision":0})");
  // Revision 0 is not the current one either, so a 403 here shows that the conversation is checked
  // before the revision.
  EXPECT_EQ(other.status(), 403);
  EXPECT_EQ(Error(other), "this conversation is not available to the active account");

  auto adopted =
      Send("POST", "/api/team/s1/adopt", ws + R"(,"confirmed":true,"expectedRevision":)" + std::to_string(rev) + "}");
  ASSERT_EQ(adopted.status(), 200) << adopted.body();
  EXPECT_EQ(JSON(adopted)["stage"], "awaiting_spec_approval");
  EXPECT_EQ(Team()->Owner()->Account, Key());
  EXPECT_EQ(Send("GET", "/api/team/s1?workspace=" + ws_).status(), 200);
  EXPECT_EQ(Send("GET", "/api/team?" + Q()).status(), 200);

  // Another conversation of the same account, and another account.
  StoredConversation("s2");
  // The account matches but the record names "s1", so one team cannot be reached from a second
  // conversation.
  auto s2 = Send("GET", "/api/team/s2?workspace=" + ws_);
  EXPECT_EQ(s2.status(), 403);
  EXPECT_EQ(Error(s2), "this team is not available to the active account and conversation");
  // Send now signs as "user-1|acct-2", which matches the services, so the refusal comes from the
  // conversation's owner and not from the changed-account check.
  account_.account = "acct-2";
  auto foreign = Send("GET", "/api/team/s1?workspace=" + ws_);
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(Error(foreign), "this team session is not available to the active account");

  // A damaged record is named as such, not as someone else's team.
  account_.account = "acct-1";
  // A record cut off in the middle exists but cannot be parsed. That takes the unreadable branch
  // of OwnedTeamStore, not the one for a missing record.
  ASSERT_TRUE(platform::fs::WriteFile(ws_ + "/.halvex/team/ownership.json", "{\"account\":", 0600));
  auto damaged = Send("GET", "/api/team/s1?workspace=" + ws_);
  EXPECT_EQ(damaged.status(), 409);
  EXPECT_EQ(Error(damaged), "this team's saved ownership could not be read: invalid saved team ownership");
}

TEST_F(TeamRoutesTest, ConversationAndWorkspaceChecks) {
  StoredConversation("s1");
  // With ownership in place, the refusals below come from the conversation and route checks and
  // not from a missing record.
  Own();
  const std::string longId(181, 'x');
  // The long id is tried in the query, the path and the body, because each reaches the check by a
  // different route. Approve and mode answer a bad conversation with 400, the other routes with
  // 403.
  const Refusal cases[] = {
      {"GET", "/api/team?workspace=" + ws_ + "&sessionId=" + longId, "", 403,
       "this team conversation is not available to the active account"},
      {"GET", "/api/team/" + longId + "?workspace=" + ws_, "", 403,
       "this team session is not available to the active account"},
      {"POST", "/api/team/approve", Body("a\\\\b"), 400,
       "this team conversation is not available to the active account"},
      {"POST", "/api/team/mode", Body(""), 400, "a team conversation is required"},
      {"POST", "/api/team/tasks/setup/claim", Body(longId), 403,
       "this team session is not available to the active account"},
      {"POST", "/api/team/workers/w/stop", Body("nope"), 403,
       "this team session is not available to the active account"},
      // A literal route takes its word; a GET of a POST-only word is a conversation id.
      {"GET", "/api/team/artifact?" + Q() + "&kind=design&id=none", "", 404, "artifact not found"},
      {"GET", "/api/team/approve?workspace=" + ws_, "", 403,
       "this team session is not available to the active account"},
  };
  for (const auto& c : cases) ExpectRefused(c);
}

TEST_F(TeamRoutesTest, ChangeBodiesAreReadWithinTheirCap) {
  StoredConversation("s1");
  Own();
  auto team = Team();
  team::testing::MustSave(*team, "brief", "app", R"({"summary":"Shop"})");
  team::testing::MustSave(*team, "design", "app", kCheckedDesign.data());
  // The gate value stands for the designs as saved now; approve must echo it as "expected", so it
  // is read after both artifacts are in place.
  const std::string gate = team::testing::Gate(*team, "design");
  const std::string approve = Body("s1", R"(,"gate":"design","expected":")" + gate + "\"");

  // A value that does not end within 8,192 bytes.
  auto padded = Send("POST", "/api/team/approve", std::string(8192 - approve.size() + 1, ' ') + approve);
  EXPECT_EQ(padded.status(), 400) << padded.body();
  EXPECT_EQ(Send("POST", "/api/team/mode", "[1,").status(), 400);
  EXPECT_EQ(Send("POST", "/api/team/reference", "").status(), 400);
  EXPECT_EQ(Send("POST", "/api/team/approve", Body("s1", R"(,"gate":7)")).status(), 400);

  // A well-formed request with an outdated gate value is a conflict, not a bad request. The
  // refusals come before the approval that succeeds, so the design gate is still open for each of
  // them.
  auto wrong = Send("POST", "/api/team/approve", Body("s1", R"(,"gate":"design","expected":"old")"));
  EXPECT_EQ(wrong.status(), 409);
  EXPECT_FALSE(Error(wrong).empty());

  // Exactly at the cap, followed by bytes that are never read.
  auto fits = Send("POST", "/api/team/approve", std::string(8192 - approve.size(), ' ') + approve + "garbage");
  ASSERT_EQ(fits.status(), 200) << fits.body();
  // The approval records the very gate value that was approved.
  EXPECT_EQ(JSON(fits)["approvals"]["design"], gate);
  EXPECT_EQ(JSON(fits)["stage"], "specification");

  // Keys of other routes are ignored, whatever their type.
  auto mode = Send("POST", "/api/team/mode", Body("s1", R"(,"mode":"scoped","gate":7,"path":[])"));
  ASSERT_EQ(mode.status(), 200) << mode.body();
  EXPECT_EQ(JSON(mode)["execution_mode"], "scoped");

  auto missing = Send("POST", "/api/team/reference", Body("s1", R"(,"path":"/no/such/folder")"));
  EXPECT_EQ(missing.status(), 400);
  EXPECT_FALSE(Error(missing).empty());

  // A directory at the lock's path stands in for another operation holding the team. It comes last
  // because it is never removed and would turn away later changes.
  std::filesystem::create_directory(ws_ + "/.halvex/team/.lock");
  auto busy = Send("POST", "/api/team/mode", Body("s1", R"(,"mode":"flexible")"));
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(Error(busy), team::kLeaseBusy);
}

TEST_F(TeamRoutesTest, ArtifactsPreviewsAndThePublicStatus) {
  StoredConversation("s1");
  Own();
  auto team = Team();
  team::testing::FlexiblePlan(*team);
  // One run passed and one failed, each with its own output, to show which text the public status
  // lets through.
  Change(*team, [](team::State& s) {
    s.Runs["setup"] = team::testing::RunOf("passed", 1);
    s.Runs["setup"].Output = "Set up the shop";
    s.Runs["qa"] = team::testing::RunOf("failed", 1);
    s.Runs["qa"].Output = "Traceback: secret";
  });

  auto status = Send("GET", "/api/team?" + Q());
  ASSERT_EQ(status.status(), 200) << status.body();
  auto runs = JSON(status)["runs"];
  EXPECT_EQ(runs["setup"]["output"], "Set up the shop");
  // The expected text is worked out from a failed run without output, so the real output cannot
  // have shaped it. The search below covers the whole body in case the text leaks through another
  // field.
  EXPECT_EQ(runs["qa"]["output"], team::PublicRunOutput(team::testing::RunOf("failed", 1)));
  EXPECT_EQ(status.body().find("secret"), std::string::npos);

  auto artifact = Send("GET", "/api/team/artifact?" + Q() + "&kind=design&id=app");
  ASSERT_EQ(artifact.status(), 200);
  EXPECT_EQ(JSON(artifact)["prototype_html"], "<p>hi</p>");
  EXPECT_EQ(JSON(artifact)["summary"], "Look");

  auto preview = Send("GET", "/api/team/preview?" + Q() + "&kind=design&id=app");
  ASSERT_EQ(preview.status(), 200);
  EXPECT_EQ(preview.body(), "<p>hi</p>");
  EXPECT_EQ(preview.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(preview.sent_header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(preview.sent_header().Get("X-Content-Type-Options"), "nosniff");
  // Prototype scripts may run, but the sandbox does not grant the page its own origin, and
  // default-src 'none' leaves them nothing to connect to.
  EXPECT_EQ(preview.sent_header().Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; font-src "
            "data:; form-action 'none'; base-uri 'none'; sandbox allow-scripts");
  // A preview is for designs alone: a brief gets "design not found" whether or not one is saved.
  auto brief = Send("GET", "/api/team/preview?" + Q() + "&kind=brief&id=app");
  EXPECT_EQ(brief.status(), 404);
  EXPECT_EQ(Error(brief), "design not found");

  // A contract changed behind the workflow's back.
  auto state = *team->Load();
  for (const auto& a : state.Artifacts) {
    if (a.Kind == "design") {
      // "{}" is valid JSON, so the refusal comes from the content no longer matching what was
      // saved, not from a parse error.
      ASSERT_TRUE(platform::fs::WriteFile(ws_ + "/.halvex/team/" + a.Path, "{}"));
    }
  }
  auto changed = Send("GET", "/api/team/artifact?" + Q() + "&kind=design&id=app");
  EXPECT_EQ(changed.status(), 409);
  EXPECT_EQ(Error(changed), "this artifact could not be read");
  // The artifact route hides the reason behind a general text, while the preview route names the
  // artifact and what to do.
  auto changedPreview = Send("GET", "/api/team/preview?" + Q() + "&kind=design&id=app");
  EXPECT_EQ(changedPreview.status(), 409);
  EXPECT_EQ(Error(changedPreview), "artifact app changed outside the workflow; save a new revision");
  auto view = Send("GET", "/api/team/s1?workspace=" + ws_);
  EXPECT_EQ(view.status(), 200) << "the view reads task contracts only";
  team = Team();
  // Now the task contracts are damaged too, and these are what the view needs, so it turns from
  // 200 to 409.
  for (const auto& a : state.Artifacts) {
    if (a.Kind == "task") {
      ASSERT_TRUE(platform::fs::WriteFile(ws_ + "/.halvex/team/" + a.Path, "{}"));
    }
  }
  auto broken = Send("GET", "/api/team/s1?workspace=" + ws_);
  EXPECT_EQ(broken.status(), 409);
  EXPECT_EQ(Error(broken), "Brevon AI could not read this team's saved state");
}

// The release gate lists what approving it adds, changes and removes, each
// with its diff on request; after the approval the conversation records
// what was copied.
TEST_F(TeamRoutesTest, TheReleaseGateListsItsFilesAndTheConversationRecordsTheCopy) {
  // Both files must exist before the execution copy is made, so that one can later differ from the
  // workspace and the other be missing from the build.
  for (auto [rel, data] : {std::pair{"app.txt", "one\n"}, std::pair{"old.txt", "old\n"}}) {
    ASSERT_TRUE(platform::fs::WriteFile(ws_ + "/" + rel, data));
  }
  StoredConversation("s1");
  Own();
  auto team = Team();
  team::testing::ApprovedFlexiblePlan(*team);
  team::testing::MustSave(*team, "release", "app", R"({"summary":"s","setup":"","verification":"","limitations":""})");
  std::string wt;
  // The execution folder and the passed runs are saved under one lock, so no other change comes
  // between them. The folder's path leaves the callback through `wt`.
  ASSERT_TRUE(team->Locked([&](team::State& s) -> platform::Status {
    auto made = team->prepareExecution(platform::Context::Background(), s);
    if (!made) return platform::Fail(made.error());
    wt = *made;
    s.Runs["setup"] = team::testing::RunOf("passed", 1);
    s.Runs["qa"] = team::testing::RunOf("passed", 1);
    return team->Persist(s);
  }));
  // Makes one change of each kind: app.txt is edited, new.txt added and old.txt removed. The
  // workspace keeps its old content until the release is approved.
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/app.txt", "one\ntwo\n"));
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/new.txt", "new\n"));
  ASSERT_EQ(::unlink((wt + "/old.txt").c_str()), 0);
  // A fatal assertion inside the helper would leave only the helper; the macro ends this test as
  // well.
  ASSERT_NO_FATAL_FAILURE(team::testing::CommitVerified(*team, wt));

  auto view = Send("GET", "/api/team/s1?workspace=" + ws_);
  ASSERT_EQ(view.status(), 200) << view.body();
  json::Value gate;
  // Kept in a named value because the loop walks a part of it; looping over
  // JSON(view)["approvals"] would leave the range pointing into a destroyed temporary.
  const json::Value projection = JSON(view);
  for (const json::Value& a : projection["approvals"]) {
    if (a["gate"] == "release") gate = a;
  }
  // The files are expected in path order, with the kind of change beside each.
  EXPECT_EQ(gate["files"], json::Parse(R"([{"path":"app.txt","change":"changed"},{"path":"new.txt","change":"added"},)"
                                       R"({"path":"old.txt","change":"removed"}])")
                               .value());
  EXPECT_EQ(gate["canApprove"], true) << gate.dump();

  auto diff = Send("GET", "/api/team/release-diff?" + Q() + "&path=app.txt");
  ASSERT_EQ(diff.status(), 200) << diff.body();
  EXPECT_NE(JSON(diff)["diff"].get<std::string>().find("+two"), std::string::npos) << diff.body();
  // A path outside the release gives 404 even though the file exists in the workspace, so the
  // route cannot be used to read other files.
  auto untouched = Send("GET", "/api/team/release-diff?" + Q() + "&path=.halvex/team/state.json");
  EXPECT_EQ(untouched.status(), 404);
  EXPECT_EQ(Error(untouched), "the release does not change .halvex/team/state.json");

  // Sends back the "expected" value from the view, so the approval applies to the file list just
  // shown.
  auto approved = Send("POST", "/api/team/approve",
                       Body("s1", R"(,"gate":"release","expected":")" + gate["expected"].get<std::string>() + "\""));
  ASSERT_EQ(approved.status(), 200) << approved.body();
  EXPECT_EQ(*platform::fs::ReadFile(ws_ + "/new.txt"), "new\n");
  // Loaded anew from the store, because the note must be saved with the conversation even though
  // no turn is live.
  auto log = project_->Load("s1");
  ASSERT_TRUE(log) << log.error().message();
  const auto events = (*log)->Events();
  ASSERT_FALSE(events.empty());
  auto said = events.back().Message();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->Role, "assistant");
  ASSERT_FALSE(said->Content.empty());
  // The count and the order repeat the gate's list, so the conversation tells the user the same
  // thing the gate showed.
  EXPECT_EQ(said->Content[0].Text,
            "Release approved; 3 project files copied from the verified build:\n- changed app.txt\n- added "
            "new.txt\n- removed old.txt");
}

TEST_F(TeamRoutesTest, TaskControlsAnswerWithTheStoredBoard) {
  auto [t, team] = ApprovedTeamTurn([](team::State& s) {
    team::Run qa = team::testing::RunOf("running", 0);
    qa.AgentID = "agent-qa";
    s.Runs["qa"] = qa;
  });
  // Live, the QA worker runs; the task-control reply shows it as stored.
  StartWorker(t, "agent-qa", [] {});
  // Read after the fixture's own edits, which have already moved the revision; the claim must name
  // the latest one.
  const int64_t rev = team->Load()->Revision;

  EXPECT_EQ(Error(Send("POST", "/api/team/tasks/setup/claim", "{")), "task changes require JSON");
  auto stale = Send("POST", "/api/team/tasks/setup/claim",
                    Body("s1", R"(,"ownerId":"coordinator","revision":)" + std::to_string(rev - 1)));
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(Error(stale), "the team changed; refresh before changing this task");

  auto claimed = Send("POST", "/api/team/tasks/setup/claim",
                      Body("s1", R"(,"ownerId":"coordinator","revision":)" + std::to_string(rev)));
  ASSERT_EQ(claimed.status(), 200) << claimed.body();
  auto p = JSON(claimed);
  // A successful claim moves the revision by exactly one, so a client can chain its next change
  // from this reply.
  EXPECT_EQ(p["revision"], rev + 1);
  EXPECT_EQ(p["tasks"][1]["id"], "setup");
  EXPECT_EQ(p["tasks"][1]["ownerId"], "coordinator");
  EXPECT_EQ(p["tasks"][1]["canRelease"], true);
  // The saved run says "running", but without live activity to back it the projection shows it as
  // stopped and offers no stop control.
  EXPECT_EQ(p["workers"][0]["status"], "stopped") << "stored run, no live overlay";
  EXPECT_EQ(p["workers"][0]["canStop"], false);
  // The escaped bytes are the UTF-8 form of a middle dot.
  EXPECT_EQ(p["activity"].back()["summary"], "claim \xC2\xB7 coordinator");

  // The view route adds the turn's live activity, so the same worker now shows as running and can
  // be stopped.
  auto live = JSON(Send("GET", "/api/team/s1?workspace=" + ws_));
  EXPECT_EQ(live["workers"][0]["status"], "running");
  EXPECT_EQ(live["workers"][0]["canStop"], true);
}

TEST_F(TeamRoutesTest, StoppingAWorkerByTaskOrAgentId) {
  // The two runs cover both outcomes: "setup" is running and gets a live agent, while "qa" has an
  // agent id but is stale and has none.
  auto [t, team] = ApprovedTeamTurn([](team::State& s) {
    team::Run setup = team::testing::RunOf("running", 0);
    setup.AgentID = "agent-setup";
    s.Runs["setup"] = setup;
    team::Run qa = team::testing::RunOf("stale", 1);
    qa.AgentID = "agent-qa";
    s.Runs["qa"] = qa;
  });
  auto [wctx, wcancel] = platform::WithCancel(platform::Context::Background());
  StartWorker(t, "agent-setup", wcancel);
  // This row is present before the stop, so the count further down can tell whether stopping adds
  // another.
  t.turn->Activity("team/worker", "", "", json::Value{{"summary", "setup started"}});

  struct Case {
    std::string target;
    int status;
    const char* error;
  };
  // An unknown name is 404, while a known worker that is not running is 409. "qa" and "agent-qa"
  // get the same answer because a worker can be named by task or by agent.
  const Case refusals[] = {
      {"/api/team/workers/nobody/stop", 404, "no such live team worker"},
      {"/api/team/workers/qa/stop", 409, "this worker is no longer running; refresh the team"},
      {"/api/team/workers/agent-qa/stop", 409, "this worker is no longer running; refresh the team"},
  };
  for (const auto& c : refusals) ExpectRefused({"POST", c.target, Body(), c.status, c.error});
  EXPECT_EQ(Error(Send("POST", "/api/team/workers/setup/stop", "[")), "worker controls require JSON");
  // None of the refused requests may have cancelled the running worker.
  EXPECT_FALSE(wctx.Done());

  auto stopped = Send("POST", "/api/team/workers/setup/stop", Body());
  ASSERT_EQ(stopped.status(), 200) << stopped.body();
  // The registered cancel function has already run by the time the reply is returned.
  EXPECT_TRUE(wctx.Done());
  auto p = JSON(stopped);
  const json::Value* worker = nullptr;
  for (const auto& w : p["workers"]) {
    if (w["taskId"] == "setup") worker = &w;
  }
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ((*worker)["status"], "stopped");
  EXPECT_EQ((*worker)["canStop"], false);
  EXPECT_EQ((*worker)["summary"], "Stopped by you.");
  int teamRows = 0;
  for (const auto& a : p["activity"]) teamRows += a["type"] == "team/worker" ? 1 : 0;
  // The one row is the "setup started" entry from above; the stop changes the worker's own row and
  // adds no team entry.
  EXPECT_EQ(teamRows, 1);

  // Stopping it again is answered with the view; nothing more is recorded.
  auto again = Send("POST", "/api/team/workers/agent-setup/stop", Body());
  EXPECT_EQ(again.status(), 200) << again.body();

  // A worker row without an agent id names nobody to stop.
  Change(*team, [](team::State& s) { s.Runs["qa"].AgentID.clear(); });
  // With the agent id cleared, "qa" changes from 409 to 404, since no agent is left for the name
  // to lead to.
  EXPECT_EQ(Send("POST", "/api/team/workers/qa/stop", Body()).status(), 404);
}

TEST_F(TeamRoutesTest, BindTeamScopeAtATeamTurn) {
  // No conversation exists yet, so authorization fails before the team is looked up, and nothing
  // is bound.
  EXPECT_EQ(team::testing::ErrorOf(team_->BindTeamScope(ws_, "s1")), "the team conversation could not be authorized");
  StoredConversation("s1");
  EXPECT_EQ(team::testing::ErrorOf(team_->BindTeamScope(ws_ + "/missing", "s1")),
            "the team conversation could not be authorized");
  ASSERT_TRUE(team_->BindTeamScope(ws_, "s1"));
  EXPECT_EQ(Team()->Owner()->Account, Key());
  // Binding again for the same account and conversation succeeds, which is needed because it
  // happens at the start of each team turn.
  EXPECT_TRUE(team_->BindTeamScope(ws_, "s1"));
  StoredConversation("s2");
  EXPECT_EQ(team::testing::ErrorOf(team_->BindTeamScope(ws_, "s2")),
            "this team belongs to another account or conversation");
}

TEST_F(TeamRoutesTest, ASavedUnownedTeamRefusesATeamTurn) {
  StoredConversation("s1");
  // Saves a plan without an owner. A first binding is accepted for a new team but not for one that
  // already holds work, which has to be adopted.
  team::testing::FlexiblePlan(*Team());
  EXPECT_EQ(team::testing::ErrorOf(team_->BindTeamScope(ws_, "s1")),
            "this existing team has no verified owner; an explicit migration is required before using it in Reridav");
}

}  // namespace
}  // namespace brevon::team_routes
