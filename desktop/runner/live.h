// The turn's live settings and its approval bridge.
#pragma once

#include <memory>
#include <mutex>

#include "engine/agent/agent.h"
#include "engine/safety/permission/guard.h"
#include "desktop/turns/events.h"
#include "desktop/runner/derive.h"
#include "platform/thread_annotations.h"

namespace brevon::runner {

// The permission guard's prompter: every question goes to the turn's events,
// and its answer (or error) comes back unchanged.
class Approver : public permission::Prompter {
 public:
  explicit Approver(turns::Events& events) : events_(events) {}
  platform::Result<permission::Answer> Ask(const platform::Context& ctx, const permission::Request& req) override;

 private:
  turns::Events& events_;
};

// Changes a running turn's model, thinking, web search and permission mode
// from its next step on. Apply runs on the settings request's thread while
// the agent runs; mu_ serialises whole changes and is taken before the
// agent's or the guard's own lock, one operation at a time. The mirror
// keeps the mode flags the prompt's mode text is built from.
class LiveSettings {
 public:
  LiveSettings(std::shared_ptr<permission::Guard> guard, std::shared_ptr<agent::Agent> agent, Modes modes)
      : guard_(std::move(guard)), agent_(std::move(agent)), mirror_(modes) {}

  void Apply(const turns::TurnSettings& settings);
  bool AutoOn() const { return guard_->Policy().Auto; }

 private:
  std::mutex mu_;  // held for a whole Apply
  std::shared_ptr<permission::Guard> guard_;
  std::shared_ptr<agent::Agent> agent_;
  Modes mirror_ GUARDED_BY(mu_);  // plan, full auto and approve for me; auto_ unused
};

}  // namespace brevon::runner
