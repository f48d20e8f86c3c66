// The tools of one turn under unique names.
//
// A registry is filled by Register before the first model request and only
// read afterwards: the agent loop takes the schemas, the tool batch runs each
// call by name. Tools are never removed. Use it through the shared pointer
// NewRegistry gives.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool.h"
#include "engine/model/wire/request.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace brevon::tools {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Validates the tool's definition, canonicalises its parameter schema and
  // adds it. A failed registration leaves the registry unchanged. `tool`
  // must not be null.
  platform::Status Register(std::shared_ptr<Tool> tool);

  // The tool registered under `name`, or null.
  std::shared_ptr<Tool> Get(std::string_view name) const;

  // The registered names in byte order.
  std::vector<std::string> Names() const;

  // One schema per tool in byte order of the names, with the canonical
  // parameter text.
  std::vector<wire::ToolSchema> Schemas() const;

  // Runs the named tool with `arguments` ("{}" when empty) and gives back
  // what it gives. An unknown name is an error result for the model, not an
  // error. No lock is held while the tool runs, so calls may overlap.
  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view name,
                                   std::string_view arguments) const;

 private:
  struct Registered {
    std::shared_ptr<Tool> tool;
    // The tool's definition with Parameters replaced by the canonical text.
    tools::Definition def;
  };
  // Taken exclusively by Register, shared by the readers; Execute holds it
  // only for the lookup.
  mutable std::shared_mutex mu_;
  std::map<std::string, Registered, std::less<>> tools_ GUARDED_BY(mu_);
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace brevon::tools
