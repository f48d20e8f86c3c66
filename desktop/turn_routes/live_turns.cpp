/*
 * Keeps the table of live turns and decides whether a new chat turn or a scheduled local run may
 * begin. NewTurn and StartLocalIfIdle each check and change the state in one hold of mu_, so
 * neither can slip in between the other's check and its update. FinishTurn takes a turn out of the
 * table; if its run is still going, an entry in winding_ blocks the same conversation until a
 * later NewTurn finds the run over.
 */
#include "desktop/turn_routes/live_turns.h"

#include "platform/crypto.h"
#include "desktop/activity/activity_event.h"

namespace brevon::turn_routes {

using platform::Fail;

platform::Result<std::shared_ptr<LiveTurn>> LiveTurns::NewTurn(const std::string& workspace,
                                                               const std::string& session_id,
                                                               platform::CancelFunc cancel) {
  auto id = platform::crypto::RandomBase32(26);
  if (!id) return Fail(id.error());
  // Two spellings of one folder name one conversation file.
  auto resolved = activity::ResolveActivityWorkspace(workspace);
  // If the folder cannot be resolved, the path as given serves as the key.
  std::string key = resolved ? *resolved : workspace;
  std::scoped_lock lock(mu_);
  if (local_running_) return Fail(std::string(kLocalTaskRunningText));
  // Pruned before the busy checks, so a run that has ended no longer refuses a new turn.
  std::erase_if(winding_, [](const Winding& e) {
    auto turn = e.turn.lock();
    return !turn || !turn->RunGoing();
  });
  for (const auto& [_, e] : turns_) {
    if (e.turn->session_id() == session_id && e.resolved_workspace == key) {
      return Fail(std::string(kConversationBusyText));
    }
  }
  for (const Winding& e : winding_) {
    if (e.session_id == session_id && e.resolved_workspace == key) return Fail(std::string(kConversationBusyText));
  }
  auto turn = std::make_shared<LiveTurn>(CurrentAccount(), "turn-" + *id, workspace, session_id, std::move(cancel),
                                         account_key_);
  turns_[turn->id()] = Entry{turn, key};
  return turn;
}

void LiveTurns::FinishTurn(const std::shared_ptr<LiveTurn>& turn) {
  turn->MarkFinished();
  // Asked before the table's lock is taken; a run that ends meanwhile is
  // dropped from winding_ at the next registration.
  const bool going = turn->RunGoing();
  std::scoped_lock lock(mu_);
  auto it = turns_.find(turn->id());
  // A repeated call finds no entry and stops here, so a turn is put in winding_ at most once.
  if (it == turns_.end() || it->second.turn != turn) return;
  if (going) winding_.push_back(Winding{turn, turn->session_id(), std::move(it->second.resolved_workspace)});
  turns_.erase(it);
}

std::shared_ptr<LiveTurn> LiveTurns::Find(const std::string& id) const {
  std::scoped_lock lock(mu_);
  auto it = turns_.find(id);
  // A turn of another account gives the same null as an unknown id.
  if (it == turns_.end() || it->second.turn->owner() != CurrentAccount()) return nullptr;
  return it->second.turn;
}

std::vector<std::shared_ptr<LiveTurn>> LiveTurns::Snapshot() const {
  std::scoped_lock lock(mu_);
  std::vector<std::shared_ptr<LiveTurn>> out;
  for (const auto& [_, e] : turns_) out.push_back(e.turn);
  return out;
}

bool LiveTurns::AnyLive() const {
  std::scoped_lock lock(mu_);
  return !turns_.empty();
}

void LiveTurns::SetLocalRunning(bool running) {
  std::scoped_lock lock(mu_);
  local_running_ = running;
}

bool LiveTurns::StartLocalIfIdle(const std::function<bool()>& start) {
  std::scoped_lock lock(mu_);
  if (!turns_.empty() || local_running_) return false;
  // Called with mu_ held, so no turn can register between the idle check and the flag. If it
  // returns false, the flag stays clear.
  if (!start()) return false;
  local_running_ = true;
  return true;
}

bool LiveTurns::LocalRunning() const {
  std::scoped_lock lock(mu_);
  return local_running_;
}

std::vector<std::shared_ptr<activity::LiveSession>> LiveTurns::Sessions() const {
  auto turns = Snapshot();
  return {turns.begin(), turns.end()};
}

}  // namespace brevon::turn_routes
