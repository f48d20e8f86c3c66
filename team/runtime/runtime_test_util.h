// What the team runtime's tests share: the names they all use, a runtime
// whose agents talk to a fake gateway, and scripted workers that write and
// commit in their own worktrees.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
