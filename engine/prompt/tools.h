// The fixed order in which the model sees the tools.
#pragma once

#include <string>
#include <vector>

#include "engine/model/wire/request.h"
#include "platform/error.h"

namespace brevon::prompt {

// The schemas named by `order`, in that order, then every other schema sorted
// by name in byte order. The input is not changed. Fails with
// "assemble: duplicate tool %q" when two schemas share a name (whether or not
// the order names it), "assemble: tool order lists %q twice" and
// "assemble: tool order names unregistered tool %q".
platform::Result<std::vector<wire::ToolSchema>> CanonicalizeTools(const std::vector<wire::ToolSchema>& tools,
                                                                  const std::vector<std::string>& order);

}  // namespace brevon::prompt
