/*
 * Rebuilds the conversation that guards receive from the session log, one turn per message
 * payload, keeping text blocks and dropping the others.
 */
#include "internal/agent/guard.h"

namespace brevon::agent {

std::vector<audit::Turn> LogTranscript::Turns() const {
  std::vector<audit::Turn> turns;
  for (const session::Payload& p : log_->DeriveMessagePayloads()) {
    const session::Message& m = *p.message();
    audit::Turn t{m.Role, m.Source, {}};
    for (const session::Block& b : m.Content) {
      if (b.IsText()) t.Text += b.Text;
    }
    turns.push_back(std::move(t));
  }
  return turns;
}

}  // namespace brevon::agent
