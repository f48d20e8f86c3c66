// Turn runners and a sink for tests: a runner that calls the sink the way a
// real turn does, following a script given by the test; one for servers whose
// tests never start a turn; and a sink that nobody watches.
#pragma once

#include <functional>
#include <vector>

#include "desktop/api/runner.h"

namespace brevon::api::testing {

class NoTurnsRunner : public Runner {
 public:
  platform::Result<std::vector<Model>> Models(const platform::Context&) override { return std::vector<Model>{}; }
  platform::Result<TurnResult> Run(const platform::Context&, const TurnRequest&, Sink&) override {
    return platform::Fail("no turns here");
  }
};

// Answers every approval with the default answer and drops the rest.
class QuietSink : public Sink {
 public:
  platform::Result<ApprovalAnswer> Approval(const platform::Context&, const permission::Request&) override {
    return ApprovalAnswer{};
  }
  void Delta(std::string_view) override {}
  void Diff(std::string_view, int64_t, int64_t, const std::vector<diff::Line>&) override {}
  void Reasoning(std::string_view) override {}
  void Step(int64_t, int64_t) override {}
  void Tool(std::string_view, std::string_view) override {}
  void Usage(const api::Usage&) override {}
};

class ScriptedRunner : public Runner {
 public:
  using Script = std::function<platform::Result<TurnResult>(const platform::Context&, const TurnRequest&, Sink&)>;
  explicit ScriptedRunner(Script script, std::vector<Model> models = {})
      : script_(std::move(script)), models_(std::move(models)) {}

  platform::Result<std::vector<Model>> Models(const platform::Context&) override { return models_; }
  platform::Result<TurnResult> Run(const platform::Context& ctx, const TurnRequest& request, Sink& sink) override {
    return script_(ctx, request, sink);
  }

 private:
  Script script_;
  std::vector<Model> models_;
};

}  // namespace brevon::api::testing
