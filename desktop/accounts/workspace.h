// One guarded request into the signed-in account's cloud workspace: what is
// asked and what comes back. Session::WorkspaceJSON makes the request.
#pragma once

#include <string>

#include "platform/error.h"

namespace brevon::accounts {

struct WorkspaceCall {
  std::string method;
  // Absolute on the account service, under "/app/v1/workspace/"; a query is
  // allowed ("account_id" in it is always replaced by the active account's).
  std::string path;
  // The key the caller believes is active; the request is refused when it
  // no longer names the active account.
  std::string account_key;
  // Sent only when not empty.
  std::string body;
  // "Idempotency-Key", sent only when not empty.
  std::string idempotency_key;
  // Every request is JSON except an upload the caller has already checked.
  std::string content_type = "application/json";
};

struct WorkspaceReply {
  // Valid JSON as the workspace sent it; "{}" for a 204.
  std::string json;
  int status = 0;
};

// The payload of every failed WorkspaceJSON: the status to report with its
// text.
struct WorkspaceFailure {
  int status = 0;
};

// The status a workspace failure carries; 502 for any other error.
int WorkspaceStatusOf(const platform::Error& err);

}  // namespace brevon::accounts
