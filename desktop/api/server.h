// The local API server: the one value every API handler hangs off, and the
// route table that the window's requests under "/api" reach (after the
// first-run setup layer).
//
// Lifetime: created once at start-up with New and the setters, then Handler
// is called once; the server lives for the whole process. The handler keeps
// the server alive.
//
// Threads: every request runs on a thread of its own, so every handler may
// run at once with every other and with the turn and scheduler threads. The
// setters are for start-up only, before Handler.
//
// Start-up builds the services and hands them in: the live turns with the
// activity and team rules over them (LiveServices, shared with the runner
// and the scheduler), skills, cloud, schedules. The server stops the
// schedules' scheduler before it lets the live turns go.
#pragma once

#include <memory>
#include <string>

#include "platform/http/server.h"

namespace brevon::history {
class Store;
}
namespace brevon::turns {
class Runner;
}
namespace brevon::accounts {
class Account;
}
namespace brevon::activity {
class Service;
}
namespace brevon::cloud {
class Service;
}
namespace brevon::conversations {
class Service;
}
namespace brevon::schedules {
class Service;
}
namespace brevon::skills {
class SkillService;
}
namespace brevon::turn_routes {
class LiveTurns;
class PollingTurns;
}  // namespace brevon::turn_routes

namespace brevon::api {

class LiveServices;

class Server : public std::enable_shared_from_this<Server> {
 public:
  using ResponseWriter = platform::http::ResponseWriter;
  using Request = platform::http::Request;

  // A server over the store, the runner and the live services start-up
  // built (shared with the runner and the scheduler), with no live turns and
  // every other field empty. Without `live` the server makes services of
  // its own over its account (for tests that need no one else to share
  // them).
  static std::shared_ptr<Server> New(std::shared_ptr<history::Store> store, std::shared_ptr<turns::Runner> runner,
                                     std::shared_ptr<LiveServices> live = nullptr);
  // Stops the scheduler first: its runs use the live turns.
  ~Server();

  // Start-up's settings; each returns the same server for chaining.
  Server& WithPanelURL(std::string url);
  Server& WithAuthURL(std::string url);
  // May stay unset: every account-scoped answer is then a signed-out user's.
  Server& WithAccount(std::shared_ptr<accounts::Account> account);
  // The cloud workspace behind "/api/cloud" and the skill sync; without it
  // both answer as for a signed-out user.
  Server& WithCloud(std::shared_ptr<cloud::Service> cloud);
  // The conversation lists and views, the workspace file preview and
  // branching (start-up); without one the handler builds one over the
  // server's store.
  Server& WithConversations(std::shared_ptr<conversations::Service> conversations);
  // The local schedules service, whose routes the handler registers; without
  // one they answer that local scheduling is unavailable. The server stops
  // its scheduler when it goes.
  Server& WithSchedules(std::shared_ptr<schedules::Service> service);
  // Why there is no schedules service, in a sentence its routes answer with.
  Server& WithSchedulesUnavailable(std::string why);
  // The live turns as the scheduler sees them (Needs::turns); the server
  // stops the scheduler before they go.

  // Switches the polled turn transport on (start-up leaves it off). Call it
  // before Handler: the poll routes are registered only when it is on, and
  // "POST /api/turns" then answers with a poll handle instead of a stream.
  // Calling it again does nothing.
  Server& WithPollingTurns();
  // Shutdown of the polled transport: every polled turn stops, and it waits
  // at most 5 seconds for their workers. Returns at once when it is off.
  void StopPollingTurns();

  // The API's request handler: the route table, wrapped in the request log
  // when "QUARNEL_HTTP_LOG" is not empty at this call (read once, here).
  platform::http::Handler Handler();

  // The active account's key: profile id, "|", account id; empty when no
  // account is configured, no one is signed in or the profile cannot be
  // read. Takes no lock of the server's (the account guards itself).
  std::string CurrentAccount() const;
  // Whether the request's account header equals CurrentAccount (a missing
  // header counts as empty, so a signed-out client that sends none passes).
  bool AccountHeaderMatches(const Request& r) const;
  // The request check of the skill library and team routes (the route
  // table's kOriginAndAccount). On false it has already answered: 403 for a request the interface did not make, 409
  // when the account header no longer matches.
  bool WorkspaceRequestAllowed(ResponseWriter& w, const Request& r) const;

  // The skills service whose routes the API serves (start-up); without one
  // they answer as a service whose store could not be opened.
  Server& WithSkills(std::shared_ptr<skills::SkillService> skills);

  // The live chat turns and the flag that a scheduled task runs (the
  // scheduler sets it through SetLocalRunning of this table).
  turn_routes::LiveTurns& Turns();
  // The agent activity of the conversations as the current account sees
  // them (the activity and team routes read it).
  const activity::Service& Activity() const;

 private:
  Server(std::shared_ptr<history::Store> store, std::shared_ptr<turns::Runner> runner,
         std::shared_ptr<LiveServices> live);
  using Method = void (Server::*)(ResponseWriter&, Request&);

  // Routes of this file's own.
  void ListModels(ResponseWriter& w, Request& r);
  void AppConfig(ResponseWriter& w, Request& r);
  void Health(ResponseWriter& w, Request& r);
  // A chat turn is live or a scheduled local task runs: the active account
  // must not change under it.
  bool HasActiveTurns() const;
  // Link opening.
  void OpenExternal(ResponseWriter& w, Request& r);
  // Whether a live turn runs exactly this workspace text and conversation.
  bool ActiveSession(const std::string& workspace, const std::string& session_id) const;

  std::shared_ptr<history::Store> store_;
  std::shared_ptr<turns::Runner> run_;
  std::shared_ptr<accounts::Account> acct_;  // may be null
  // Never null: a signed-out user's workspace until start-up sets one.
  std::shared_ptr<cloud::Service> cloud_;
  std::string panel_url_;
  std::string auth_url_;
  // Set once at start-up (or by Handler when start-up set none).
  std::shared_ptr<skills::SkillService> skills_;
  std::shared_ptr<conversations::Service> conversations_;

  // The live chat turns by turn id and the scheduled-task flag, under the
  // table's own lock, with the activity and team rules over them. Lock
  // order: a scheduler's own lock before the table's; it before a live
  // turn's lock. Declared after run_: the turn threads the table joins use
  // the runner (when the server holds the last reference).
  std::shared_ptr<LiveServices> live_;
  // The polled transport, absent unless switched on. Declared after live_
  // and run_: its worker threads, joined when it goes, use both.
  std::unique_ptr<turn_routes::PollingTurns> polling_;
  // Set once at start-up. The scheduler's runs use the live turns; the destructor
  // stops them first.
  std::shared_ptr<schedules::Service> schedules_;
  std::string schedules_unavailable_;
};

}  // namespace brevon::api
