// The permission gate every tool call passes, and the agent's log seen as the
// conversation view that guards receive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/transcript.h"
#include "internal/session/log.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::agent {

// Permit may be called from several threads at once (parallel read-only
// calls, child agents of parallel delegated tasks).
class Guard {
 public:
  virtual ~Guard() = default;
  // An empty text: the call may run. A non-empty text: the call is refused
  // and the text becomes its error result, word for word. An error that is
  // or wraps an audit::ApprovalRequired: the turn pauses for the user's
  // explicit consent. Any other error fails the call and ends the turn.
  // `ctx` carries the call id and, when live output is collected, the call's
  // output observer.
  virtual platform::Result<std::string> Permit(const platform::Context& ctx, std::string_view tool,
                                               std::string_view arguments, bool read_only,
                                               const audit::Transcript& transcript) = 0;
};

// The log's model-visible messages as turns: role, source and the text
// blocks joined with nothing between them. Built afresh on every call.
class LogTranscript : public audit::Transcript {
 public:
  explicit LogTranscript(std::shared_ptr<const session::Log> log) : log_(std::move(log)) {}
  std::vector<audit::Turn> Turns() const override;

 private:
  std::shared_ptr<const session::Log> log_;
};

}  // namespace brevon::agent
