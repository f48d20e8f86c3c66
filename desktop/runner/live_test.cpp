/*
 * Checks that a settings change reaches the agent's prompt assembly and the guard's policy
 * together. Start builds both from the same modes and hands them to LiveSettings, so each test can
 * apply a change and then read the two back. No turn is run, so only the stored state is compared.
 */
#include "desktop/runner/live.h"

#include <gtest/gtest.h>

#include "engine/model/llm/http_provider.h"
#include "engine/conversation/log.h"
#include "engine/tools/registry.h"

namespace brevon::runner {
namespace {

std::string PolicyText(const prompt::Config& cfg) {
  for (const auto& s : cfg.Guidance) {
    if (s.Name == kPolicyModeName) return s.Text;
  }
  return "";
}

struct Turn {
  std::shared_ptr<permission::Guard> guard;
  std::shared_ptr<agent::Agent> agent;
  std::unique_ptr<LiveSettings> live;
};

Turn Start(Modes modes) {
  permission::Policy policy;
  policy.PlanMode = modes.plan;
  policy.Auto = modes.auto_;
  policy.FullAuto = modes.full_auto;
  policy.ApproveForMe = modes.approve_for_me;
  // Neither of these two is a mode; they are set so that a test can see them survive a mode
  // change.
  policy.Workspace = "/ws";
  policy.ProjectCommand = [](std::string_view) { return false; };
  Turn t;
  t.guard = permission::New(policy, nullptr);
  agent::Config cfg;
  cfg.Provider = std::make_shared<llm::HTTPProvider>();
  cfg.Tools = tools::NewRegistry();
  cfg.Assembly.Model = "house";
  cfg.Assembly.ReasoningEffort = "medium";
  // One ordinary section beside the mode section, to show that rebuilding the mode text leaves
  // other guidance in place.
  cfg.Assembly.Guidance = WithModeSections({{"quarnel:guidance", 1000, "g"}}, modes);
  t.agent = std::move(*agent::Agent::New(conversation::New(), cfg));
  t.live = std::make_unique<LiveSettings>(t.guard, t.agent, modes);
  return t;
}

TEST(LiveSettings, ModelOnlyKeepsModeAndPolicy) {
  Turn t = Start({.approve_for_me = true});
  turns::TurnSettings change;
  change.Model = "pro";
  change.Thinking = "auto";
  change.WebSearch = "always";
  t.live->Apply(change);
  auto cfg = t.agent->Assembly();
  EXPECT_EQ(cfg.Model, "pro");
  // "auto" clears the "medium" that Start set, rather than being stored as a word.
  EXPECT_EQ(cfg.ReasoningEffort, "");
  EXPECT_EQ(cfg.WebSearch, "always");
  EXPECT_EQ(PolicyText(cfg), kApproveForMeModeText);
  EXPECT_TRUE(t.guard->Policy().ApproveForMe);
  // The ordinary section plus one mode section; a second mode section added by Apply would make
  // three.
  EXPECT_EQ(cfg.Guidance.size(), 2u);
}

TEST(LiveSettings, ModeChangesReachPolicyAndPromptTogether) {
  Turn t = Start({.full_auto = true});
  turns::TurnSettings off;
  // An explicit false counts as a change and turns the mode off, whereas the modes not set here
  // stay as they were.
  off.FullAuto = false;
  t.live->Apply(off);
  EXPECT_FALSE(t.guard->Policy().FullAuto);
  EXPECT_EQ(PolicyText(t.agent->Assembly()), kManualModeText);

  turns::TurnSettings on;
  on.Auto = true;
  t.live->Apply(on);
  EXPECT_TRUE(t.guard->Policy().Auto);
  EXPECT_EQ(PolicyText(t.agent->Assembly()), kAutoModeText);

  turns::TurnSettings both;
  both.FullAuto = true;
  both.ApproveForMe = true;
  // Auto is still on from the step before. With both new modes requested, approve for me wins and
  // the other two end up off.
  t.live->Apply(both);
  permission::Policy p = t.guard->Policy();
  EXPECT_FALSE(p.Auto);
  EXPECT_FALSE(p.FullAuto);
  EXPECT_TRUE(p.ApproveForMe);
  EXPECT_EQ(p.Workspace, "/ws");
  EXPECT_TRUE(static_cast<bool>(p.ProjectCommand));
  EXPECT_EQ(PolicyText(t.agent->Assembly()), kApproveForMeModeText);
}

}  // namespace
}  // namespace brevon::runner
