#include "team/runtime/role_guard.h"

#include <gtest/gtest.h>

#include "team/runtime/runtime_test_util.h"

namespace brevon::team {
namespace {

// The person behind the child: refuses what it is asked with a fixed text,
// so a call that reaches it is told apart from one the guard let through.
class RecordingPerson : public agent::Guard {
 public:
  platform::Result<agent::Verdict> Permit(const Context&, std::string_view tool, std::string_view, bool,
                                          const audit::Transcript&) override {
    asked.emplace_back(tool);
    return agent::Verdict::Refuse("asked the person");
  }
  std::vector<std::string> asked;
};

class EmptyChat : public audit::Transcript {
 public:
  std::vector<audit::Turn> Turns() const override { return {}; }
};

std::string Decide(RoleGuard& g, std::string_view tool, std::string_view args) {
  auto v = g.Permit(Context::Background(), tool, args, false, EmptyChat());
  EXPECT_TRUE(v);
  if (!v) return "error";
  return v->runs() ? "runs" : v->refusal;
}

TEST(RoleGuard, WhatEachRoleMayDoAndWhoDecides) {
  testing::TempDir root;
  auto person = std::make_shared<RecordingPerson>();
  RoleGuard research(root.path(), person, "research", nullptr);
  EXPECT_EQ(Decide(research, "team", R"({"action":"status"})"), "runs");
  EXPECT_EQ(Decide(research, "team", R"({"action":"reference","id":"reference-1"})"), "runs");
  EXPECT_EQ(Decide(research, "read", R"({"path":"a.php"})"), "asked the person");
  EXPECT_EQ(Decide(research, "grep", R"({"pattern":"x"})"), "asked the person");
  EXPECT_EQ(person->asked, (std::vector<std::string>{"read", "grep"}));

  RoleGuard worker(root.path(), person, "worker",
                   platform::json::Value{{"role", "implementation"}, {"write", {"app/Models/Order.php"}}});
  // The exact listed file is written without asking anyone.
  EXPECT_EQ(Decide(worker, "write", R"({"path":"app/Models/Order.php","content":"x"})"), "runs");
  EXPECT_EQ(Decide(worker, "edit", R"({"path":"app/Models/Order.php"})"), "runs");
  EXPECT_EQ(Decide(worker, "write", R"({"path":"./app/Models/Order.php"})"), kWorkerWriteScope);
  EXPECT_EQ(Decide(worker, "glob", R"({"pattern":"*"})"), "asked the person");
  EXPECT_EQ(person->asked.size(), 3u);

  // Without a person behind it, what is offered runs.
  RoleGuard bare(root.path(), nullptr, "worker", platform::json::Value{{"role", "qa"}});
  EXPECT_EQ(Decide(bare, "read", R"({"path":"a"})"), "runs");
  EXPECT_EQ(Decide(bare, "write", R"({"path":"a"})"), kWorkerWriteScope);
}

TEST(RoleGuard, SixFetchesPerResearchAgent) {
  testing::TempDir root;
  RoleGuard first(root.path(), std::make_shared<RecordingPerson>(), "research", nullptr);
  RoleGuard second(root.path(), nullptr, "research", nullptr);
  for (int i = 1; i <= 8; i++) {
    EXPECT_EQ(Decide(first, "webfetch", R"({"url":"https://docs.test"})"),
              i <= 6 ? std::string("runs") : std::string(kResearchFetchBudget))
        << i;
  }
  // Refused fetches still count; other tools go on working.
  EXPECT_EQ(first.Fetches(), 8);
  EXPECT_EQ(Decide(first, "team", R"({"action":"status"})"), "runs");
  // Each research agent has its own six.
  EXPECT_EQ(Decide(second, "webfetch", R"({"url":"https://docs.test"})"), "runs");
  EXPECT_EQ(second.Fetches(), 1);
}

}  // namespace
}  // namespace brevon::team
