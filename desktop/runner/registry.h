// The built-in tools of a turn.
#pragma once

#include <functional>
#include <memory>

#include "engine/tools/registry.h"
#include "engine/tools/terminals.h"
#include "engine/tools/workspace.h"
#include "platform/error.h"
#include "desktop/runner/scheduled_file_tool.h"

namespace brevon::runner {

// terminal, read, write, edit, glob, grep, webfetch, browser and bash on the
// workspace, registered in that order; a null manager is replaced by a new,
// empty one. With a task folder, write and edit are its confined file tool.
// The first registration error is returned. Unasked commands of bash and
// terminal run in one sandbox on the workspace; `isolation_notice` says
// whether a reduced sandbox is yet to be pointed out in this conversation.
platform::Result<std::shared_ptr<tools::Registry>> BuildRegistry(const tools::Workspace& ws,
                                                                 std::shared_ptr<tools::Terminals> manager,
                                                                 std::shared_ptr<TaskFolder> folder = nullptr,
                                                                 std::function<bool()> isolation_notice = nullptr);

}  // namespace brevon::runner
