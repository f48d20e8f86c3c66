// The conversation views: projects, a workspace's conversations, one
// conversation as a transcript, and branching. Every reply is read from the
// store and the table of live turns; only the lists keep what they read of
// files that have not changed since.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/fields.h"
#include "platform/log.h"
#include "platform/fs/path.h"
#include "platform/text/timefmt.h"
#include "desktop/conversations/activity_blocks.h"
#include "desktop/activity/activity_event.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/conversations/service.h"
#include "desktop/conversations/session_reply.h"
#include "desktop/conversations/transcript.h"

namespace brevon::conversations {

namespace json = platform::json;
using activity::ActivityOpenTo;
using activity::ActivityOwner;
using activity::ActivityOwnerOf;

namespace {

constexpr const char* kWorkspaceRequired = "a workspace query parameter is required";
constexpr const char* kOtherAccount = "this activity belongs to another Brevon AI account";

// Whether a conversation recorded for one account stays hidden from
// another.
bool VisibleTo(const conversation::Log& log, const std::string& account) {
  return ActivityOpenTo(ActivityOwner(log), account);
}

// A reply at least this long is followed by returning the freed heap.
constexpr size_t kLargeReplyBytes = 8u << 20;

}  // namespace

void Service::ListProjects(ResponseWriter& w, Request&) {
  auto projects = store_->Projects();
  if (!projects) return routes::WriteError(w, 500, projects.error().message());
  json::Ordered list = json::Ordered::array();
  for (const auto& p : *projects) {
    list.push_back(
        json::Ordered{{"id", p.ID}, {"workspace", p.Workspace}, {"name", platform::path::Base(p.Workspace)}});
  }
  routes::WriteJSON(w, 200, json::Ordered{{"projects", std::move(list)}});
}

void Service::ListSessions(ResponseWriter& w, Request& r, const std::string& account) {
  std::string workspace = r.Query("workspace");
  if (workspace.empty()) return routes::WriteError(w, 400, kWorkspaceRequired);
  auto project = store_->Project(workspace);
  if (!project) return routes::WriteError(w, 500, project.error().message());
  // One reading of each file gives the entry and whether, and for whom,
  // the conversation would load; a file unchanged since the last list is
  // not read again.
  auto sessions = project->List(conversation::kActivityOwner, &listings_);
  if (!sessions) return routes::WriteError(w, 500, sessions.error().message());
  json::Ordered list = json::Ordered::array();
  for (const auto& [info, loads, owners] : *sessions) {
    if (!loads) continue;
    if (!ActivityOpenTo(ActivityOwnerOf(owners), account)) continue;
    list.push_back(json::Ordered{
        {"id", info.ID},
        {"updated", platform::timefmt::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(info.Updated))},
        {"events", info.Events},
        {"preview", info.Preview}});
    if (info.Damaged > 0) list.back()["damaged"] = info.Damaged;
  }
  routes::WriteJSON(w, 200, json::Ordered{{"sessions", std::move(list)}});
}

void Service::GetSession(ResponseWriter& w, Request& r, const std::string& account, const TurnRunning& running) {
  std::string workspace = r.Query("workspace");
  if (workspace.empty()) return routes::WriteError(w, 400, kWorkspaceRequired);
  std::string id = r.PathValue("sessionId");
  if (auto bad = routes::SessionIDRefusal(id)) return routes::WriteError(w, 400, *bad);
  // A heap freed by an earlier reply is worth more to this one than to the
  // system: a trim waits until it is out.
  ReleaseQueue::Reply replying(releases_);
  auto project = store_->Project(workspace);
  if (!project) return routes::WriteError(w, 500, project.error().message());
  history::LoadNotes notes;
  auto log = project->Load(id, &notes);
  if (!log) return routes::WriteError(w, 404, platform::Wrap("no such session", log.error()).message());
  if (!VisibleTo(**log, account)) return routes::WriteError(w, 403, kOtherAccount);
  // Read while the views are built, which takes about as long.
  ActivityReading activity(**log);

  auto reviews = project->Reviews(id);
  if (!reviews) {
    platform::Logf("review load: {}", reviews.error().message());
    reviews = std::vector<history::Review>{};
  }
  // Sorted and searched: a long conversation has a review per turn and a
  // node per message; without reviews the nodes are not asked for at all.
  std::vector<conversation::Seq> surface;
  if (!reviews->empty()) {
    surface = (*log)->SurfaceNodes();
    std::ranges::sort(surface);
  }
  auto on_surface = [&](int64_t seq) { return std::ranges::binary_search(surface, seq); };
  std::map<int64_t, history::Review> by_message;
  json::Ordered recoveries = json::Ordered::array();
  json::Ordered unattached = json::Ordered::array();
  // Whether the turn is live is asked once: it cannot differ between the
  // reviews of one conversation.
  const bool live = running && running(workspace, id);
  for (history::Review& review : *reviews) {
    if (review.Status == "running" && !live) {
      review.Status = "interrupted";
      review.Stopped = true;
      review.Recoverable = true;
      recoveries.push_back(history::ToJson(PublicReview(review)));
    }
    if (review.AssistantSeq >= 0) {
      if (!on_surface(review.AssistantSeq)) unattached.push_back(history::ToJson(PublicReview(review)));
      // Moved rather than copied, tools' outputs and all: of a review that
      // has its message, placing the turns' outcomes reads only the number.
      by_message[review.AssistantSeq] = std::move(review);
    } else if (review.Status != "running") {
      unattached.push_back(history::ToJson(PublicReview(review)));
    }
  }
  std::vector<MessageView> messages = PlaceTurnOutcomes(
      ProjectMessages(**log, by_message,
                      [&](const conversation::Log&, std::vector<MessageView>& views) { activity.Take().Apply(views); }),
      *reviews);
  const size_t written = WriteSessionReply(w, messages, recoveries, unattached, notes.Damaged);
  // Freed once the reply is out: freeing it meanwhile, on another thread,
  // contends with the writing for the heap and slows the reply down.
  releases_.Release(std::make_shared<const std::vector<MessageView>>(std::move(messages)));
  releases_.Release(std::move(*log));
  // A long conversation leaves hundreds of megabytes of freed heap behind;
  // give it back rather than keep it for a reply that may never come, once
  // no other reply has wanted it for a while.
  if (written >= kLargeReplyBytes) releases_.Trim();
}

void Service::BranchSession(ResponseWriter& w, Request& r, const std::string& account) {
  auto body = routes::DecodeBody(r);
  if (!body) return routes::WriteError(w, 400, body.error().message());
  std::string workspace;
  int64_t at_seq = 0;
  if (!body->is_null() && !body->is_object()) {
    return routes::WriteError(w, 400,
                              "invalid request body: " + json::ValueTypeError(*body, "api.branchRequest").message());
  }
  if (auto st = json::ReadFields(*body, "branchRequest", {{"workspace", &workspace}, {"atSeq", &at_seq}}); !st) {
    return routes::WriteError(w, 400, "invalid request body: " + st.error().message());
  }
  if (workspace.empty()) return routes::WriteError(w, 400, "a workspace is required");
  std::string source = r.PathValue("sessionId");
  if (auto bad = routes::SessionIDRefusal(source)) return routes::WriteError(w, 400, *bad);
  auto project = store_->Project(workspace);
  if (!project) return routes::WriteError(w, 500, project.error().message());
  auto log = project->Load(source);
  if (!log) return routes::WriteError(w, 404, "no such conversation");
  auto owner = ActivityOwner(**log);
  if (!ActivityOpenTo(owner, account)) return routes::WriteError(w, 403, kOtherAccount);

  auto branch = project->Branch(source, at_seq);
  if (!branch) return routes::WriteError(w, 400, branch.error().message());
  if (owner) {
    // A copy left without its owner would be open to every account.
    auto refuse = [&](const char* text) {
      if (auto gone = project->Delete(*branch); !gone) platform::Logf("branch cleanup: {}", gone.error());
      routes::WriteError(w, 500, text);
    };
    auto copy = project->Load(*branch);
    if (!copy) return refuse("Brevon AI could not prepare the branch");
    // A copy cut before an account took over a conversation begun signed
    // out holds only the signed-out record, which is open to everyone.
    if (ActivityOwner(**copy) != owner) {
      auto stamped = (*copy)->Append(conversation::kActivityOwner,
                                     conversation::Payload::FromJson(json::Ordered{{"account", *owner}}));
      bool kept = stamped.has_value();
      if (kept) kept = project->Append(*branch, std::vector{*stamped}).has_value();
      if (!kept) return refuse("Brevon AI could not preserve branch access");
    }
  }
  int64_t used = at_seq;
  if (auto origin = project->BranchOrigin(*branch)) used = origin->AtSeq;
  routes::WriteJSON(
      w, 201,
      json::Ordered{{"sessionId", *branch}, {"branchedFrom", json::Ordered{{"sessionId", source}, {"atSeq", used}}}});
}

}  // namespace brevon::conversations
