#include "engine/prompt/system.h"

#include <algorithm>
#include <utility>

namespace brevon::prompt {

std::string RenderSystem(const Config& config) {
  std::vector<const Section*> sections;
  const Section identity{"quarnel:identity", -1000, config.Identity};
  const Section prefix{"deployment:persona-prefix", 0, config.PersonaPrefix};
  const Section suffix{"deployment:persona-suffix", 10200, config.PersonaSuffix};
  if (!identity.Text.empty()) sections.push_back(&identity);
  if (!prefix.Text.empty()) sections.push_back(&prefix);
  for (const Section& s : config.Guidance) sections.push_back(&s);
  if (!suffix.Text.empty()) sections.push_back(&suffix);

  std::ranges::stable_sort(sections, [](const Section* a, const Section* b) {
    if (a->Order != b->Order) return a->Order < b->Order;
    return a->Name < b->Name;
  });

  std::string out;
  for (const Section* s : sections) {
    if (s->Text.empty()) continue;
    if (!out.empty()) out.append("\n\n");
    out.append(s->Text);
  }
  return out;
}

platform::Status SyncSystem(conversation::Log& log, std::string_view text) {
  conversation::Message msg;
  msg.Role = std::string(conversation::kRoleSystem);
  msg.Content.push_back(conversation::Text(std::string(text)));

  if (auto head = log.SystemHead()) {
    if (head->Content.size() == 1 && head->Content[0].Type == "text" && head->Content[0].Text == text) return {};
    // SystemHead saw node 0; reading the surface again can only see a later
    // state, and the log refuses the replacement if node 0 moved meanwhile.
    auto nodes = log.SurfaceNodes();
    if (nodes.empty()) return platform::Fail("assemble: surface node 0 is not a system message");
    const conversation::Seq node0 = nodes.front();
    auto ev = log.Append(conversation::kSystemMessage, std::move(msg), conversation::ReplaceOp(node0, node0), {node0});
    if (!ev) return platform::Fail(ev.error());
    return {};
  }
  if (log.SurfaceNodes().empty()) {
    auto ev = log.Append(conversation::kSystemMessage, std::move(msg), conversation::AppendOp());
    if (!ev) return platform::Fail(ev.error());
    return {};
  }
  return platform::Fail("assemble: surface node 0 is not a system message");
}

}  // namespace brevon::prompt
