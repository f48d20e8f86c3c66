// The delegation tool "task": hands a self-contained piece of work to a child
// agent with its own, empty, in-memory conversation. Only the child's final
// answer and a one-line footer of figures come back, so the caller's
// transcript stays small however much the child read.
//
// Threads: the tool is read-only, so the parent's batch runs several calls at
// once; each call has its own child, log and lock, and they share the
// registry, the provider and the guard. OnStep, OnProgress, OnEvent and
// OnRegister are called from the threads of every running child at once
// (and from a child's own worker threads), so receivers must accept
// concurrent calls. SetAssembly takes no lock: call it before the turn runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/agent/guard.h"
#include "engine/prompt/system.h"
#include "engine/model/llm/provider.h"
#include "engine/tools/registry.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::subagent {

struct Progress {
  std::string AgentID;
  std::string Description;  // the call's label
  int Step = 0;
  std::string Status;  // "started", "running", "done", "failed" or "stopped"
  std::string Model;
};

// One activity record of a child ("agent/start", "agent/step", ...). Data is
// a string-keyed map; its keys per type are fixed by the tool.
struct Event {
  std::string AgentID;
  std::string Type;
  platform::json::Value Data;
};

struct Config {
  std::shared_ptr<llm::Provider> Provider;    // required
  std::shared_ptr<tools::Registry> Registry;  // required; the parent's tools
  prompt::Config Assembly;                    // as set by SetAssembly
  std::string Model;                          // empty: the assembly's model
  std::string Thinking;                       // empty: the assembly's effort
  std::shared_ptr<agent::Guard> Guard;        // null: children's calls run unchecked
  int MaxSteps = 0;                           // 40 when 0 or less
  int MaxDepth = 0;                           // 1 when 0 or less
  int Depth = 0;                              // depth of the agents this tool serves; 0 for the root
  std::function<void(const std::string& label, int step)> OnStep;
  std::function<void(const Progress&)> OnProgress;
  std::function<void(const Event&)> OnEvent;
  // A child has started and can be stopped through `cancel`.
  std::function<void(const std::string& agent_id, platform::CancelFunc cancel)> OnRegister;
};

inline constexpr int kDefaultMaxSteps = 40;
inline constexpr int kDefaultMaxDepth = 1;

class Tool : public tools::Tool {
 public:
  static platform::Result<std::shared_ptr<Tool>> New(Config cfg);

  void SetAssembly(prompt::Config cfg) { cfg_.Assembly = std::move(cfg); }

  tools::Definition Definition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  explicit Tool(Config cfg);
  Config cfg_;  // Registry is left empty: see registry_
  // The registry usually holds this tool itself; a strong reference back
  // would keep both alive for ever. Whoever runs a call holds the registry.
  std::weak_ptr<tools::Registry> registry_;
};

}  // namespace brevon::subagent
