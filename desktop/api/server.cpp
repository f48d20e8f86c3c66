#include "desktop/api/server.h"

#include <cstdlib>
#include <iterator>

#include "platform/log.h"
#include "desktop/accounts/account.h"
#include "desktop/accounts/routes.h"
#include "desktop/api/live_services.h"
#include "desktop/cloud/cloud.h"
#include "desktop/conversations/service.h"
#include "desktop/skills/service.h"
#include "desktop/turn_routes/poll_turns.h"
#include "desktop/turns/events.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/routes/table.h"
#include "desktop/turn_routes/turn_routes.h"
#include "desktop/schedules/routes.h"

namespace brevon::api {

namespace http = platform::http;
namespace json = platform::json;

Server::Server(std::shared_ptr<history::Store> store, std::shared_ptr<turns::Runner> runner,
               std::shared_ptr<LiveServices> live)
    : store_(std::move(store)),
      run_(std::move(runner)),
      cloud_(std::make_shared<cloud::Service>()),
      live_(std::move(live)) {
  // Only the server holds services it made: nothing outlives it that could
  // call back into its account.
  if (!live_) live_ = LiveServices::New(store_.get(), [this] { return CurrentAccount(); });
}

std::shared_ptr<Server> Server::New(std::shared_ptr<history::Store> store, std::shared_ptr<turns::Runner> runner,
                                    std::shared_ptr<LiveServices> live) {
  return std::shared_ptr<Server>(new Server(std::move(store), std::move(runner), std::move(live)));
}

Server::~Server() {
  if (schedules_) schedules_->StopSchedules();
}

turn_routes::LiveTurns& Server::Turns() { return live_->Turns(); }

const activity::Service& Server::Activity() const { return live_->Activity(); }

Server& Server::WithPanelURL(std::string url) {
  panel_url_ = std::move(url);
  return *this;
}

Server& Server::WithAuthURL(std::string url) {
  auth_url_ = std::move(url);
  return *this;
}

Server& Server::WithConversations(std::shared_ptr<conversations::Service> conversations) {
  conversations_ = std::move(conversations);
  return *this;
}

Server& Server::WithSchedules(std::shared_ptr<schedules::Service> service) {
  schedules_ = std::move(service);
  return *this;
}

Server& Server::WithSchedulesUnavailable(std::string why) {
  schedules_unavailable_ = std::move(why);
  return *this;
}

Server& Server::WithSkills(std::shared_ptr<skills::SkillService> skills) {
  skills_ = std::move(skills);
  return *this;
}

Server& Server::WithAccount(std::shared_ptr<accounts::Account> account) {
  acct_ = std::move(account);
  return *this;
}

Server& Server::WithCloud(std::shared_ptr<cloud::Service> cloud) {
  cloud_ = std::move(cloud);
  return *this;
}

http::Handler Server::Handler() {
  using Check = routes::Check;
  struct Route {
    const char* pattern;
    Method method;
    Check check = Check::kNone;
    const char* refused = nullptr;  // kOrigin's 403 text
  };
  // In registration order: the activity, team, turn and skill routes
  // first, then the rest. A pattern without a method takes every
  // method; GET also takes HEAD; the most specific pattern wins.
  static constexpr Route kRoutes[] = {
      {"GET /api/models", &Server::ListModels},
      {"GET /api/config", &Server::AppConfig},
      {"POST /api/open", &Server::OpenExternal},
      {"GET /api/health", &Server::Health},
  };

  http::ServeMux mux;
  std::shared_ptr<Server> self = shared_from_this();
  auto must = [](platform::Status status) {
    // The table is fixed at build time; a bad entry is a programming error.
    if (!status) {
      platform::LogLine("api: " + status.error().message());
      std::abort();
    }
  };
  must(activity::RegisterActivityRoutes(mux, live_->Activity()));
  must(team_routes::RegisterTeamRoutes(mux, live_->Team(), [self] { return self->CurrentAccount(); }));
  must(turn_routes::RegisterTurnRoutes(mux, live_->Turns(), *run_, polling_.get()));
  must(schedules::RegisterScheduleRoutes(
      mux, schedules_.get(), [self] { return self->CurrentAccount(); }, schedules_unavailable_));
  if (!skills_)
    skills_ = std::make_shared<skills::SkillService>([this] { return CurrentAccount(); }, accounts::SessionAccounts{});
  must(skills::RegisterSkillRoutes(mux, *skills_));
  if (!conversations_) conversations_ = std::make_shared<conversations::Service>(store_);
  must(conversations::RegisterConversationRoutes(
      mux, *conversations_, [self] { return self->CurrentAccount(); },
      [self](const std::string& workspace, const std::string& session_id) {
        return self->ActiveSession(workspace, session_id);
      }));
  std::vector<routes::Route> rows;
  rows.reserve(std::size(kRoutes));
  for (const Route& route : kRoutes) {
    rows.push_back(
        {route.pattern, route.check, route.refused ? route.refused : "",
         [self, method = route.method](http::ResponseWriter& w, http::Request& r) { ((*self).*method)(w, r); }});
  }
  must(routes::Register(mux, rows, [self] { return self->CurrentAccount(); }));
  must(cloud::RegisterCloudRoutes(mux, *cloud_));
  must(accounts::RegisterAccountRoutes(mux, acct_, [self] { return self->HasActiveTurns(); }));
  // Whatever no route takes, a listed path asked with another method
  // included, is the plain-text 404.
  (void)mux.Handle("/", http::NotFound);

  // The turn, activity, cloud and account routes hold the server's parts by reference: the
  // handler keeps the server alive.
  http::Handler handler = [self, serve = mux.AsHandler()](http::ResponseWriter& w, http::Request& r) {
    // Refused before any route reads it: what the API takes, the store can
    // write and read back.
    if (r.body.size() > http::kMaxRequestBody) {
      return routes::WriteError(w, 413,
                                fmt::format("the request body is larger than {} MiB", http::kMaxRequestBody >> 20));
    }
    serve(w, r);
  };
  const char* log = std::getenv("QUARNEL_HTTP_LOG");
  if (log == nullptr || *log == '\0') return handler;
  return [handler](http::ResponseWriter& w, http::Request& r) {
    platform::Logf("http {} {}", r.method, r.Path());
    handler(w, r);
  };
}

Server& Server::WithPollingTurns() {
  if (polling_) return *this;
  turn_routes::PollingTurns::Options o;
  o.current_account = [this] { return CurrentAccount(); };
  o.same_origin = routes::WorkspaceOrigin;
  o.start_turn = [this](http::ResponseWriter& w, http::Request& r) {
    turn_routes::StartTurn(w, r, live_->Turns(), *run_);
  };
  polling_ = std::make_unique<turn_routes::PollingTurns>(std::move(o));
  return *this;
}

void Server::StopPollingTurns() {
  if (polling_) polling_->Stop();
}

std::string Server::CurrentAccount() const { return accounts::ActiveAccountKey(acct_.get()); }

bool Server::ActiveSession(const std::string& workspace, const std::string& session_id) const {
  for (const auto& turn : live_->Turns().Snapshot()) {
    // A turn told to stop is over as far as the views go: the interface
    // reloads as soon as the interrupt route answers.
    if (turn->workspace() == workspace && turn->session_id() == session_id && !turn->Stopping()) return true;
  }
  return false;
}

bool Server::HasActiveTurns() const {
  // The local task scheduler raises this flag for the length of a run.
  return live_->Turns().AnyLive() || live_->Turns().LocalRunning();
}

bool Server::AccountHeaderMatches(const Request& r) const {
  return r.header.Get(routes::kAccountHeader) == CurrentAccount();
}

bool Server::WorkspaceRequestAllowed(ResponseWriter& w, const Request& r) const {
  return routes::AccountGuard(w, r, CurrentAccount());
}

void Server::ListModels(ResponseWriter& w, Request& r) {
  auto models = run_->Models(r.ctx);
  if (!models) {
    routes::WriteError(w, 502, models.error().message());
    return;
  }
  json::Ordered list = json::Ordered::array();
  for (const turns::Model& m : *models) list.push_back(ToJson(m));
  json::Ordered body = json::Ordered::object();
  body["models"] = std::move(list);
  routes::WriteJSON(w, 200, body);
}

void Server::AppConfig(ResponseWriter& w, Request&) {
  json::Ordered body = json::Ordered::object();
  body["panelUrl"] = panel_url_;
  routes::WriteJSON(w, 200, body);
}

void Server::Health(ResponseWriter& w, Request&) {
  json::Ordered body = json::Ordered::object();
  body["ok"] = true;
  routes::WriteJSON(w, 200, body);
}

}  // namespace brevon::api
