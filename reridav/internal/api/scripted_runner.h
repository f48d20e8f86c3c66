// A turn runner for tests that calls the sink the way a real turn does,
// following a script given by the test.
#pragma once

#include <functional>
#include <vector>

#include "reridav/internal/api/runner.h"

namespace brevon::api::testing {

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
