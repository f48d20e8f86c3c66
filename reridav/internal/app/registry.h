// The built-in tools of a turn.
#pragma once

#include <memory>

#include "internal/tools/registry.h"
#include "internal/tools/terminals.h"
#include "internal/tools/workspace.h"
#include "platform/error.h"

namespace brevon::app {

// terminal, read, write, edit, glob, grep, webfetch, browser and bash on the
// workspace, registered in that order; a null manager is replaced by a new,
// empty one. The first registration error is returned.
platform::Result<std::shared_ptr<tools::Registry>> BuildRegistry(const tools::Workspace& ws,
                                                                  std::shared_ptr<tools::Terminals> manager);

}  // namespace brevon::app
