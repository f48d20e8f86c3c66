// A tool whose behaviour is a function, for the agent's and the delegation
// tool's tests. Header-only; tests only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/tools/call_context.h"
#include "engine/tools/output.h"
#include "engine/tools/registry.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::agenttest {

// A tool whose behaviour is a function; read-only as asked.
class FuncTool : public tools::Tool {
 public:
  using Body = std::function<platform::Result<tools::Result>(const platform::Context&, std::string_view)>;
  FuncTool(std::string name, bool read_only, Body body)
      : name_(std::move(name)), read_only_(read_only), body_(std::move(body)) {}
  tools::Definition Definition() const override {
    tools::Definition d;
    d.Name = name_;
    d.Description = "test tool " + name_;
    d.Parameters = R"({"type":"object"})";
    d.ReadOnly = read_only_;
    return d;
  }
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view args) const override {
    return body_(ctx, args);
  }

 private:
  std::string name_;
  bool read_only_;
  Body body_;
};

}  // namespace brevon::agenttest
