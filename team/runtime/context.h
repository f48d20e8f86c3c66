// What a flexible worker knows of the project's history: a bounded context
// packet placed in its instructions, and the team_context tool that pages
// through the full texts behind it (every artifact, run report and recorded
// check) without touching the file system.
//
// A wave builds the sources and the evidence once, under the store lease,
// before any worker starts; afterwards all workers of the wave only read
// them, so nothing here locks. The packet carries short summaries only; a
// worker reads anything longer in pages of at most 6,000 bytes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "team/state.h"

namespace brevon::team {

class Store;

// Context key ("artifact/<kind>/<id>", "run/<task>", "check/<task>/<i>") to
// compact JSON text.
using ContextSources = std::map<std::string, std::string>;

inline constexpr size_t kPacketMaxBytes = 96000;
inline constexpr std::string_view kPacketTooBig = "task brief exceeds context budget; split or shorten it";

// The last three checks, a passed one without its output and a failed one
// with only the first and last 300 bytes of it.
std::vector<Check> compactChecks(const std::vector<Check>& checks);

// [{"key", "bytes"}] of every source but the checks, in key order: checks
// are reached through each run's "check_context_prefix".
platform::json::Value contextIndex(const ContextSources& sources);

// A bounded overview of the application source changed between `base` and
// HEAD in `folder` (dependencies, caches and framework runtime files left
// out), for QA to find its way; git's errors come back.
platform::Result<std::string> applicationChangeSummary(const platform::Context& ctx, const std::string& folder,
                                                       const std::string& base);

// The evidence entry of a task's latest run.
platform::json::Value evidenceEntry(const std::string& task_id, const Run& run);

// Everything a wave shares among its jobs.
struct WaveContext {
  std::shared_ptr<const ContextSources> sources;
  // Task id → evidence entry, for every task with a run.
  platform::json::Value evidence = platform::json::Value::object();
  // {"kind", "content"} of every brief, spec, design and integration
  // artifact, without its prototype HTML.
  platform::json::Value briefs = platform::json::Value::array();
  // Task id → the task artifact's content.
  std::map<std::string, platform::json::Value> tasks;
};

// Reads every artifact of the state; a failing read fails the whole.
platform::Result<WaveContext> buildWaveContext(const Store& store, const State& state);

// The packet of one job, without "merge_conflicts" and "change_summary",
// which need the worker's worktree. `previous`: the task's run before this
// attempt, if any.
platform::json::Value contextPacket(const WaveContext& wave, const std::string& task_id, const std::string& workspace,
                                    const std::string& branch, const Run* previous);

// The packet as the worker's instructions carry it, or kPacketTooBig when
// it is longer than 96,000 bytes.
platform::Result<std::string> encodePacket(const platform::json::Value& packet);

inline constexpr std::string_view kContextBadRequest = "Invalid context page request";
inline constexpr std::string_view kContextUnknownKey = "Unknown context key; use the supplied context_index";
inline constexpr std::string_view kContextBadRange = "Invalid context page range";
inline constexpr std::string_view kContextOffsetPastEnd = "Context offset exceeds source length";

// "team_context": one page of a source, counted in characters (an invalid
// byte counts as one replacement character), at most 6,000 characters and
// 6,000 bytes; 4,000 characters by default. Read-only; every failure is an
// error result.
class CachedContextTool : public tools::Tool {
 public:
  static constexpr int64_t kMaxPage = 6000;
  static constexpr int64_t kDefaultPage = 4000;

  explicit CachedContextTool(std::shared_ptr<const ContextSources> sources) : sources_(std::move(sources)) {}

  tools::Definition Definition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  std::shared_ptr<const ContextSources> sources_;
};

}  // namespace brevon::team
