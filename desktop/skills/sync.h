// The cloud workspace's skill records as the two-way skill sync reads them,
// the outcome of one sync, and the status a sync failure is answered with.
// The sync itself is SkillService::Sync (service.h); the conflict
// resolution is one of its routes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json/json.h"
#include "desktop/skills/document.h"

namespace brevon::skills {

// One skill as the cloud lists it. Keys the sync does not use are read
// and kept only so the record is whole.
struct CloudSkill {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Dialect;
  bool Enabled = false;
  int64_t Revision = 0;
  std::string ContentHash;
  std::string Source;
  std::string ProjectID;
  std::string BundleHash;  // empty when the cloud does not report one
  std::string Category;
  std::string License;
  std::string SourceURL;
  std::string UpdatedAt;
  std::string DeletedAt;  // not empty once deleted in the cloud
};

// One skill read in full.
struct CloudSkillDetail {
  CloudSkill Skill;
  std::string Body;
  std::string Document;  // the whole SKILL.md; may be empty
  std::vector<SkillFile> Files;
};

// The outcome of one sync.
struct SkillSyncResult {
  int Pulled = 0;
  int Pushed = 0;
  int Deleted = 0;
  int Conflicts = 0;
  int Unchanged = 0;
  std::map<std::string, std::string> States;  // slug to sync state
  std::string SyncedAt;                       // RFC 3339, UTC
  int CloudCount = 0;
};

platform::json::Ordered ToJson(const SkillSyncResult& r);

// The cause of a pull that failed because the cloud's skill can never be
// stored here (an invalid document or resource): the sync skips that skill.
const platform::Error& ErrInvalidCloudSkill();

// Readers of a workspace reply: {"data": list}, {"data": detail} and
// {"data": record}. Unknown keys are ignored, missing ones stay empty; a
// key of the wrong type fails.
platform::Result<std::vector<CloudSkill>> DecodeCloudSkillList(std::string_view reply);
platform::Result<CloudSkillDetail> DecodeCloudSkillDetail(std::string_view reply);
platform::Result<CloudSkill> DecodeCloudSkill(std::string_view reply);

// The "files" list of `record` (a request or a reply carrying a skill's
// files): set only when present and not null; a null entry is an empty file.
platform::Status ReadSkillFiles(const platform::json::Value& obj, std::string_view record,
                                std::optional<std::vector<SkillFile>>& out);

// The HTTP status for a failure of the sync or of reading a cloud copy,
// chosen by the words of its text: "sign in" 401; "could not" or
// "unavailable" 502; anything else 400. No error gives 200.
int SyncStatus(const platform::Status& failure);

}  // namespace brevon::skills
