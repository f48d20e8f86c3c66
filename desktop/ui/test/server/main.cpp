// The browser tests' server: the program's real root handler (the local API
// with the real turn runner, behind the first-run setup layer, and the
// embedded interface) on a loopback port, with a fake model gateway behind
// it, and the fake account service (with a fake cloud workspace mounted on
// it) behind the real account session. Test code only.
//
//   ui_test_server [--polling] [--gateway-refused] [--unconfigured] [--root FOLDER]
//
// It prints one JSON line {"url", "workspace", "control", "root"} once it
// listens and runs until its standard input closes (and then removes its
// folder). --root starts it on the folder of an earlier one that was killed:
// the same store, workspace and projects, as a restarted program finds them. The control server (a second
// loopback port) scripts the gateway: POST /gateway/chat with a list of
// steps (or a whole reply {"status", "contentType", "body"}) queues one chat
// reply; POST /gateway/fallback sets the reply of every chat request nothing
// is queued for, DELETE /gateway/fallback takes it away; GET
// /gateway/requests lists the chat requests the gateway received. A tool
// call to "task" starts a child agent, whose own requests take the next
// queued replies before the turn's next step does. POST
// /store/freeze {"frozen": bool} makes the workspace's conversations
// unwritable (or writable again), 501 where the file system cannot.
// The account service: POST /account/{approve,deny,expire,slowdown} with
// {"deviceCode"} (approve also takes the profile's "id", "accountId" and
// "name") settles a device code's next polls; POST /account/interval
// {"seconds"} sets the interval of the next device codes; POST
// /account/usage and /account/daily set the usage replies as given; POST
// /account/hold {"endpoint"} holds the next request to that endpoint until
// POST /account/release. POST /api/setup saves to a file of the test folder.
// The cloud workspace has the project "p1". POST /account/signin
// {"id", "accountId"} signs that profile in at once; POST /account/push
// {"endpoint", "status", "body"} answers the next request whose path ends
// with the endpoint with that reply instead; GET /cloud/uploads lists the
// skill files the workspace received; POST /cloud/skill {"name",
// "description", "body"} puts an account skill of that name in the cloud (a
// new revision when it is there). POST /team/seed writes a saved
// team plan into the workspace, one that no account owns yet; POST
// /team/approved {"folder"} makes that folder a git project whose bound team
// has an approved plan with the task "hello" and a QA task after it. POST
// /team/kill-in-apply {"step"} makes the program kill itself at that step of
// the next release copy (the steps of team::Store::Options::apply_step).
// Links the interface asks to open are only recorded: GET /opened lists them.
// POST /schedules/dispatch {"hours"} runs one tick of the local scheduler as
// if that many hours had passed (the scheduler never ticks by itself here);
// GET /schedules/idle answers whether no scheduled run is going.
// --polling switches the polled turn transport on; --gateway-refused points
// the program at a port nothing listens on; --unconfigured reports the
// setup of a first start (no model, no key, nobody signed in). The setup
// status names the QUARNEL_ variables set in this program's environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "engine/model/llm/http_provider.h"
#include "engine/conversation/log.h"
#include "engine/history/store.h"
#include "engine/tools/nontemp_test_dir.h"
#include "platform/json/json.h"
#include "platform/process.h"
#include "desktop/api/open.h"
#include "desktop/routes/reply.h"
#include "desktop/api/server.h"
#include "desktop/accounts/account.h"
#include "desktop/api/live_services.h"
#include "desktop/cloud/cloud.h"
#include "desktop/schedules/service.h"
#include "desktop/conversations/service.h"
#include "desktop/api/setup.h"
#include "desktop/runner/runner.h"
#include "desktop/skills/service.h"
#include "desktop/accounts/session.h"
#include "desktop/accounts/store.h"
#include "desktop/ui_server/handler.h"
#include "desktop/launcher/config.h"
#include "desktop/launcher/root.h"
#include "testkit/fake_account.h"
#include "testkit/fake_gateway.h"
#include "testkit/fake_workspace.h"
#include "testkit/frozen_files.h"
#include "testkit/loopback_server.h"
#include "team/view.h"
#include "team/store.h"

namespace fs = std::filesystem;
namespace http = brevon::platform::http;
namespace json = brevon::platform::json;
namespace conversation = brevon::conversation;
using brevon::testkit::EventStream;
using brevon::testkit::FakeAccountService;
using brevon::testkit::FakeGateway;
using brevon::testkit::Reply;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "ui_test_server: " << what << std::endl;
  std::exit(2);
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An earlier conversation of the workspace: alternating user and assistant
// messages, so the sidebar lists it and its transcript has both kinds.
void SeedConversation(const brevon::history::Store& st, const std::string& workspace, const std::string& id,
                      const std::vector<std::string>& texts) {
  auto project = st.Project(workspace);
  if (!project) Die(project.error().message());
  auto log = conversation::New();
  std::vector<conversation::Event> events;
  bool user = true;
  for (const auto& text : texts) {
    conversation::Message m;
    m.Role = user ? "user" : "assistant";
    m.Content = {conversation::Text(text)};
    auto e =
        log->Append(user ? conversation::kUserMessage : conversation::kAssistantMessage, m, conversation::AppendOp());
    if (!e) Die(e.error().message());
    events.push_back(*e);
    user = !user;
  }
  if (auto ok = project->Append(id, events); !ok) Die(ok.error().message());
}

// The default model set up for the program, as a user of their own model
// server sets it: none of the built-in names.
constexpr const char* kConfiguredModel = "local-model";

// A list of steps: {"text"}, {"reasoning"}, {"tool": {"id","name","arguments"}},
// {"finish"}, {"usage"}, {"stall": ms}, {"raw": bytes}, {"drop": true} (the
// connection closes there), {"done": true}. Or one whole reply.
brevon::platform::Result<Reply> ChatReply(const json::Value& steps) {
  if (steps.is_object()) {
    return Reply::Text(steps.value("status", 200), steps.value("contentType", "application/json"),
                       steps.value("body", ""));
  }
  if (!steps.is_array()) return brevon::platform::Fail("steps must be a list");
  EventStream s;
  int tool_index = 0;
  for (const auto& step : steps) {
    if (!step.is_object()) return brevon::platform::Fail("each step must be an object");
    if (step.contains("text")) s.Text(step["text"].get<std::string>());
    if (step.contains("reasoning")) s.Reasoning(step["reasoning"].get<std::string>());
    if (step.contains("tool")) {
      const auto& t = step["tool"];
      s.ToolCall(tool_index++, t.value("id", "call_1"), t.value("name", "read"), t.value("arguments", "{}"));
    }
    if (step.contains("finish")) s.Finish(step["finish"].get<std::string>());
    if (step.contains("usage")) s.Usage(step["usage"]);
    if (step.contains("stall")) s.Stall(std::chrono::milliseconds(step["stall"].get<int>()));
    if (step.contains("raw")) s.Raw(step["raw"].get<std::string>());
    if (step.value("drop", false)) s.Drop();
    if (step.value("done", false)) s.Done();
  }
  return Reply::Stream(s);
}

// The address of a loopback port nothing listens on: one the kernel handed
// out and took back.
std::string RefusingURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("binding a loopback port");
  }
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
  bool polling = false;
  bool refused = false;
  bool unconfigured = false;
  std::string earlier_root;
  for (int i = 1; i < argc; i++) {
    polling = polling || std::string(argv[i]) == "--polling";
    refused = refused || std::string(argv[i]) == "--gateway-refused";
    unconfigured = unconfigured || std::string(argv[i]) == "--unconfigured";
    if (std::string(argv[i]) == "--root" && i + 1 < argc) earlier_root = argv[++i];
  }

  // Outside any temporary folder: writes into the workspace must be told
  // apart from temporary-folder writes, which need no approval.
  const bool restarted = !earlier_root.empty();
  const std::string root = restarted ? earlier_root : brevon::tools::testing::MakeNonTempDir("brevon-ui-test");
  if (root.empty() || !fs::is_directory(root)) Die("cannot make the test folder");
  if (::chdir(root.c_str()) != 0) Die("cannot enter the test folder");
  const fs::path workspace = fs::path(root) / "workspace";
  WriteFile(workspace / "README.md", "# Sample project\n\nUsed by the interface's browser tests.\n");
  WriteFile(workspace / "src/app.txt", "first line\nsecond line\n");
  WriteFile(workspace / "data.bin", std::string("\x00\x01\x02binary", 9));

  auto opened = brevon::history::Open((fs::path(root) / "store").string());
  if (!opened) Die(opened.error().message());
  auto st = std::make_shared<brevon::history::Store>(*opened);
  if (!restarted) {
    SeedConversation(*st, workspace.string(), "earlier-1",
                     {"Explain the readme", "The readme introduces the **sample project**."});
    SeedConversation(*st, workspace.string(), "earlier-2",
                     {"List the sources", "There is one source file: `src/app.txt`."});
  }

  FakeGateway gateway;
  gateway.SetModels(json::Value::array({{{"id", "pro"}}, {{"id", "worker"}}}));

  const std::string gateway_url = refused ? RefusingURL() : gateway.base_url();
  auto provider = std::make_shared<brevon::llm::HTTPProvider>();
  provider->BaseURL = gateway_url;
  provider->APIKey = "test-key";
  provider->Model = kConfiguredModel;
  auto runner = std::make_shared<brevon::runner::Runner>();
  runner->Store = st;
  runner->Provider = provider;
  runner->BaseURL = gateway_url;
  runner->APIKey = "test-key";
  runner->Model = kConfiguredModel;
  runner->VerifyLock = (fs::path(root) / "verify.lock").string();

  std::mutex opened_mu;
  std::vector<std::string> opened_links;
  brevon::api::SetOpener([&](const std::string& url) -> brevon::platform::Status {
    std::lock_guard lock(opened_mu);
    opened_links.push_back(url);
    return {};
  });

  FakeAccountService accounts;
  auto cloud = std::make_shared<brevon::testkit::FakeCloudWorkspace>();
  cloud->AddProject("p1");
  accounts.Mount(cloud);
  auto vault = std::make_shared<brevon::accounts::FileStore>((fs::path(root) / "vault" / "session.json").string());
  auto session = brevon::accounts::NewSession(vault, accounts.base_url());

  auto signed_in = brevon::accounts::AccountOf(session);
  // Built as start-up builds them: shared by the server, the team-mode turns
  // and the scheduler.
  auto live = brevon::api::LiveServices::New(
      st.get(), [account = signed_in.account] { return brevon::accounts::ActiveAccountKey(account.get()); });
  std::atomic<int> kill_in_apply{0};
  live->Team().AdjustStoreOptions([&kill_in_apply](brevon::team::Store::Options& o) {
    o.apply_step = [&kill_in_apply](int step) {
      if (step == kill_in_apply.load()) ::kill(::getpid(), SIGKILL);
    };
  });
  auto server = brevon::api::Server::New(st, runner, live);
  runner->TeamScope = brevon::api::LiveServices::TeamScope(live);
  auto cloud_client = std::make_shared<brevon::cloud::Service>(signed_in);
  server->WithAccount(signed_in.account).WithCloud(cloud_client).WithAuthURL(accounts.base_url());
  // The skills read the active account as the server does; held weakly,
  // since the server holds the service.
  auto skill_service = std::make_shared<brevon::skills::SkillService>(
      [weak = std::weak_ptr(server)] {
        auto s = weak.lock();
        return s ? s->CurrentAccount() : std::string();
      },
      signed_in);
  server->WithSkills(skill_service);
  server->WithConversations(std::make_shared<brevon::conversations::Service>(st));
  if (auto ok = skill_service->Open((fs::path(root) / "skills").string()); !ok) Die(ok.error().message());
  // The schedules are kept, never run: no scheduler is started here.
  brevon::schedules::Needs schedule_needs;
  schedule_needs.runner = runner;
  schedule_needs.turns = &live->ScheduleGate();
  schedule_needs.current_account = [weak = std::weak_ptr(server)] {
    auto s = weak.lock();
    return s ? s->CurrentAccount() : std::string();
  };
  schedule_needs.project_folders = brevon::schedules::ProjectFoldersOf(st);
  schedule_needs.cloud = cloud_client;
  auto schedules = brevon::schedules::Service::Open((fs::path(root) / "schedules").string(), std::move(schedule_needs));
  if (!schedules) Die(schedules.error().message());
  server->WithSchedules(*schedules);
  if (polling) server->WithPollingTurns();

  auto status = [url = gateway_url, auth_url = accounts.base_url(), session, unconfigured] {
    auto s = unconfigured
                 ? brevon::api::DescribeSetup(url, "", "", auth_url, session->SignedIn(), "")
                 : brevon::api::DescribeSetup(url, kConfiguredModel, "test-key", auth_url, session->SignedIn(), "");
    s.FromEnvironment = brevon::launcher::SetByEnvironment();
    return s;
  };
  const std::string config_path = (fs::path(root) / "config.json").string();
  auto saver = [config_path](const brevon::api::SetupInput& in) {
    return brevon::api::SaveSetupConfig(config_path, in);
  };
  // No native folder chooser here: the interface then asks for the path.
  http::Handler api = brevon::api::WithSetupRoutes(server->Handler(), status, saver, nullptr);
  auto test_server = std::make_unique<brevon::testkit::LoopbackServer>(
      brevon::launcher::RootHandler(api, brevon::ui_server::Handler()));

  http::ServeMux control;
  (void)control.Handle("POST /gateway/chat", [&](http::ResponseWriter& w, http::Request& r) {
    auto steps = json::Parse(r.body);
    if (!steps) return brevon::routes::WriteError(w, 400, steps.error().message());
    auto reply = ChatReply(*steps);
    if (!reply) return brevon::routes::WriteError(w, 400, reply.error().message());
    gateway.PushChat(*reply);
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("POST /gateway/fallback", [&](http::ResponseWriter& w, http::Request& r) {
    auto steps = json::Parse(r.body);
    if (!steps) return brevon::routes::WriteError(w, 400, steps.error().message());
    auto reply = ChatReply(*steps);
    if (!reply) return brevon::routes::WriteError(w, 400, reply.error().message());
    gateway.SetFallback("/chat/completions", *reply);
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  // {"name", "offersTool", "firstUser", "systemMarker", "replies": [steps of
  // one reply, per step]}: a lane of the gateway (testkit::Lane).
  (void)control.Handle("POST /gateway/lane", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return brevon::routes::WriteError(w, 400, "a JSON object is required");
    brevon::testkit::Lane lane;
    lane.name = body->value("name", "");
    lane.offers_tool = body->value("offersTool", "");
    lane.first_user = body->value("firstUser", "");
    lane.system_marker = body->value("systemMarker", "");
    const auto replies = body->value("replies", json::Value::array());
    if (!replies.is_array()) return brevon::routes::WriteError(w, 400, "replies must be a list");
    for (const auto& steps : replies) {
      auto reply = ChatReply(steps);
      if (!reply) return brevon::routes::WriteError(w, 400, reply.error().message());
      lane.steps.push_back(*reply);
    }
    gateway.AddLane(std::move(lane));
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("DELETE /gateway/fallback", [&](http::ResponseWriter& w, http::Request&) {
    gateway.ClearFallback("/chat/completions");
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  const std::string sessions = st->Project(workspace.string())->Dir() + "/sessions";
  (void)control.Handle("POST /store/freeze", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return brevon::routes::WriteError(w, 400, "a JSON object is required");
    if (auto ok = brevon::testkit::SetFrozen(sessions, body->value("frozen", false)); !ok) {
      return brevon::routes::WriteError(w, 501, ok.error().message());
    }
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("GET /gateway/requests", [&](http::ResponseWriter& w, http::Request&) {
    json::Ordered list = json::Ordered::array();
    for (const auto& req : gateway.Requests("/chat/completions")) list.push_back(req.Json());
    brevon::routes::WriteJSON(w, 200, list);
  });
  // Device-code fates: each takes {"deviceCode"}.
  auto on_code = [&](const char* route, std::function<void(const std::string&, const json::Value&)> act) {
    (void)control.Handle(route, [&, act](http::ResponseWriter& w, http::Request& r) {
      auto body = json::Parse(r.body);
      if (!body || !body->is_object() || body->value("deviceCode", "").empty()) {
        return brevon::routes::WriteError(w, 400, "a deviceCode is required");
      }
      act(body->value("deviceCode", ""), *body);
      brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
    });
  };
  on_code("POST /account/approve", [&](const std::string& code, const json::Value& b) {
    accounts.Approve(code,
                     FakeAccountService::Profile(b.value("id", "1"), b.value("accountId", ""), b.value("name", "Ann")));
  });
  on_code("POST /account/deny", [&](const std::string& code, const json::Value&) { accounts.Deny(code); });
  on_code("POST /account/expire", [&](const std::string& code, const json::Value&) { accounts.Expire(code); });
  on_code("POST /account/slowdown", [&](const std::string& code, const json::Value&) { accounts.SlowDown(code); });
  (void)control.Handle("POST /account/interval", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return brevon::routes::WriteError(w, 400, "a JSON object is required");
    accounts.SetInterval(body->value("seconds", int64_t{5}));
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  auto on_usage = [&](const char* route, void (FakeAccountService::*set)(nlohmann::json)) {
    (void)control.Handle(route, [&, set](http::ResponseWriter& w, http::Request& r) {
      auto body = json::Parse(r.body);
      if (!body) return brevon::routes::WriteError(w, 400, body.error().message());
      (accounts.*set)(*body);
      brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
    });
  };
  on_usage("POST /account/usage", &FakeAccountService::SetUsage);
  on_usage("POST /account/daily", &FakeAccountService::SetDailyUsage);
  (void)control.Handle("POST /account/hold", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return brevon::routes::WriteError(w, 400, "a JSON object is required");
    accounts.Hold(body->value("endpoint", ""));
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("POST /account/release", [&](http::ResponseWriter& w, http::Request&) {
    accounts.Release();
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("POST /account/signin", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return brevon::routes::WriteError(w, 400, "a JSON object is required");
    const std::string id = body->value("id", "1");
    const std::string account = body->value("accountId", "");
    auto issued = accounts.Issue(FakeAccountService::Profile(id, account));
    brevon::accounts::Tokens t;
    t.AccessToken = issued.access_token;
    t.RefreshToken = issued.refresh_token;
    t.ExpiresAt = std::chrono::time_point_cast<brevon::accounts::SysTime::duration>(std::chrono::system_clock::now() +
                                                                                    std::chrono::hours(1));
    t.Subject = id;
    t.AccountID = account;
    if (auto ok = session->Save(t); !ok) return brevon::routes::WriteError(w, 500, ok.error().message());
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("POST /account/push", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return brevon::routes::WriteError(w, 400, "a JSON object is required");
    accounts.Push(body->value("endpoint", ""),
                  Reply::Text(body->value("status", 500), "application/json", body->value("body", "{}")));
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("GET /cloud/uploads", [&](http::ResponseWriter& w, http::Request&) {
    json::Ordered list = json::Ordered::array();
    for (const auto& u : cloud->Uploads()) list.push_back(u);
    brevon::routes::WriteJSON(w, 200, list);
  });
  (void)control.Handle("POST /cloud/skill", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return brevon::routes::WriteError(w, 400, "a JSON object is required");
    brevon::testkit::FakeCloudWorkspace::Skill skill;
    const std::string name = body->value("name", "");
    for (const auto& s : cloud->Skills()) {
      if (s.name == name && s.deleted_at.empty()) {
        skill = s;
        skill.revision++;
      }
    }
    skill.name = name;
    if (skill.slug.empty()) {
      for (char c : name)
        skill.slug.push_back(c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    skill.description = body->value("description", skill.description);
    skill.body = body->value("body", "");
    skill.document =
        "---\nname: " + skill.name + "\ndescription: " + skill.description + "\n---\n\n" + skill.body + "\n";
    skill.content_hash.clear();
    brevon::routes::WriteJSON(w, 200, json::Value{{"id", cloud->PutSkill(skill)}});
  });
  (void)control.Handle("POST /team/seed", [&](http::ResponseWriter& w, http::Request&) {
    auto team = brevon::team::Store::New(workspace.string(), brevon::team::Store::Options::Keyed(st->Root()));
    if (!team) return brevon::routes::WriteError(w, 500, team.error().message());
    auto save = [&](std::string_view kind, std::string_view id, const char* content) {
      auto v = json::Parse(content);
      return v ? (*team)->Save(kind, id, *v).has_value() : false;
    };
    bool ok = save("brief", "app", R"({"summary":"Shop"})") &&
              save("design", "app", R"({"summary":"Look","prototype_html":"<p>hi</p>"})");
    if (ok) {
      auto status = (*team)->View();
      ok = status && (*team)->Approve("design", status->Gates["design"]).has_value();
    }
    ok = ok && save("spec", "app", R"({"summary":"Spec","acceptance":["orders list"]})") &&
         save("task", "setup", R"({"summary":"Setup","acceptance":["boots"]})") &&
         save("review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})");
    if (!ok) return brevon::routes::WriteError(w, 500, "the team plan could not be saved");
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  // {"folder"}: a git project with the bound team's plan approved, whose
  // task "hello" is ready to run (the team must already belong to a
  // conversation of that folder).
  (void)control.Handle("POST /team/approved", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    const std::string folder = body && body->is_object() ? body->value("folder", "") : "";
    if (folder.empty()) return brevon::routes::WriteError(w, 400, "a folder is required");
    brevon::platform::process::Options init;
    init.argv = {"git", "init", "-q"};
    init.dir = folder;
    init.env = brevon::platform::process::Environ();
    auto git = brevon::platform::process::RunCaptured(brevon::platform::Context::Background(), init);
    if (!git || !git->status.Success()) return brevon::routes::WriteError(w, 500, "git init failed");
    auto team = brevon::team::Store::New(folder, brevon::team::Store::Options::Keyed(st->Root()));
    if (!team) return brevon::routes::WriteError(w, 500, team.error().message());
    std::string failure;
    auto save = [&](std::string_view kind, std::string_view id, const char* content) {
      auto saved = (*team)->Save(kind, id, *json::Parse(content));
      if (!saved) failure = saved.error().message();
      return saved.has_value();
    };
    auto approve = [&](const std::string& gate) {
      auto status = (*team)->View();
      if (!status) return failure = status.error().message(), false;
      auto approved = (*team)->Approve(gate, status->Gates[gate]);
      if (!approved) failure = approved.error().message();
      return approved.has_value();
    };
    const bool ok =
        save("brief", "app", R"({"summary":"Shop"})") &&
        save("design", "app", R"({"summary":"Calm","prototype_html":"<p>shop</p>"})") && approve("design") &&
        save("spec", "app", R"({"summary":"Spec","acceptance":["hello file"]})") &&
        save("task", "hello", R"({"summary":"Write the hello file","acceptance":["hello.txt says hi"]})") &&
        save("task", "qa", R"({"summary":"Check it","acceptance":["checked"],"role":"qa","depends_on":["hello"]})") &&
        save("review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})") && approve("spec");
    if (!ok) return brevon::routes::WriteError(w, 500, "the team plan could not be approved: " + failure);
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("POST /team/kill-in-apply", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body || !body->is_object()) return brevon::routes::WriteError(w, 400, "a JSON object is required");
    kill_in_apply.store(body->value("step", 0));
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("POST /schedules/dispatch", [&](http::ResponseWriter& w, http::Request& r) {
    auto body = json::Parse(r.body);
    const int64_t hours = body && body->is_object() ? body->value("hours", int64_t{2}) : 2;
    (*schedules)
        ->DispatchLocal(brevon::platform::Context::Background(),
                        std::chrono::system_clock::now() + std::chrono::hours(hours));
    brevon::routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("GET /schedules/idle", [&](http::ResponseWriter& w, http::Request&) {
    bool idle = true;
    for (const auto& run : (*schedules)->store().Snapshot().runs) idle = idle && run.Status != "running";
    brevon::routes::WriteJSON(w, 200, json::Value{{"idle", idle}});
  });
  (void)control.Handle("GET /opened", [&](http::ResponseWriter& w, http::Request&) {
    std::lock_guard lock(opened_mu);
    brevon::routes::WriteJSON(w, 200, json::Value(opened_links));
  });
  brevon::testkit::LoopbackServer control_server(control.AsHandler());

  json::Ordered hello;
  hello["url"] = test_server->url();
  hello["workspace"] = workspace.string();
  hello["control"] = control_server.url();
  hello["root"] = root;
  std::cout << json::Encode(hello) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*schedules)->StopSchedules();
  server->StopPollingTurns();
  accounts.Release();
  test_server.reset();
  runner->StopTerminals();
  (void)brevon::testkit::SetFrozen(sessions, false);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
