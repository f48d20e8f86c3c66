/*
 * Sends requests through the schedule routes and compares the status, the error text, the
 * service's lists and the saved file. Most tests share a fixture whose Call sends one request and
 * whose Create posts a task and returns the saved record; its clock can be moved, so start times
 * can be checked exactly. The last test builds its own service with a signed-in session and a fake
 * cloud workspace, because tool selections are checked against that workspace's reply. Revisions
 * tie the steps together: an edit, switch or delete must name the current one, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "desktop/accounts/account.h"
#include "desktop/accounts/session.h"
#include "desktop/accounts/test_util.h"
#include "desktop/cloud/cloud.h"
#include "desktop/schedules/test_util.h"
#include "testkit/fake_account.h"
#include "testkit/fake_workspace.h"

namespace brevon::schedules {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace http = platform::http;

class LocalTaskRoutesTest : public testing::LocalTaskServiceTest {};

// Follows a request through the checks in their order: origin, then method, then account, with the
// handler last.
TEST_F(LocalTaskRoutesTest, RequestChecksComeFirst) {
  SignIn("acct-1");
  auto foreign = Call("GET", "/api/local-tasks", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(Error(foreign), "local schedules must be managed from Brevon AI Reridav");
  // The body is a valid task, so the 409 can come from nothing but the account header.
  auto stale = Call("POST", "/api/local-tasks", json::Encode(TaskBody()), {{"X-Halvex-Account", "user-1|other"}});
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(Error(stale), "the active account changed; reload schedules");
  // Naming no account is a mismatch too while someone is signed in.
  auto missing = Call("GET", "/api/local-tasks", "", {}, false);
  EXPECT_EQ(missing.status(), 409);
  // A method no schedule route takes is refused before the account is
  // asked; one they take on another path, only after.
  EXPECT_EQ(Call("PUT", "/api/local-tasks", "{}", {{"X-Halvex-Account", "user-1|other"}}).status(), 405);
  // This row goes through Guarded before NotAllowed, so the wrong account is noticed first; PUT
  // above is answered by the table's catch-all row.
  EXPECT_EQ(Call("PATCH", "/api/local-tasks", "{}", {{"X-Halvex-Account", "user-1|other"}}).status(), 409);

  struct Case {
    const char* method;
    const char* target;
  };
  // With the right account both kinds of row end in the same 405. No task "t1" has to exist, as
  // none of these rows looks one up.
  for (const Case& c :
       {Case{"PUT", "/api/local-tasks"}, Case{"POST", "/api/local-tasks/t1"}, Case{"POST", "/api/local-tasks/t1/run"},
        Case{"PATCH", "/api/local-tasks"}, Case{"DELETE", "/api/local-tasks"}, Case{"HEAD", "/api/local-tasks"},
        Case{"HEAD", "/api/local-tasks/t1"}}) {
    auto w = Call(c.method, c.target, "{}");
    EXPECT_EQ(w.status(), 405) << c.method << " " << c.target;
    EXPECT_EQ(Error(w), "method not allowed") << c.method << " " << c.target;
  }
  // The refused POST above carried a valid task, which must not have been stored.
  EXPECT_TRUE(Stored().tasks.empty());

  // A null service stands for a store that could not be opened. The routes still register and
  // answer 503 instead of being absent.
  http::ServeMux bare;
  ASSERT_TRUE(RegisterScheduleRoutes(bare, nullptr, [this] { return Key(); }));
  http::RecordingWriter w;
  http::Request r;
  r.raw_path = "/api/local-tasks";
  r.host = "app";
  r.header.Set(std::string(routes::kAccountHeader), Key());
  bare.Serve(w, r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(Error(w), "local scheduling is unavailable");

  // Why, when start-up knows it.
  http::ServeMux told;
  // A reason handed over at registration replaces the general text word for word.
  const std::string why = "Local tasks are unavailable: /x/schedules.json could not be read (it is not valid JSON).";
  ASSERT_TRUE(RegisterScheduleRoutes(
      told, nullptr, [this] { return Key(); }, why));
  http::RecordingWriter w2;
  told.Serve(w2, r);
  EXPECT_EQ(w2.status(), 503);
  EXPECT_EQ(Error(w2), why);
}

// The steps depend on each other through the revision: creation gives 1, the edit 2, the four
// switches 3 to 6, and the delete must name 6. A step added in between shifts the numbers after
// it.
TEST_F(LocalTaskRoutesTest, CreateListEditSwitchAndDeleteRoundTrip) {
  SignIn("acct-1");
  json::Value created = Create(TaskBody());
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created["revision"], 1);
  EXPECT_EQ(created["account_id"], "user-1|acct-1");
  EXPECT_EQ(created["workspace"], tmp_.path());
  // The answer and the saved record must agree in every field, so a client can keep the answer
  // without listing again.
  EXPECT_EQ(StoredFile()["tasks"][0], created);

  auto list = Call("GET", "/api/local-tasks");
  ASSERT_EQ(list.status(), 200);
  EXPECT_EQ(Body(list), (json::Value{{"data", {created}}, {"runs", json::Value::array()}}));

  // An edit replaces the whole task and names the revision it saw.
  json::Value edit = TaskBody("Nightly tests");
  // Must equal the stored revision, which is 1 after creation; the service then stores 2.
  edit["revision"] = 1;
  edit["frequency"] = "weekly";
  auto edited = Call("PATCH", "/api/local-tasks/" + id, json::Encode(edit));
  ASSERT_EQ(edited.status(), 200) << edited.body();
  EXPECT_EQ(Body(edited)["data"]["name"], "Nightly tests");
  EXPECT_EQ(Body(edited)["data"]["frequency"], "weekly");
  EXPECT_EQ(Body(edited)["data"]["revision"], 2);
  EXPECT_EQ(Body(edited)["data"]["id"], id);
  // The same body again still names revision 1, though the task is now at 2. This is what stops
  // one window from overwriting another's edit.
  auto stale = Call("PATCH", "/api/local-tasks/" + id, json::Encode(edit));
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(Error(stale), "this task changed; reload it");

  // Switching off and on: a start time that has passed moves to an hour
  // from now, one still ahead is kept.
  const std::string ahead = Body(edited)["data"]["next_run_at"];
  // Without a name, Edit takes the switch path: `enabled` is copied and the revision raised, while
  // the "hourly" sent along is ignored.
  auto off = Call("PATCH", "/api/local-tasks/" + id, R"({"enabled":false,"revision":2,"frequency":"hourly"})");
  ASSERT_EQ(off.status(), 200) << off.body();
  EXPECT_EQ(Body(off)["data"]["enabled"], false);
  EXPECT_EQ(Body(off)["data"]["frequency"], "weekly") << "a switch reads no other key";
  auto on = Call("PATCH", "/api/local-tasks/" + id, R"({"enabled":true,"revision":3})");
  EXPECT_EQ(Body(on)["data"]["next_run_at"], ahead);
  // Three hours on, the task's start time has passed. Switching off leaves it alone; the switch on
  // that follows moves it to an hour after the new time.
  SetNow(Now() + 3h);
  Call("PATCH", "/api/local-tasks/" + id, R"({"enabled":false,"revision":4})");
  auto later = Call("PATCH", "/api/local-tasks/" + id, R"({"enabled":true,"revision":5})");
  EXPECT_EQ(Body(later)["data"]["next_run_at"], platform::timefmt::FormatRFC3339Nano(Now() + 1h));
  EXPECT_EQ(Body(later)["data"]["revision"], 6);

  // Without a body the revision stays 0, which matches no stored task since they begin at 1. A
  // delete therefore has to say which state it saw.
  auto no_body = Call("DELETE", "/api/local-tasks/" + id);
  EXPECT_EQ(no_body.status(), 409);
  EXPECT_EQ(Error(no_body), "this task changed; reload it");
  auto gone = Call("DELETE", "/api/local-tasks/" + id, R"({"revision":6})");
  EXPECT_EQ(gone.status(), 204);
  EXPECT_EQ(gone.body(), "");
  EXPECT_EQ(Body(Call("GET", "/api/local-tasks"))["data"], json::Value::array());
  // Compared byte for byte: both lists stay in the file when empty.
  EXPECT_EQ(*platform::fs::ReadFile(File()), R"({"tasks":[],"runs":[]})");
  auto unknown = Call("PATCH", "/api/local-tasks/" + id, R"({"enabled":true,"revision":6})");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(Error(unknown), "local task not found");
}

// The start time comes back as it was posted: its offset, and a year far
// ahead, are the client's.
TEST_F(LocalTaskRoutesTest, KeepsTheStartTimeAsPosted) {
  // The dates are picked to break a conversion: a count of 64-bit nanoseconds from 1970 ends in
  // 2262, before two of them, and the other two carry an offset that a change to UTC would lose.
  for (const char* posted : {"2300-01-01T09:00:00+01:00", "2035-05-05T09:30:00-04:00", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(posted);
    json::Value body = TaskBody();
    body["next_run_at"] = posted;
    json::Value created = Create(body);
    EXPECT_EQ(created["next_run_at"], posted);
    // Earlier rounds leave their tasks in the store, so the newest is the last.
    EXPECT_EQ(StoredFile()["tasks"].back()["next_run_at"], posted);
  }
}

// Each case spoils one thing in a valid task. A body that cannot be read as a task gets 400 from
// PostedTask; one that can, but breaks a rule, gets 422 from CheckTask.
TEST_F(LocalTaskRoutesTest, RefusesTasksOutsideTheLimits) {
  const std::string file_before = *platform::fs::ReadFile(File());
  // Used at the end of the test, where a task names its folder through a link.
  std::filesystem::create_symlink(tmp_.path(), tmp_ / "link");
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    int status;
    std::string error;
  };
  const std::string invalid = "choose a local folder, model, valid frequency and future start time";
  const std::string unfit = "choose a folder inside your home folder or a project folder";
  const Case cases[] = {
      {"name of 121 bytes", [](json::Value& b) { b["name"] = std::string(121, 'n'); }, 422, invalid},
      {"empty name", [](json::Value& b) { b["name"] = ""; }, 422, invalid},
      {"prompt of 16,001 bytes", [](json::Value& b) { b["prompt"] = std::string(16001, 'p'); }, 422, invalid},
      {"model of 81 bytes", [](json::Value& b) { b["model"] = std::string(81, 'm'); }, 422, invalid},
      {"relative folder", [](json::Value& b) { b["workspace"] = "projects/x"; }, 422, invalid},
      {"missing folder", [this](json::Value& b) { b["workspace"] = tmp_ / "nowhere"; }, 422, invalid},
      {"a file for a folder", [this](json::Value& b) { b["workspace"] = File(); }, 422, invalid},
      {"a NUL byte in the folder",
       [this](json::Value& b) { b["workspace"] = tmp_.path() + std::string(1, '\0') + "x"; }, 422, invalid},
      {"a line break in the folder", [this](json::Value& b) { b["workspace"] = tmp_.path() + "\n"; }, 422, invalid},
      {"the root folder", [](json::Value& b) { b["workspace"] = "/"; }, 422, unfit},
      {"the home folder", [this](json::Value& b) { b["workspace"] = platform::path::Dir(tmp_.path()); }, 422, unfit},
      {"a system folder", [](json::Value& b) { b["workspace"] = "/etc"; }, 422, unfit},
      {"a process folder", [](json::Value& b) { b["workspace"] = "/proc/self"; }, 422, unfit},
      {"writes in the root folder",
       [](json::Value& b) {
         // The folder is judged before file writes are considered, so asking for them does not
         // change the answer.
         b["workspace"] = "/";
         b["allow_file_writes"] = true;
       },
       422, unfit},
      {"zone that does not load", [](json::Value& b) { b["timezone"] = "Mars/Olympus"; }, 422, invalid},
      {"unknown frequency", [](json::Value& b) { b["frequency"] = "monthly"; }, 422, invalid},
      {"start time of now", [this](json::Value& b) { b["next_run_at"] = platform::timefmt::FormatRFC3339Nano(Now()); },
       422, invalid},
      {"no start time", [](json::Value& b) { b.erase("next_run_at"); }, 422, invalid},
      {"a start centuries ago", [](json::Value& b) { b["next_run_at"] = "1600-01-01T09:00:00+01:00"; }, 422, invalid},
      {"model not offered", [](json::Value& b) { b["model"] = "mini"; }, 422,
       "choose a model available to this account"},
      {"bad selection",
       [](json::Value& b) {
         // Fails in LocalMCPSelection, before a cloud workspace would be asked, so the text is
         // about the selection and not about the connection.
         b["mcp_tools"] = {{"short", {"x"}}};
       },
       422, "select at least one available tool for each MCP server"},
      {"a time that is not RFC 3339", [](json::Value& b) { b["next_run_at"] = "tomorrow"; }, 400,
       "invalid local schedule"},
      {"wrong type", [](json::Value& b) { b["enabled"] = "yes"; }, 400, "invalid local schedule"},
      {"body over 32,000 bytes", [](json::Value& b) { b["padding"] = std::string(32000, ' '); }, 400,
       "invalid local schedule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh body for each case keeps one case's change out of the next.
    json::Value body = TaskBody();
    c.change(body);
    auto w = Call("POST", "/api/local-tasks", json::Encode(body));
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(Error(w), c.error);
  }
  auto not_json = Call("POST", "/api/local-tasks", "{\"name\":");
  EXPECT_EQ(not_json.status(), 400);
  EXPECT_TRUE(Stored().tasks.empty());
  // Refusals must not even rewrite the file, so its bytes are compared as well as the lists.
  EXPECT_EQ(*platform::fs::ReadFile(File()), file_before);

  // A body of exactly 32,000 bytes is read whole.
  json::Value body = TaskBody();
  // The empty key is measured first, so `base` already counts its name and quotes. Each space then
  // adds one byte, which brings the body to the limit exactly; one more would be refused.
  body["padding"] = "";
  const size_t base = json::Encode(body).size();
  body["padding"] = std::string(32000 - base, ' ');
  ASSERT_EQ(json::Encode(body).size(), 32000u);
  EXPECT_EQ(Call("POST", "/api/local-tasks", json::Encode(body)).status(), 200);

  // A task that may write keeps the folder as it resolves today.
  json::Value writes = TaskBody();
  // The link is replaced by its target when writes are allowed, so pointing the link elsewhere
  // later does not move the task's writes.
  writes["workspace"] = tmp_ / "link";
  writes["allow_file_writes"] = true;
  writes["cloud_project_id"] = "p1";
  json::Value stored = Create(writes);
  EXPECT_EQ(stored["workspace"], tmp_.path());
  EXPECT_EQ(stored["cloud_project_id"], "") << "no connection is selected";
  // Without writes the folder stays as posted, link and all, though the check still judged where
  // it leads.
  writes["allow_file_writes"] = false;
  EXPECT_EQ(Create(writes)["workspace"], tmp_ / "link");
}

// Ownership goes by the account key stored in each task, and a signed-out user's key is the empty
// string. The limit counts tasks of every account.
TEST_F(LocalTaskRoutesTest, TasksBelongToTheirAccountButTheLimitIsTheDevices) {
  // Signed out, with no account header at all.
  json::Value mine = Create(TaskBody("signed out"));
  EXPECT_EQ(mine["account_id"], "");
  SignIn("acct-1");
  EXPECT_EQ(Body(Call("GET", "/api/local-tasks"))["data"], json::Value::array());
  // The revision is the right one, so ownership alone refuses this. The answer is the same as for
  // a task that does not exist.
  auto foreign =
      Call("PATCH", "/api/local-tasks/" + mine["id"].get<std::string>(), R"({"enabled":false,"revision":1})");
  EXPECT_EQ(foreign.status(), 404);
  EXPECT_EQ(Error(foreign), "local task not found");
  auto foreign_delete = Call("DELETE", "/api/local-tasks/" + mine["id"].get<std::string>(), R"({"revision":1})");
  EXPECT_EQ(foreign_delete.status(), 404);

  {
    // Adds tasks directly, past the route's checks. The block ends the transaction before the next
    // request begins its own.
    auto tx = service_->store().Begin();
    // Runs from 1 to 99; with the signed-out task that makes 100, the limit.
    for (int i = 1; i < 100; ++i) tx.Add(testing::TaskOf("other-" + std::to_string(i), "x|y"));
    ASSERT_TRUE(tx.Commit());
  }
  // The signed-in account owns none of the 100 tasks and is refused all the same.
  auto full = Call("POST", "/api/local-tasks", json::Encode(TaskBody()));
  EXPECT_EQ(full.status(), 422);
  EXPECT_EQ(Error(full), "this device has 100 local tasks");
  EXPECT_EQ(Stored().tasks.size(), 100u);
}

// A change reaches the transaction before Commit writes the file, so a failed write must undo it
// in memory too. Otherwise the lists would show a task that is gone after a restart.
TEST_F(LocalTaskRoutesTest, FailedSaveLeavesFileAndListsUnchanged) {
  SignIn("acct-1");
  json::Value kept = Create(TaskBody("kept"));
  const std::string id = kept["id"];
  const std::string file_before = *platform::fs::ReadFile(File());
  const auto lists_before = Stored();
  {
    // Leaves room for ten bytes more than the file holds, so the larger tasks below cannot be
    // written.
    testing::FileSizeLimit limit(file_before.size() + 10);
    // The 120-byte name and the 4,000-byte prompt are within the task limits, so the failure comes
    // from saving and not from CheckTask.
    json::Value big = TaskBody(std::string(120, 'b'));
    big["prompt"] = std::string(4000, 'p');
    auto created = Call("POST", "/api/local-tasks", json::Encode(big));
    EXPECT_EQ(created.status(), 500);
    EXPECT_EQ(Error(created), "could not save local schedules");
    // Must match the stored task, or the edit would end in a 409 before trying to save.
    big["revision"] = 1;
    auto edited = Call("PATCH", "/api/local-tasks/" + id, json::Encode(big));
    EXPECT_EQ(edited.status(), 500);
  }
  EXPECT_EQ(*platform::fs::ReadFile(File()), file_before);
  const auto lists_after = Stored();
  ASSERT_EQ(lists_after.tasks.size(), 1u);
  EXPECT_EQ(json::Encode(ToJson(lists_after.tasks[0])), json::Encode(ToJson(lists_before.tasks[0])));
  EXPECT_EQ(Body(Call("GET", "/api/local-tasks"))["data"], json::Value::array({kept}));
}

// Changing a task asks whether a run record says it is running; cancelling also needs a live run
// to stop. The record added here has no such run behind it, so the two answers differ.
TEST_F(LocalTaskRoutesTest, RunningTasksCannotChangeAndOnlyRunningOnesCancel) {
  SignIn("acct-1");
  const std::string id = Create(TaskBody())["id"];
  auto nothing = Call("POST", "/api/local-tasks/" + id + "/cancel");
  EXPECT_EQ(nothing.status(), 404);
  EXPECT_EQ(Error(nothing), "no active local task");
  AddRuns({testing::RunOf("r1", id, "running")});
  // Names the current revision, so the 409 is about the run; a stale revision gives the same
  // status with another text.
  auto edit = Call("PATCH", "/api/local-tasks/" + id, R"({"enabled":false,"revision":1})");
  EXPECT_EQ(edit.status(), 409);
  EXPECT_EQ(Error(edit), "stop the running task before changing it");
  EXPECT_EQ(Call("DELETE", "/api/local-tasks/" + id, R"({"revision":1})").status(), 409);
  // A run record alone, with nothing to cancel, is not an active task.
  EXPECT_EQ(Call("POST", "/api/local-tasks/" + id + "/cancel").status(), 404);
}

// A task's connected-service tools are checked with the signed-in account's
// cloud workspace, as the scheduler will run them.
TEST(LocalTaskTools, OnlyToolsTheWorkspaceOffersForScheduledUse) {
  // The session and the cloud service are the real ones, talking to a fake account server, so the
  // tool request is checked as it is sent.
  testkit::FakeAccountService svc;
  auto ws = std::make_shared<testkit::FakeCloudWorkspace>();
  svc.Mount(ws);
  ws->AddProject("p1");
  testkit::TempDir dir{"brevon-local-task-tools"};
  auto session = accounts::NewSession(std::make_shared<accounts::FileStore>(dir / "session.json"), svc.base_url());
  ASSERT_TRUE(session->Save(accounts::testing::IssuedTokens(svc, "7", "acct_a")).has_value());
  // CheckTask asks the runner for its models, so "pro" has to be among them. The scripted turn
  // just returns an empty result.
  auto runner = std::make_shared<turns::testing::ScriptedRunner>(
      [](const platform::Context&, const turns::TurnRequest&, turns::Events&) {
        return platform::Result<turns::TurnResult>(turns::TurnResult{});
      },
      testing::ModelsNamed({"pro"}));
  Needs needs;
  needs.runner = runner;
  needs.cloud = std::make_shared<cloud::Service>(accounts::AccountOf(session));
  // Has to give the same key as the account header in `post`, or each request would end in a 409.
  needs.current_account = [session] {
    auto profile = session->Profile();
    return session->SignedIn() && profile ? accounts::AccountKeyOf(*profile) : std::string();
  };
  // Makes the temporary folder a plain folder below the home, which UnfitTaskFolder accepts
  // without a project list.
  needs.home = platform::path::Dir(dir.path());
  auto service = Service::Open(dir / "schedules", needs);
  ASSERT_TRUE(service) << service.error().message();
  http::ServeMux mux;
  ASSERT_TRUE(RegisterScheduleRoutes(mux, service->get(), needs.current_account));
  auto handler = mux.AsHandler();

  const std::string conn(26, 'c');
  // The workspace lists the tool under this name, which contains the connection's id, while the
  // task selects it as "lookup". CheckTask compares the names after LocalMCPSelection has turned
  // the selection into the longer form.
  const std::string lookup = "mcp_" + conn + "_29a1af58c1382740";
  ws->SetTools(nlohmann::json::array({{{"name", lookup}, {"description", "d"}}}));
  auto post = [&](const json::Value& tools) {
    json::Value body{{"name", "Sync"},
                     {"prompt", "Sync the tracker"},
                     {"workspace", dir.path()},
                     {"model", "pro"},
                     {"frequency", "hourly"},
                     {"timezone", "UTC"},
                     {"enabled", true},
                     {"mcp_tools", tools},
                     {"cloud_project_id", "p1"},
                     {"next_run_at", platform::timefmt::FormatRFC3339Nano(std::chrono::system_clock::now() + 1h)}};
    http::RecordingWriter w;
    http::Request r;
    r.method = "POST";
    r.raw_path = "/api/local-tasks";
    r.host = "app";
    r.body = json::Encode(body);
    r.header.Set(std::string(routes::kAccountHeader), "7|acct_a");
    handler(w, r);
    return w;
  };
  auto error = [](const http::RecordingWriter& w) { return json::Parse(w.body())->value("error", ""); };

  auto ok = post(json::Value{{conn, {"lookup"}}});
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ((*json::Parse(ok.body()))["data"]["cloud_project_id"], "p1");
  // The models come from the runner, not from this server, so the tool request is the last one it
  // saw.
  auto asked = svc.Requests("");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().path, "/app/v1/workspace/tools");
  // Asks for scheduled use in particular: a tool offered in a chat need not be allowed in an
  // unattended run.
  EXPECT_NE(asked.back().query.find("scheduled=1"), std::string::npos) << asked.back().query;
  EXPECT_NE(asked.back().query.find(lookup), std::string::npos) << asked.back().query;

  // One of the two tools is offered. The task is refused as a whole rather than saved with the
  // tool that remains.
  auto missing = post(json::Value{{conn, {"lookup", "search"}}});
  EXPECT_EQ(missing.status(), 422);
  EXPECT_EQ(error(missing), "choose only available MCP tools enabled for scheduled use");

  // With `data` a string, ToolNamesOf gives no list at all, so the user is told to review the
  // connections and not that a tool is missing.
  svc.Push("/app/v1/workspace/tools", testkit::Reply::Json(nlohmann::json{{"data", "not a list"}}));
  auto odd = post(json::Value{{conn, {"lookup"}}});
  EXPECT_EQ(odd.status(), 422);
  EXPECT_EQ(error(odd), "review the selected MCP connections and scheduled access before saving");
}

}  // namespace
}  // namespace brevon::schedules
