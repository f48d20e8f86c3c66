// Turn runners and events for tests: a runner that reports events the way a
// real turn does, following a script given by the test; one for servers whose
// tests never start a turn; and events that nobody watches.
#pragma once

#include <functional>
#include <vector>

#include "desktop/turns/events.h"

namespace brevon::turns::testing {

class NoTurnsRunner : public Runner {
 public:
  platform::Result<std::vector<Model>> Models(const platform::Context&) override { return std::vector<Model>{}; }
  platform::Result<TurnResult> Run(const platform::Context&, const TurnRequest&, Events&) override {
    return platform::Fail("no turns here");
  }
};

// Answers every approval with the default answer and drops every report.
class QuietEvents : public Events {
 public:
  platform::Result<ApprovalAnswer> Approval(const platform::Context&, const permission::Request&) override {
    return ApprovalAnswer{};
  }
};

class ScriptedRunner : public Runner {
 public:
  using Script = std::function<platform::Result<TurnResult>(const platform::Context&, const TurnRequest&, Events&)>;
  explicit ScriptedRunner(Script script, std::vector<Model> models = {})
      : script_(std::move(script)), models_(std::move(models)) {}

  platform::Result<std::vector<Model>> Models(const platform::Context&) override { return models_; }
  platform::Result<TurnResult> Run(const platform::Context& ctx, const TurnRequest& request, Events& events) override {
    return script_(ctx, request, events);
  }

 private:
  Script script_;
  std::vector<Model> models_;
};

}  // namespace brevon::turns::testing
