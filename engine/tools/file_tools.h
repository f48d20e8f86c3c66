// The workspace's file tools: read, write, edit, glob and grep.
//
// Each tool holds only the turn's Workspace and keeps no state between
// calls, so one object serves concurrent calls. Every path argument passes
// the workspace's confinement: read and grep through Resolve, write and edit
// through ResolveWritable; glob always covers the whole workspace. Results
// name files in display form.
#pragma once

#include <memory>

#include "engine/tools/tool.h"
#include "engine/tools/workspace.h"

namespace brevon::tools {

std::shared_ptr<Tool> NewReadTool(Workspace ws);
std::shared_ptr<Tool> NewWriteTool(Workspace ws);
std::shared_ptr<Tool> NewEditTool(Workspace ws);
std::shared_ptr<Tool> NewGlobTool(Workspace ws);
std::shared_ptr<Tool> NewGrepTool(Workspace ws);

// Limits of the file tools.
inline constexpr long long kReadHead = 32768;
inline constexpr long long kReadTail = 4096;
inline constexpr long long kGlobMaxPaths = 200;
inline constexpr int kGrepMaxHits = 200;
inline constexpr size_t kGrepBinaryProbe = 8000;

}  // namespace brevon::tools
