/*
 * Ties the personal skill store to whichever account is signed in when a call arrives. Open runs
 * once at start-up and keeps either the opened store or the reason it failed. Each library
 * operation then builds a short-lived ScopedSkillLibrary from the account key and the store
 * pointer, so a change of account shows at the next call.
 */
#include "desktop/skills/service.h"

namespace brevon::skills {

SkillService::SkillService(routes::CurrentAccount current_account, accounts::SessionAccounts cloud)
    : current_account_(std::move(current_account)), cloud_(std::move(cloud)) {}

SkillService::~SkillService() = default;

platform::Status SkillService::Open(const std::string& dir) {
  auto opened = LocalSkills::Open(dir, CurrentAccount());
  if (opened) {
    store_ = std::move(*opened);
    return platform::Ok();
  }
  unavailable_ = opened.error().message();
  if (platform::Is(opened.error(), ErrSkillIndexUnreadable())) {
    // The store let go of the lock with the failure; a second instance must
    // still find it taken.
    auto lock = LockSkills(dir);
    // If another instance took the lock in between, the caller gets that error, while
    // `unavailable_` keeps the index problem.
    if (!lock) return platform::Fail(lock.error());
    held_lock_ = std::move(*lock);
  }
  return platform::Fail(opened.error());
}

void SkillService::CloseSkills() {
  if (store_) store_->Close();
  held_lock_.reset();
}

// The library borrows the raw store pointer, null while the store is closed, so neither it nor the
// shared copy from ForSkillTurn may outlive this service.
ScopedSkillLibrary SkillService::LibraryFor(std::string project, std::string session) const {
  return ScopedSkillLibrary(SkillSources{current_account_, store_.get()}, CurrentAccount(), std::move(project),
                            std::move(session));
}

std::shared_ptr<SkillLibrary> SkillService::ForSkillTurn(const std::string& project_id) {
  return std::make_shared<ScopedSkillLibrary>(LibraryFor(project_id, ""));
}

platform::Result<SkillInstructions> SkillService::ReadSkill(const platform::Context& ctx, const std::string& id) {
  return LibraryFor("", "").ReadSkill(ctx, id);
}

platform::Status SkillService::RecordSkillInvocation(const std::string& id, const std::string& session_id) {
  return LibraryFor("", "").RecordSkillInvocation(id, session_id);
}

std::vector<SkillMetadata> SkillService::SkillLibraryMetadata() { return LibraryFor("", "").SkillLibraryMetadata(); }

platform::Result<SkillFile> SkillService::ReadSkillFile(const platform::Context& ctx, const std::string& id,
                                                        const std::string& path) {
  return LibraryFor("", "").ReadSkillFile(ctx, id, path);
}

}  // namespace brevon::skills
