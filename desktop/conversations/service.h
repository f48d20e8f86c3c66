// The conversations feature: the project and conversation lists, one
// conversation as a transcript, branching, and the read-only preview of a
// workspace file; and the routes over them.
//
// Lifetime: built once at start-up and handed to the API server; it must
// outlive the router its routes are registered on.
//
// Threads: every route may run at once with every other. The service holds
// no lock of its own across a request: the store, the listing cache and the
// release queue guard themselves, and the private folders are set before
// the routes serve. `running` and `account` are called on request threads
// and take their owners' locks briefly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/history/store.h"
#include "platform/error.h"
#include "platform/http/server.h"
#include "desktop/conversations/release_queue.h"
#include "desktop/routes/table.h"

namespace brevon::conversations {

// Whether a live turn runs exactly this workspace text and conversation and
// has not been told to stop.
using TurnRunning = std::function<bool(const std::string& workspace, const std::string& session_id)>;

class Service {
 public:
  // `store` may be null only for a program that never serves these routes.
  explicit Service(std::shared_ptr<history::Store> store);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A folder of the program's own (settings, sign-in vault) whose files the
  // workspace preview never shows; the store root is always one. Start-up
  // only, before the routes serve.
  Service& WithPrivateFolder(std::string dir);

  // Waits until what the replies so far left to free in the background is
  // gone (for measuring memory after a reply).
  void WaitForReleases() { releases_.WaitIdle(); }
  // Also waits for the heap to go back to the system, once the program has
  // been quiet for a while after a long reply.
  void WaitForTrim() { releases_.WaitTrimmed(); }

 private:
  friend platform::Status RegisterConversationRoutes(platform::http::ServeMux& mux, Service& service,
                                                     routes::CurrentAccount account, TurnRunning running);
  using ResponseWriter = platform::http::ResponseWriter;
  using Request = platform::http::Request;

  void ListProjects(ResponseWriter& w, Request& r);
  void ListSessions(ResponseWriter& w, Request& r, const std::string& account);
  void GetSession(ResponseWriter& w, Request& r, const std::string& account, const TurnRunning& running);
  void BranchSession(ResponseWriter& w, Request& r, const std::string& account);
  void WorkspaceFile(ResponseWriter& w, Request& r, const std::string& account);

  std::shared_ptr<history::Store> store_;
  std::vector<std::string> private_dirs_;
  // Frees a long conversation's log and views after its reply.
  ReleaseQueue releases_;
  // The conversation lists' summaries of files that have not changed.
  history::ListingCache listings_;
};

// "/api/projects", "/api/sessions", one conversation, its branching and
// "/api/workspace-file". `account` gives the active account's key (which
// conversations are visible, and which account header the preview needs);
// `running` tells the transcript whether its turn is still live.
platform::Status RegisterConversationRoutes(platform::http::ServeMux& mux, Service& service,
                                            routes::CurrentAccount account, TurnRunning running);

}  // namespace brevon::conversations
