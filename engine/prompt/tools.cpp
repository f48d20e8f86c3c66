#include "engine/prompt/tools.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/text/quote.h"

namespace brevon::prompt {

platform::Result<std::vector<wire::ToolSchema>> CanonicalizeTools(const std::vector<wire::ToolSchema>& tools,
                                                                  const std::vector<std::string>& order) {
  // Sorted by name, which is also the order of the tools the order leaves out.
  std::map<std::string, const wire::ToolSchema*> by_name;
  for (const wire::ToolSchema& t : tools) {
    if (!by_name.emplace(t.Name, &t).second) {
      return platform::Fail(platform::Errorf("assemble: duplicate tool {}", platform::Quote(t.Name)));
    }
  }

  std::vector<wire::ToolSchema> out;
  out.reserve(tools.size());
  std::set<std::string> listed;
  for (const std::string& name : order) {
    if (!listed.insert(name).second) {
      return platform::Fail(platform::Errorf("assemble: tool order lists {} twice", platform::Quote(name)));
    }
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      return platform::Fail(platform::Errorf("assemble: tool order names unregistered tool {}", platform::Quote(name)));
    }
    out.push_back(*it->second);
  }
  for (const auto& [name, schema] : by_name) {
    if (!listed.contains(name)) out.push_back(*schema);
  }
  return out;
}

}  // namespace brevon::prompt
