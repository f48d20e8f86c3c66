#include "engine/prompt/request.h"

#include <utility>

namespace brevon::prompt {

wire::Request Assemble(const conversation::Log& log, const Config& config) {
  conversation::DerivedMessages fresh;
  return Assemble(log, config, fresh);
}

wire::Request Assemble(const conversation::Log& log, const Config& config, conversation::DerivedMessages& kept) {
  wire::Request req;
  req.Provider = config.Provider;
  req.Model = config.Model;
  req.Tools = config.Tools;
  req.MaxTokens = config.MaxTokens;
  req.WebSearch = config.WebSearch;
  req.WebSearchUses = config.WebSearchUses;
  req.ReasoningEffort = config.ReasoningEffort;

  log.DeriveMessages(kept);
  const auto& messages = kept.messages();
  auto first = messages.begin();
  if (first != messages.end() && (*first)->Role == conversation::kRoleSystem) {
    for (const conversation::Block& b : (*first)->Content) {
      if (b.Type != "text" || b.Text.empty()) continue;
      if (!req.System.empty()) req.System.push_back('\n');
      req.System.append(b.Text);
    }
    ++first;
  }
  req.Messages.reserve(static_cast<size_t>(messages.end() - first));
  for (; first != messages.end(); ++first) req.Messages.push_back(*first);
  return req;
}

}  // namespace brevon::prompt
