/*
 * Checks the derivation rules mostly as tables of inputs and expected results. The mode tests run
 * the flags on through WithModeSections as well, so each case fixes both the flags and the prompt
 * text they lead to. ModeText pulls that text out of the section list.
 */
#include "desktop/runner/derive.h"

#include <gtest/gtest.h>

namespace brevon::runner {
namespace {

// Returns the policy section's text and fails the calling test unless there is exactly one such
// section, so a leftover old section or a missing new one is caught.
std::string ModeText(const std::vector<prompt::Section>& sections) {
  std::string text;
  int found = 0;
  for (const auto& s : sections) {
    if (s.Name == kPolicyModeName) {
      EXPECT_EQ(s.Order, kModeOrder);
      text = s.Text;
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
  return text;
}

TEST(TurnModes, DerivesThePolicyAndItsModeText) {
  // The wanted Modes are listed in field order: plan, auto_, full_auto, approve_for_me. In the
  // last case plan and auto both stay set, and only the choice of text prefers plan.
  struct Case {
    const char* name;
    bool plan, auto_, team, full, approve;
    Modes want;
    std::string_view text;
  } cases[] = {
      {"manual", false, false, false, false, false, {}, kManualModeText},
      {"plan", true, false, false, false, false, {true, false, false, false}, kPlanModeText},
      {"auto", false, true, false, false, false, {false, true, false, false}, kAutoModeText},
      {"team alone", false, false, true, false, false, {false, true, false, false}, kAutoModeText},
      {"full auto", false, false, false, true, false, {false, false, true, false}, kFullAutoModeText},
      {"auto and full auto", false, true, false, true, false, {false, false, true, false}, kFullAutoModeText},
      {"approve", false, false, false, false, true, {false, false, false, true}, kApproveForMeModeText},
      {"auto and approve", false, true, false, false, true, {false, false, false, true}, kApproveForMeModeText},
      {"full auto and approve", false, false, false, true, true, {false, false, false, true}, kApproveForMeModeText},
      {"plan wins the text", true, true, false, false, false, {true, true, false, false}, kPlanModeText},
  };
  for (const auto& c : cases) {
    Modes got = TurnModes(c.plan, c.auto_, c.team, c.full, c.approve);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(ModeText(WithModeSections({}, got)), c.text) << c.name;
  }
}

TEST(WithModeSections, ReplacesOnlyThePolicySectionAndLeavesItsInputAlone) {
  // The old policy section sits in the middle on purpose. It is dropped and the new one is
  // appended, so the size stays 3 while the ordinary section moves up to index 1.
  std::vector<prompt::Section> given = {
      {std::string(kGuidanceName), kGuidanceOrder, "g"},
      {std::string(kPolicyModeName), kModeOrder, "old"},
      {std::string(kOrdinaryModeName), kModeOrder, "o"},
  };
  auto out = WithModeSections(given, Modes{.full_auto = true});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Name, kGuidanceName);
  EXPECT_EQ(out[1].Name, kOrdinaryModeName);
  EXPECT_EQ(out[2].Text, kFullAutoModeText);
  // The function builds a new vector, so the caller's section must still hold its old text.
  EXPECT_EQ(given[1].Text, "old");
}

TEST(LiveModes, ChangesMirrorAndPolicy) {
  // In "both on", full auto first clears auto, then approve-for-me clears full auto, which leaves
  // only approve. In "auto refused", the mirror still shows full auto on, so the requested auto
  // becomes false.
  struct Case {
    const char* name;
    Modes start;
    ModeChange change;
    Modes want;  // policy and mirror agree on plan, full auto and approve
    std::string_view text;
  } cases[] = {
      {"model only keeps approve", {false, false, false, true}, {}, {false, false, false, true}, kApproveForMeModeText},
      {"full auto off",
       {false, false, true, false},
       {.full_auto = false},
       {false, false, false, false},
       kManualModeText},
      {"both on: approve wins",
       {false, true, false, false},
       {.full_auto = true, .approve_for_me = true},
       {false, false, false, true},
       kApproveForMeModeText},
      {"auto refused under full auto",
       {false, false, true, false},
       {.auto_ = true},
       {false, false, true, false},
       kFullAutoModeText},
      {"auto on", {}, {.auto_ = true}, {false, true, false, false}, kAutoModeText},
      {"plan on", {false, true, false, false}, {.plan = true}, {true, true, false, false}, kPlanModeText},
  };
  for (const auto& c : cases) {
    Modes mirror = ApplyToMirror(c.start, c.change);
    // An empty change skips ApplyToPolicy and must leave the starting policy as it was.
    Modes policy = c.change.Any() ? ApplyToPolicy(c.start, c.change, mirror) : c.start;
    EXPECT_EQ(policy, c.want) << c.name;
    // auto_ comes from the policy because ApplyToMirror never updates it: in "auto on" the
    // mirror's auto_ is still false. The other three flags come from the mirror.
    Modes shown{mirror.plan, policy.auto_, mirror.full_auto, mirror.approve_for_me};
    EXPECT_EQ(ModeText(WithModeSections({}, shown)), c.text) << c.name;
  }
}

TEST(NormaliseThinking, Table) {
  // An empty want is a real result, the one for "auto" and "default", whether the level came from
  // the request or from current.
  struct Case {
    std::string requested, current, want;
  } cases[] = {
      {"low", "high", "low"}, {"minimal", "", "minimal"},   {"", "high", "high"},
      {"auto", "low", ""},    {"default", "low", ""},       {"", "", "medium"},
      {"HIGH", "", "medium"}, {"extreme", "low", "medium"}, {"", "default", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormaliseThinking(c.requested, c.current), c.want) << c.requested << "/" << c.current;
  }
}

TEST(SubagentModel, Table) {
  // "Pro" with no worker model stays "Pro", because the test for "pro" is case-sensitive.
  struct Case {
    std::string turn, worker, want;
  } cases[] = {
      {"pro", "", "worker"},     {"pro", "  fast \n", "fast"}, {"house", "", "house"},
      {"house", "   ", "house"}, {"Pro", "", "Pro"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubagentModel(c.turn, c.worker), c.want) << c.turn << "/" << c.worker;
}

TEST(WebSearchBudget, Table) {
  // An "off" or empty setting gives 0 even though 9 searches were requested; the setting is
  // checked before either number.
  EXPECT_EQ(WebSearchBudget("off", 9, 3), 0);
  EXPECT_EQ(WebSearchBudget("", 9, 3), 0);
  EXPECT_EQ(WebSearchBudget("auto", 0, 0), 5);
  EXPECT_EQ(WebSearchBudget("auto", -2, 3), 3);
  EXPECT_EQ(WebSearchBudget("always", 9, 3), 9);
}

TEST(Texts, HaveTheirFixedLengths) {
  // The sizes are byte counts, with each \n as one byte, so an edit that changes a text's length
  // must update them here.
  EXPECT_EQ(kGuidanceText.size(), 402u);
  EXPECT_EQ(kIdentityText.size(), 224u);
  EXPECT_EQ(CanonicalToolOrder(), (std::vector<std::string>{"read", "write", "edit", "glob", "grep", "bash", "webfetch",
                                                            "terminal", "task"}));
}

}  // namespace
}  // namespace brevon::runner
