// The skills feature as one service: the personal store, the library that
// merges it with the built-in catalogue, the two-way sync with the account's
// cloud workspace, and their HTTP routes (RegisterSkillRoutes). Start-up
// builds one, opens its store, and hands it to the runner (the skill tool
// binds the library per turn) and to the API server (the routes).
//
// Threads: every operation may run on any thread at once with every other.
// The store's lock is the only lock the service takes; the account key is
// always worked out before it. The cloud is asked with it held only by the
// steps that must not interleave with a local edit: a sync after its list
// request, and the pull that settles a conflict.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/server.h"
#include "desktop/accounts/account.h"
#include "desktop/routes/table.h"
#include "desktop/skills/library.h"
#include "desktop/skills/store.h"
#include "desktop/skills/sync.h"

namespace brevon::skills {

class SkillService final : public SkillLibrary, public SkillTurnLibrary {
 public:
  // `current_account` gives the active account's key (empty when no one is
  // signed in) and guards itself. `cloud` is the account session the sync
  // reaches the cloud workspace through; while either of its views is
  // missing, every sync asks the user to sign in. The store stays closed
  // until Open.
  SkillService(routes::CurrentAccount current_account, accounts::SessionAccounts cloud);
  ~SkillService() override;
  SkillService(const SkillService&) = delete;
  SkillService& operator=(const SkillService&) = delete;

  // Opens the personal store in `dir` for the current account (start-up).
  // On failure the service stays without a store: its routes answer 503
  // with the failure's sentence and the library lists the built-ins alone.
  // An index that cannot be read is left as it is, and skills.lock stays
  // held as an open store would hold it; only a lock held elsewhere fails
  // with kSkillsLockedText.
  platform::Status Open(const std::string& dir);
  // Shutdown: releases the store's file lock; the store stays attached.
  void CloseSkills();
  // The personal store, or null when it is not open.
  LocalSkills* Store() const { return store_.get(); }
  std::string CurrentAccount() const { return current_account_(); }

  // Brings the account's skills of `project_id` (empty: its personal ones)
  // and the cloud workspace's into line, both ways. The list request runs
  // without the store lock; from then on the lock is held to the end, across
  // every cloud request. Runs on the caller's thread; cancelling `ctx`
  // cancels the request in flight. On failure `out` holds what was done by
  // then.
  platform::Status SyncSkills(const platform::Context& ctx, const std::string& account_key,
                              const std::string& project_id, SkillSyncResult& out);

  // The library as the current account sees it in `project` and the
  // conversation `session` (either may be empty).
  ScopedSkillLibrary LibraryFor(std::string project, std::string session) const;

  // The library bound to the current account and a turn's cloud project.
  std::shared_ptr<SkillLibrary> ForSkillTurn(const std::string& project_id) override;
  // The library as the current account sees it without a project.
  platform::Result<SkillInstructions> ReadSkill(const platform::Context& ctx, const std::string& id) override;
  platform::Status RecordSkillInvocation(const std::string& id, const std::string& session_id) override;
  std::vector<SkillMetadata> SkillLibraryMetadata() override;
  platform::Result<SkillFile> ReadSkillFile(const platform::Context& ctx, const std::string& id,
                                            const std::string& path) override;

 private:
  friend platform::Status RegisterSkillRoutes(platform::http::ServeMux& mux, SkillService& skills);
  using ResponseWriter = platform::http::ResponseWriter;
  using Request = platform::http::Request;

  // The routes (routes.cpp, sync_routes.cpp); their request checks have
  // passed.
  void ListLocalSkills(ResponseWriter& w, Request& r);
  void ReadLocalSkill(ResponseWriter& w, Request& r);
  void CreateLocalSkill(ResponseWriter& w, Request& r);
  void EditLocalSkill(ResponseWriter& w, Request& r);
  void DeleteLocalSkill(ResponseWriter& w, Request& r);
  // The checks every personal skill route makes after the origin: a store
  // (503), then the account header (409). Gives the account key, or nothing
  // when it has answered.
  std::optional<std::string> LocalSkillsReady(ResponseWriter& w, const Request& r) const;
  void ListLibrary(ResponseWriter& w, Request& r);
  void ReadLibrarySkill(ResponseWriter& w, Request& r);
  void SetLibrarySkillEnabled(ResponseWriter& w, Request& r);
  void ReadLibraryFile(ResponseWriter& w, Request& r);
  void CopyBuiltinSkill(ResponseWriter& w, Request& r);
  // The sync: its state, its start and conflict resolution.
  void SyncState(ResponseWriter& w, Request& r);
  void StartSync(ResponseWriter& w, Request& r);
  void ResolveConflict(ResponseWriter& w, Request& r, const std::string& account_key);

  // The account's cloud workspace when it is signed in, else null.
  accounts::WorkspaceAccount* SignedInCloud() const;
  // The steps of a sync below, each under the store's lock.
  // Downloads one cloud skill into the store (folder swap and save); a
  // failure leaves the folder and the record as they were.
  platform::Status PullSkill(const platform::Context& ctx, LocalSkills::Locked& store,
                             accounts::WorkspaceAccount& cloud, const std::string& account_key, bool personal,
                             const CloudSkill& skill);
  // Uploads one local skill and puts the updated record into the store
  // without saving.
  platform::Status PushSkill(const platform::Context& ctx, LocalSkills::Locked& store,
                             accounts::WorkspaceAccount& cloud, const std::string& account_key, LocalSkill record);
  platform::Status DeleteCloudSkill(const platform::Context& ctx, accounts::WorkspaceAccount& cloud,
                                    const std::string& account_key, const std::string& cloud_id, int64_t base_revision);
  // The cloud record of a local record's cloud copy; no lock needed.
  platform::Result<CloudSkill> FetchCloudSkill(const platform::Context& ctx, accounts::WorkspaceAccount& cloud,
                                               const std::string& account_key, const LocalSkill& record);

  routes::CurrentAccount current_account_;
  accounts::SessionAccounts cloud_;  // either view may be null
  // Set once at start-up, never replaced; guards itself (its lock).
  std::unique_ptr<LocalSkills> store_;
  // Set at start-up when the store could not be opened: why, in a sentence.
  std::string unavailable_;
  // skills.lock, held while an unreadable index keeps the store closed.
  std::optional<platform::fs::FileLock> held_lock_;
};

// The personal skill routes ("/api/local-skills"), the skill library routes
// ("/api/skills/library") and the sync routes ("/api/local-skills-sync"),
// each behind its request check. `skills` must outlive the mux.
platform::Status RegisterSkillRoutes(platform::http::ServeMux& mux, SkillService& skills);

}  // namespace brevon::skills
