/*
 * Gives guards a plain view of the log, in which only text blocks contribute to a turn's text.
 */
#include "engine/agent/guard.h"

namespace brevon::agent {

std::vector<audit::Turn> LogTranscript::Turns() const {
  std::vector<audit::Turn> turns;
  for (const conversation::Payload& p : log_->DeriveMessagePayloads()) {
    // The dereference relies on each derived payload holding a message.
    const conversation::Message& m = *p.message();
    audit::Turn t{m.Role, m.Source, {}};
    for (const conversation::Block& b : m.Content) {
      if (b.IsText()) t.Text += b.Text;
    }
    turns.push_back(std::move(t));
  }
  return turns;
}

}  // namespace brevon::agent
