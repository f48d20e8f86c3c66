/*
 * Keeps tools in a map by name and runs them on request. Register checks the definition and
 * canonicalises its schema before it takes the exclusive lock, so slow or failing work never
 * blocks readers. Readers share the lock and return copies, so nothing they hand out points into
 * the map.
 */
#include "engine/tools/registry.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/tools/schema.h"
#include "platform/lock.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace brevon::tools {
namespace {

// Reports only the first failure. The name is checked first because the later messages quote it.
platform::Status Validate(const Definition& def) {
  if (platform::utf8::TrimSpace(def.Name).empty()) return platform::Fail("tools: a tool must have a name");
  // Only these three: a name with other white space (a carriage return, say)
  // still registers.
  if (def.Name.find_first_of(" \t\n") != std::string::npos) {
    return platform::Fail(fmt::format("tools: {} must not contain whitespace", platform::Quote(def.Name)));
  }
  if (platform::utf8::TrimSpace(def.Description).empty()) {
    return platform::Fail(fmt::format("tools: {} must have a description", platform::Quote(def.Name)));
  }
  if (def.Parameters.empty()) {
    return platform::Fail(fmt::format("tools: {} must declare its parameters", platform::Quote(def.Name)));
  }
  return platform::Ok();
}

}  // namespace

platform::Status Registry::Register(std::shared_ptr<Tool> tool) {
  // The definition is read once; Schemas answers from this stored copy, not from the tool.
  Definition def = tool->Definition();
  if (auto valid = Validate(def); !valid) return valid;
  auto canonical = CanonicalSchema(def.Parameters);
  if (!canonical) {
    return platform::Fail(
        platform::Wrap(fmt::format("tools: {} parameters", platform::Quote(def.Name)), canonical.error()));
  }
  def.Parameters = std::move(*canonical);

  platform::UniqueLock lock(mu_);
  // Checked under the same lock as the insertion, so two threads cannot both add one name.
  if (tools_.contains(def.Name)) {
    return platform::Fail(fmt::format("tools: {} is already registered", platform::Quote(def.Name)));
  }
  // The key needs its own copy, since def is moved from in the same call that inserts it.
  std::string name = def.Name;
  tools_.emplace(std::move(name), Registered{std::move(tool), std::move(def)});
  return platform::Ok();
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  platform::SharedLock lock(mu_);
  // The map's std::less<> compares a string_view directly, so no temporary string is built.
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.tool;
}

std::vector<std::string> Registry::Names() const {
  platform::SharedLock lock(mu_);
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, _] : tools_) names.push_back(name);
  return names;
}

std::vector<wire::ToolSchema> Registry::Schemas() const {
  platform::SharedLock lock(mu_);
  std::vector<wire::ToolSchema> schemas;
  schemas.reserve(tools_.size());
  for (const auto& [_, entry] : tools_) {
    wire::ToolSchema s;
    s.Name = entry.def.Name;
    s.Description = entry.def.Description;
    s.Parameters = entry.def.Parameters;
    s.DeferLoad = entry.def.DeferLoad;
    schemas.push_back(std::move(s));
  }
  return schemas;
}

platform::Result<Result> Registry::Execute(const platform::Context& ctx, std::string_view name,
                                           std::string_view arguments) const {
  // Get's lock is released on return; this shared pointer keeps the tool alive while it runs.
  std::shared_ptr<Tool> tool = Get(name);
  if (!tool) return ErrorResult(fmt::format("No tool named {} is available.", platform::Quote(name)));
  return tool->Execute(ctx, arguments.empty() ? std::string_view("{}") : arguments);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace brevon::tools
