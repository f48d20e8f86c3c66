// glob: workspace paths matching a pattern, over the whole tree every call.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "engine/tools/bound.h"
#include "engine/tools/file_common.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/tool_args.h"
#include "platform/fs/glob.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"
#include "platform/fs/walk.h"
#include "platform/pool.h"
#include "engine/tools/names.h"

namespace brevon::tools {

namespace {

// Execute gathers matches from a parallel walk into one list, sorts it, cuts it to kGlobMaxPaths
// and joins it into text with a notice of what was cut.
class GlobTool : public Tool {
 public:
  explicit GlobTool(Workspace ws) : ws_(std::move(ws)) {}

  tools::Definition Definition() const override {
    return {.Name = std::string(tools::names::kGlob),
            .Description =
                "Find files by path pattern. Supports ** to match across directories, for example **/*.go. Results are "
                "sorted and relative to the workspace root.",
            .Parameters = filetools::Schema({{"pattern", "string", "Glob pattern, for example **/*.go."}}, {"pattern"}),
            .ReadOnly = true};
  }

  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view raw) const override {
    std::string pattern;
    if (auto bad = ReadArguments("glob", raw, {{"pattern", &pattern}})) return *bad;
    // Trimmed for this test only; the matcher gets the pattern with its spaces kept.
    if (platform::utf8::TrimSpace(pattern).empty()) return ErrorResult("glob: a pattern is required.");

    const platform::glob::PathPattern matcher(pattern);
    std::vector<std::string> found;
    std::mutex found_mu;  // guards `found`: the walk visits from several threads
    std::atomic<size_t> visited{0};
    // An unreadable root lists nothing, like any unreadable folder. The
    // result is sorted, so the walk's order does not matter.
    (void)platform::walk::WalkParallel(ws_.Root(), platform::UsableCpus(), [&](const platform::walk::Entry& e) {
      // fetch_add returns the old count, so the context is checked on the 1024th entry, the 2048th
      // and so on, counted over all threads together. Relaxed order is enough because the counter
      // guards no other data.
      if ((visited.fetch_add(1, std::memory_order_relaxed) & 1023) == 1023 && ctx.Done()) {
        return platform::walk::Action::kStop;
      }
      if (e.type == platform::walk::Type::kDir) {
        // Folders return before the match below, so they are walked into but never listed
        // themselves.
        return e.name == ".git" ? platform::walk::Action::kSkip : platform::walk::Action::kContinue;
      }
      // Matching runs outside the lock, so threads wait for each other only to append.
      if (matcher.Match(e.rel)) {
        std::scoped_lock lock(found_mu);
        found.emplace_back(e.rel);
      }
      return platform::walk::Action::kContinue;
    });
    // Tested before the empty check: a cancelled walk leaves a partial list, which must not pass
    // for a full answer or for "No files match".
    if (ctx.Done()) return ErrorResult("glob: " + ctx.Err()->message());
    if (found.empty()) return Text(fmt::format("No files match {}.", platform::Quote(pattern)));
    // Sorting has to come before the cut, or which paths survive would depend on thread timing.
    std::sort(found.begin(), found.end());
    auto bounded = BoundItems(std::move(found), kGlobMaxPaths);
    std::string text;
    for (size_t i = 0; i < bounded.Items.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(bounded.Items[i]);
    }
    return TextWithNotice(text, bounded.Omitted);
  }

 private:
  Workspace ws_;
};

}  // namespace

std::shared_ptr<Tool> NewGlobTool(Workspace ws) { return std::make_shared<GlobTool>(std::move(ws)); }

}  // namespace brevon::tools
