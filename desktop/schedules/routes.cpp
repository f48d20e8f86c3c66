// The schedule routes. A transaction of the store is held for the whole
// request, the model list and the cloud workspace's answer included, so a
// tick never sees half a change.
#include "desktop/schedules/routes.h"

#include <algorithm>
#include <iterator>

#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "platform/crypto.h"
#include "platform/json/fields.h"

namespace brevon::schedules {

namespace json = platform::json;
namespace http = platform::http;

namespace {

constexpr size_t kMaxTaskBody = 32000;
constexpr size_t kMaxTasks = 100;

using ResponseWriter = http::ResponseWriter;
using Request = http::Request;
// A route's work once the request may reach the store: `key` is the
// active account's, which the request named.
using Handle = void (*)(Service& s, ResponseWriter& w, Request& r, const std::string& key);

void List(Service& s, ResponseWriter& w, Request&, const std::string& key) {
  auto tx = s.store().Begin();
  json::Ordered tasks = json::Ordered::array();
  json::Ordered runs = json::Ordered::array();
  for (const LocalTask& t : tx.tasks()) {
    if (t.AccountID != key) continue;
    tasks.push_back(ToJson(t));
    for (const LocalTaskRun& run : tx.runs()) {
      if (run.TaskID == t.ID) runs.push_back(ToJson(run));
    }
  }
  json::Ordered body = json::Ordered::object();
  body["data"] = std::move(tasks);
  body["runs"] = std::move(runs);
  routes::WriteJSON(w, 200, body);
}

void Cancel(Service& s, ResponseWriter& w, Request& r, const std::string& key) {
  const std::string id = r.PathValue("id");
  auto tx = s.store().Begin();
  // A run record alone, with nothing to cancel, is not an active task.
  if (tx.Running(id) && tx.Owned(id, key) != nullptr && s.CancelRun()) {
    json::Ordered ok = json::Ordered::object();
    ok["ok"] = true;
    return routes::WriteJSON(w, 200, ok);
  }
  routes::WriteError(w, 404, "no active local task");
}

void CouldNotSave(ResponseWriter& w) { routes::WriteError(w, 500, "could not save local schedules"); }

// The task of the path, when the account owns it and it is not running;
// otherwise null, and the request has been answered.
const LocalTask* Changeable(Store::Tx& tx, ResponseWriter& w, const std::string& id, const std::string& key) {
  const LocalTask* stored = tx.Owned(id, key);
  if (stored == nullptr) {
    routes::WriteError(w, 404, "local task not found");
  } else if (tx.Running(id)) {
    routes::WriteError(w, 409, "stop the running task before changing it");
    return nullptr;
  }
  return stored;
}

// The posted task; nothing when the body is refused (answered).
std::optional<LocalTask> PostedTask(ResponseWriter& w, const Request& r) {
  if (r.body.size() > kMaxTaskBody) {
    routes::WriteError(w, 400, "invalid local schedule");
    return std::nullopt;
  }
  auto decoded = routes::DecodeOne(r.body);
  auto parsed = decoded ? LocalTaskFromJson(*decoded) : platform::Result<LocalTask>(platform::Fail(decoded.error()));
  if (!parsed) {
    routes::WriteError(w, 400, "invalid local schedule");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Checks the task, saves it into the transaction with `put` and answers with
// the saved record.
template <class Put>
void CheckAndSave(Service& s, Store::Tx& tx, ResponseWriter& w, Request& r, LocalTask task, const std::string& key,
                  Put put) {
  if (auto refused = s.CheckTask(r.ctx, task, key)) return routes::WriteError(w, refused->status, refused->text);
  put(task);
  if (!tx.Commit()) return CouldNotSave(w);
  json::Ordered body = json::Ordered::object();
  body["data"] = ToJson(task);
  routes::WriteJSON(w, 200, body);
}

void Create(Service& s, ResponseWriter& w, Request& r, const std::string& key) {
  auto tx = s.store().Begin();
  auto task = PostedTask(w, r);
  if (!task) return;
  task->AccountID = key;
  // The limit is the device's, whoever's tasks fill it.
  if (tx.tasks().size() >= kMaxTasks) return routes::WriteError(w, 422, "this device has 100 local tasks");
  auto uuid = platform::crypto::NewUUID();
  if (!uuid) return CouldNotSave(w);
  task->ID = *uuid;
  task->Revision = 1;
  CheckAndSave(s, tx, w, r, std::move(*task), key, [&](const LocalTask& t) { tx.Add(t); });
}

// An edit replaces the whole task; a body without a name only switches it
// on or off. Either names the revision it saw.
void Edit(Service& s, ResponseWriter& w, Request& r, const std::string& key) {
  const std::string id = r.PathValue("id");
  auto tx = s.store().Begin();
  const LocalTask* stored = Changeable(tx, w, id, key);
  if (stored == nullptr) return;
  auto task = PostedTask(w, r);
  if (!task) return;
  if (task->Revision != stored->Revision) return routes::WriteError(w, 409, "this task changed; reload it");
  if (task->Name.empty()) {
    const SysTime now = s.Now();
    LocalTask* edited = tx.Edit(id, key);
    edited->Enabled = task->Enabled;
    edited->Revision++;
    if (edited->Enabled && edited->NextRun <= now) edited->NextRun = now + std::chrono::hours(1);
    json::Ordered body = json::Ordered::object();
    body["data"] = ToJson(*edited);
    if (!tx.Commit()) return CouldNotSave(w);
    return routes::WriteJSON(w, 200, body);
  }
  task->AccountID = key;
  task->ID = id;
  task->Revision = stored->Revision + 1;
  CheckAndSave(s, tx, w, r, std::move(*task), key, [&](const LocalTask& t) { *tx.Edit(id, key) = t; });
}

void Delete(Service& s, ResponseWriter& w, Request& r, const std::string& key) {
  const std::string id = r.PathValue("id");
  auto tx = s.store().Begin();
  const LocalTask* stored = Changeable(tx, w, id, key);
  if (stored == nullptr) return;
  int64_t revision = 0;
  if (auto body = routes::DecodeOne(r.body); body && body->is_object()) {
    if (!json::ReadFields(*body, "", {{"revision", &revision}})) revision = 0;
  }
  if (revision != stored->Revision) return routes::WriteError(w, 409, "this task changed; reload it");
  tx.Remove(id, key);
  if (!tx.Commit()) return CouldNotSave(w);
  w.WriteHeader(204);
}

void NotAllowed(Service&, ResponseWriter& w, Request& r, const std::string&) { routes::MethodNotAllowed(w, r); }

// The service's own checks, after the route's origin check: the store is
// open, and the request names the active account.
http::Handler Guarded(Service* service, routes::CurrentAccount account, std::string unavailable, Handle handle) {
  return [service, account = std::move(account), unavailable = std::move(unavailable), handle](ResponseWriter& w,
                                                                                               Request& r) {
    if (service == nullptr) {
      return routes::WriteError(w, 503, unavailable.empty() ? "local scheduling is unavailable" : unavailable);
    }
    const std::string key = account ? account() : "";
    if (r.header.Get(routes::kAccountHeader) != key) {
      return routes::WriteError(w, 409, "the active account changed; reload schedules");
    }
    handle(*service, w, r, key);
  };
}

}  // namespace

platform::Status RegisterScheduleRoutes(http::ServeMux& mux, Service* service, routes::CurrentAccount account,
                                        const std::string& unavailable) {
  using routes::Check;
  const auto checked = [&](Handle handle) { return Guarded(service, account, unavailable, handle); };
  const auto row = [](std::string_view pattern, http::Handler handle) {
    return routes::Route{pattern, Check::kOrigin, kSchedulesRefusedText, std::move(handle)};
  };
  // A method a path does not take is refused before the service's checks,
  // except the ones each path once took for other paths: those pass them
  // first. HEAD rows come before GET ones, which would take HEAD too.
  const routes::Route rows[] = {
      row("HEAD /api/local-tasks", routes::MethodNotAllowed),
      row("GET /api/local-tasks", checked(List)),
      row("POST /api/local-tasks", checked(Create)),
      row("PATCH /api/local-tasks", checked(NotAllowed)),
      row("DELETE /api/local-tasks", checked(NotAllowed)),
      row("/api/local-tasks", routes::MethodNotAllowed),
      // A task's own path lists them all, as it always has.
      row("HEAD /api/local-tasks/{id}", routes::MethodNotAllowed),
      row("GET /api/local-tasks/{id}", checked(List)),
      row("POST /api/local-tasks/{id}", checked(NotAllowed)),
      row("PATCH /api/local-tasks/{id}", checked(Edit)),
      row("DELETE /api/local-tasks/{id}", checked(Delete)),
      row("/api/local-tasks/{id}", routes::MethodNotAllowed),
      row("POST /api/local-tasks/{id}/cancel", checked(Cancel)),
      row("POST /api/local-tasks/{id}/{action}", checked(NotAllowed)),
  };
  return routes::Register(mux, rows, account);
}

}  // namespace brevon::schedules
