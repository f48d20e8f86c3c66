// The read-only view of a conversation that guards, classifiers and
// reviewers receive with every tool call.
#pragma once

#include <string>
#include <vector>

namespace brevon::audit {

// One entry of the conversation as the model sees it.
struct Turn {
  std::string Role;    // "system", "user", "assistant" or "tool"
  std::string Source;  // "user", "approval_request", "runner", "compaction", "tool:<name>", ...
  std::string Text;
};

// Implemented by the agent over its event log. Turns() builds a fresh list on
// every call, so a guard always sees the conversation of the moment; it must
// be safe to call from several threads at once (parallel read-only calls and
// child agents share one guard).
class Transcript {
 public:
  virtual ~Transcript() = default;
  virtual std::vector<Turn> Turns() const = 0;
};

}  // namespace brevon::audit
