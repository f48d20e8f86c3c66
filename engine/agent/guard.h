// The permission gate every tool call passes, and the agent's log seen as the
// conversation view that guards receive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/safety/audit/transcript.h"
#include "engine/conversation/log.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::agent {

// What a guard decided about a call it did not fail: run it, or refuse it
// with a text the model receives as the call's error result, word for word.
struct Verdict {
  enum class Kind { kRun, kRefuse };

  Kind kind = Kind::kRun;
  std::string refusal;  // kRefuse only
  // The call runs on a policy's or a reviewer's word, not a person's: what
  // it starts is confined where the tool can confine it.
  bool unasked = false;

  static Verdict Run() { return {}; }
  static Verdict RunUnasked() { return {.kind = Kind::kRun, .refusal = {}, .unasked = true}; }
  static Verdict Refuse(std::string text) { return {.kind = Kind::kRefuse, .refusal = std::move(text)}; }
  bool runs() const { return kind == Kind::kRun; }

  // The same decision: who gave it is not part of it.
  friend bool operator==(const Verdict& a, const Verdict& b) { return a.kind == b.kind && a.refusal == b.refusal; }
};

// Permit may be called from several threads at once (parallel read-only
// calls, child agents of parallel delegated tasks).
class Guard {
 public:
  virtual ~Guard() = default;
  // A verdict: the call runs or is refused. An error that is or wraps an
  // audit::ApprovalRequired: the turn pauses for the user's explicit
  // consent (a pause travels as an error because it also ends the batch,
  // the run and a child agent's delegated task). Any other error fails the
  // call and ends the turn. `ctx` carries the call id and, when live output
  // is collected, the call's output observer.
  virtual platform::Result<Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                           std::string_view arguments, bool read_only,
                                           const audit::Transcript& transcript) = 0;
};

// The log's model-visible messages as turns: role, source and the text
// blocks joined with nothing between them. Built afresh on every call.
class LogTranscript : public audit::Transcript {
 public:
  explicit LogTranscript(std::shared_ptr<const conversation::Log> log) : log_(std::move(log)) {}
  std::vector<audit::Turn> Turns() const override;

 private:
  std::shared_ptr<const conversation::Log> log_;
};

}  // namespace brevon::agent
