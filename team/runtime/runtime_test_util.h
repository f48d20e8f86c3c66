// What the team runtime's tests share: the names they all use, a runtime
// whose agents talk to a fake gateway, and scripted workers that write and
// commit in their own worktrees.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/llm/http_provider.h"
#include "platform/context.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/runtime/runtime.h"
#include "team/test_fixture.h"
#include "team/workspace.h"
#include "testkit/fake_gateway.h"

namespace brevon::team {

using platform::Context;
namespace json = platform::json;
using testing::ErrorOf;
using testing::J;
using testing::MustApprove;
using testing::MustSave;
using testing::OpenStore;
using testing::TempDir;
using testkit::FakeGateway;
using testkit::Lane;
using testkit::Reply;
using testkit::ToolCallSpec;

namespace testing {

// Points the runtime's agents at `gw`, which serves the one model "house",
// and gives the turn ten steps.
inline void UseGateway(FakeGateway& gw, Runtime& rt) {
  gw.SetModels({{{"id", "house"}, {"context_window", 200000}, {"max_output_tokens", 4096}}});
  auto provider = std::make_shared<llm::HTTPProvider>();
  provider->BaseURL = gw.base_url();
  provider->Model = "house";
  rt.Provider = provider;
  rt.Assembly.Model = "house";
  rt.Assembly.MaxTokens = 8000;
  rt.MaxSteps = 10;
}

// What a scripted worker does in its worktree before it reports.
using WorkerScript = std::function<void(const Context& ctx, const FlexibleJob& job, team::Run& run)>;

// Workers that each run their task's script instead of an agent, on the
// wave's own threads: the test sets `scripts` and `errors` before a wave
// starts, and they are only read while it runs.
class ScriptedWorkers {
 public:
  std::map<std::string, WorkerScript> scripts;
  // What the task's job gives back as a failure before its agent would
  // have run, after its script.
  std::map<std::string, std::string> errors;
  // What a task without a script runs; nothing when empty.
  WorkerScript fallback;

  // Makes these the runtime's workers; they must outlive its waves.
  void Install(Runtime& rt) {
    rt.RunJob = [this](const Context& ctx, const FlexibleJob& job, team::Run run) {
      {
        std::scoped_lock lock(mu_);
        jobs_.push_back(job);
      }
      const auto script = scripts.find(job.id);
      if (script != scripts.end()) {
        script->second(ctx, job, run);
      } else if (fallback) {
        fallback(ctx, job, run);
      }
      FlexibleOutcome out{.run = std::move(run), .err = std::nullopt};
      if (auto err = errors.find(job.id); err != errors.end()) out.err = platform::Error(err->second);
      return out;
    };
  }

  // The jobs started so far, in the order they started.
  std::vector<FlexibleJob> Jobs() const {
    std::scoped_lock lock(mu_);
    return jobs_;
  }
  std::vector<std::string> Started() const {
    std::vector<std::string> ids;
    for (const FlexibleJob& job : Jobs()) ids.push_back(job.id);
    return ids;
  }

  void Clear() {
    std::scoped_lock lock(mu_);
    scripts.clear();
    errors.clear();
    jobs_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards jobs_
  std::vector<FlexibleJob> jobs_;
};

// Writes a file of the worker's worktree, creating its folders.
inline void WriteIn(const FlexibleJob& job, std::string_view rel, std::string_view data) {
  const std::string file = platform::path::Join(job.root, rel);
  ASSERT_TRUE(platform::fs::MkdirAll(platform::path::Dir(file), 0700));
  ASSERT_TRUE(platform::fs::WriteFile(file, data, 0644));
}

// Commits the worktree the way the end of a worker's run does, as
// "Team task <id>: <why>", and keeps the commit in the run.
inline void CommitJob(const Context& ctx, const FlexibleJob& job, team::Run& run, std::string_view why) {
  ExecutionWorkspace scratch;
  auto commit = checkpoint(ctx, job.root, scratch, "Team task " + job.id + ": " + std::string(why));
  ASSERT_TRUE(commit) << ErrorOf(commit);
  run.Commit = *commit;
}

}  // namespace testing
}  // namespace brevon::team
