// The agent's `skill` tool over the skills library: its description lists
// the enabled skills (id, name, description only); a call loads one skill's
// full guidance or one of its resources, records the use and reports it as
// activity. Loaded text is framed as untrusted guidance that grants nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/tools/tool.h"
#include "desktop/turns/events.h"
#include "desktop/api/skill_library.h"
#include "desktop/runner/runner.h"

namespace brevon::runner {

class InstalledSkillTool : public tools::Tool {
 public:
  // `skills` are the entries enabled when the turn started; `events` outlive
  // the turn's tools.
  InstalledSkillTool(std::shared_ptr<api::SkillLibrary> library, std::vector<api::SkillMetadata> skills,
                     std::string session_id, turns::Events& events)
      : library_(std::move(library)), skills_(std::move(skills)), session_id_(std::move(session_id)), events_(events) {}

  tools::Definition Definition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  std::shared_ptr<api::SkillLibrary> library_;
  std::vector<api::SkillMetadata> skills_;
  std::string session_id_;
  turns::Events& events_;
};

// The runner's Skills hook: per turn it binds the library to the turn's
// account and cloud project and registers the tool when at least one skill
// is enabled. `libraries` is held weakly: the server that provides it also
// owns the runner.
ToolRegistration RegisterSkills(std::weak_ptr<api::SkillTurnLibrary> libraries);

}  // namespace brevon::runner
