#include "engine/prompt/request.h"

#include <utility>

namespace brevon::prompt {

wire::Request Assemble(const conversation::Log& log, const Config& config) {
  wire::Request req;
  req.Provider = config.Provider;
  req.Model = config.Model;
  req.Tools = config.Tools;
  req.MaxTokens = config.MaxTokens;
  req.WebSearch = config.WebSearch;
  req.WebSearchUses = config.WebSearchUses;
  req.ReasoningEffort = config.ReasoningEffort;

  std::vector<conversation::Message> messages = log.DeriveMessages();
  auto first = messages.begin();
  if (first != messages.end() && first->Role == conversation::kRoleSystem) {
    for (const conversation::Block& b : first->Content) {
      if (b.Type != "text" || b.Text.empty()) continue;
      if (!req.System.empty()) req.System.push_back('\n');
      req.System.append(b.Text);
    }
    ++first;
  }
  req.Messages.assign(std::make_move_iterator(first), std::make_move_iterator(messages.end()));
  return req;
}

}  // namespace brevon::prompt
