// The contract of everything the agent can call.
#pragma once

#include <string>
#include <string_view>

#include "engine/tools/result.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::tools {

struct Definition {
  // The name the model calls: unique in a registry, not blank, without
  // spaces, tabs or newlines.
  std::string Name;
  // What the model is told about the tool; not blank.
  std::string Description;
  // Raw JSON text of a JSON Schema object describing the arguments.
  std::string Parameters;
  // Passed through to the model request's schema: the model loads this
  // tool's schema on demand.
  bool DeferLoad = false;
  // The call changes nothing: read-only calls of one answer may run in
  // parallel, and the permission guard sees the flag.
  bool ReadOnly = false;

  friend bool operator==(const Definition&, const Definition&) = default;
};

// One tool object serves every call of its turn, several of them at once
// (read-only calls run in parallel), so both operations are const and keep
// no per-call state in the object.
class Tool {
 public:
  virtual ~Tool() = default;

  // The same value every time: the registry reads it once at registration,
  // the tool batch again before each call for the read-only flag.
  virtual tools::Definition Definition() const = 0;

  // Runs one call. `ctx` is the call's cancellation context carrying the
  // call's values (call_context.h, output.h); `arguments` is the raw JSON
  // text the model sent. A problem the model can act on is a Result with
  // IsError set; the error return is only for failures that leave nothing
  // for the model. Honours cancellation: returns promptly when ctx is done.
  virtual platform::Result<Result> Execute(const platform::Context& ctx, std::string_view arguments) const = 0;
};

}  // namespace brevon::tools
