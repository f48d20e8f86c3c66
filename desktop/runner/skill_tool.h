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
#include "desktop/skills/library.h"
#include "desktop/runner/runner.h"

namespace brevon::runner {

class InstalledSkillTool : public tools::Tool {
 public:
  // `skills` are the entries enabled when the turn started; `events` outlive
  // the turn's tools.
  InstalledSkillTool(std::shared_ptr<skills::SkillLibrary> library, std::vector<skills::SkillMetadata> skills,
                     std::string session_id, turns::Events& events)
      : library_(std::move(library)), skills_(std::move(skills)), session_id_(std::move(session_id)), events_(events) {}

  tools::Definition Definition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  std::shared_ptr<skills::SkillLibrary> library_;
  std::vector<skills::SkillMetadata> skills_;
  std::string session_id_;
  turns::Events& events_;
};

// The runner's Skills hook: per turn it binds the library to the turn's
// account and cloud project and registers the tool when at least one skill
// is enabled. `libraries` is held weakly: start-up owns it, and a turn that
// outlives it runs without the tool.
ToolRegistration RegisterSkills(std::weak_ptr<skills::SkillTurnLibrary> libraries);

}  // namespace brevon::runner
