// The skill library: the built-in skills merged with the active account's
// personal skills, each with the account's preferences (paused, last use,
// conversations). The agent's skill tool and the interface read it.
//
// Threads: every operation may run at once with every other and with the
// sync. The store's lock is the only lock; the account key is always worked
// out before it is taken.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "desktop/skills/document.h"
#include "desktop/skills/store.h"

namespace brevon::skills {

// One entry of the merged list.
struct SkillMetadata {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Origin;  // "builtin", "personal" or "project"
  std::string Scope;   // "device" for built-ins, else the origin
  std::string Category;
  bool Enabled = false;
  bool ReadOnly = false;
  std::string Version;
  std::string Source;
  std::string SourceURL;
  std::string License;
  std::string ProjectID;
  std::string LocalSlug;
  std::string LastUsedAt;
  int64_t SessionCount = 0;
  bool UsedInSession = false;
};
platform::json::Ordered ToJson(const SkillMetadata& m);
platform::json::Ordered ToJson(const SkillFile& f);

// One skill read in full. Built-in skills list their resource paths with
// empty contents; personal skills carry every resource's text.
struct SkillInstructions {
  SkillMetadata Metadata;
  std::string Document;
  std::string Body;
  std::vector<SkillFile> Files;
};

class SkillLibrary {
 public:
  virtual ~SkillLibrary() = default;
  // The skill, which must be enabled.
  virtual platform::Result<SkillInstructions> ReadSkill(const platform::Context& ctx, const std::string& id) = 0;
  // Records one use (last use, conversation) in the account's preference.
  virtual platform::Status RecordSkillInvocation(const std::string& id, const std::string& session_id) = 0;
  virtual std::vector<SkillMetadata> SkillLibraryMetadata() = 0;
  // One resource of the skill, which must be enabled.
  virtual platform::Result<SkillFile> ReadSkillFile(const platform::Context& ctx, const std::string& id,
                                                    const std::string& path) = 0;
};

// What binds the library to one turn: its account as it is now and the
// turn's cloud project.
class SkillTurnLibrary {
 public:
  virtual ~SkillTurnLibrary() = default;
  virtual std::shared_ptr<SkillLibrary> ForSkillTurn(const std::string& project_id) = 0;
};

// Where a scoped library looks: the account key as it is now, and the
// personal store (absent when it could not be opened).
struct SkillSources {
  std::function<std::string()> current_account;
  LocalSkills* store = nullptr;
};

// The library as one caller sees it: made for one account, project and
// conversation; a plain value holding no lock or cache of its own. The
// sources must outlive it (the service's do: they live for the process).
class ScopedSkillLibrary : public SkillLibrary {
 public:
  ScopedSkillLibrary(SkillSources sources, std::string account, std::string project, std::string session)
      : src_(std::move(sources)),
        account_(std::move(account)),
        project_(std::move(project)),
        session_(std::move(session)) {}

  platform::Result<SkillInstructions> ReadSkill(const platform::Context& ctx, const std::string& id) override;
  platform::Status RecordSkillInvocation(const std::string& id, const std::string& session_id) override;
  std::vector<SkillMetadata> SkillLibraryMetadata() override;
  platform::Result<SkillFile> ReadSkillFile(const platform::Context& ctx, const std::string& id,
                                            const std::string& path) override;

  // The merged list, read through `store`: the store's lock, null when
  // there is no store.
  std::vector<SkillMetadata> Metadata(const LocalSkills::Locked* store) const;
  // The skill, enabled or (when `need_enabled` is false) not.
  platform::Result<SkillInstructions> Read(const std::string& id, bool need_enabled) const;
  platform::Result<SkillFile> ReadFile(const platform::Context& ctx, const std::string& id, const std::string& path,
                                       bool need_enabled) const;

  const std::string& Account() const { return account_; }

 private:
  SkillSources src_;
  std::string account_;
  std::string project_;
  std::string session_;
};

}  // namespace brevon::skills
