// Runs one call of a file tool over a folder and prints what the model would
// see, so the tool can be timed as a whole process beside other programs:
//   tool_run grep /path/to/tree '{"pattern":"needle_marker"}'
#include <cstdio>
#include <string>

#include "engine/tools/file_tools.h"
#include "engine/tools/workspace.h"
#include "platform/context.h"

int main(int argc, char** argv) {
  using namespace brevon;
  if (argc != 4) {
    std::fprintf(stderr, "usage: tool_run grep|glob|read FOLDER ARGUMENTS-JSON\n");
    return 2;
  }
  const std::string tool_name = argv[1];
  auto ws = tools::NewWorkspace(argv[2]);
  if (!ws) {
    std::fprintf(stderr, "%s\n", ws.error().message().c_str());
    return 1;
  }
  std::shared_ptr<tools::Tool> tool;
  if (tool_name == "grep") tool = tools::NewGrepTool(*ws);
  if (tool_name == "glob") tool = tools::NewGlobTool(*ws);
  if (tool_name == "read") tool = tools::NewReadTool(*ws);
  if (!tool) {
    std::fprintf(stderr, "tool_run: unknown tool %s\n", argv[1]);
    return 2;
  }
  auto r = tool->Execute(platform::Context::Background(), argv[3]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  for (const auto& b : r->Content) std::fwrite(b.Text.data(), 1, b.Text.size(), stdout);
  std::fputc('\n', stdout);
  return r->IsError ? 1 : 0;
}
