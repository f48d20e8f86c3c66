// One agent's token usage across the requests of its turns.
//
// Not thread-safe: written only by its agent's turn thread and read after
// that agent's run has returned.
#pragma once

#include <optional>

#include "engine/model/llm/usage.h"

namespace brevon::meter {

class Meter {
 public:
  // Records the usage of one successful model answer. `turn` is the agent's
  // turn counter and `step` the step within the turn, from 1. A second record
  // for the same (turn, step) as the last one is a retry of that request and
  // replaces it in the totals.
  void Record(int turn, int step, const llm::Usage& usage);

  // The cache-read share of billed input over every request after the first
  // (the first one cannot have hit a cache this agent warmed); 0 when nothing
  // was billed.
  double SeriesHitRate() const;

 private:
  struct Position {
    int Turn = 0;
    int Step = 0;
    friend bool operator==(const Position&, const Position&) = default;
  };
  // Only the four token counts are summed.
  llm::Usage totals_;
  std::optional<Position> last_position_;
  llm::Usage last_usage_;
  llm::Usage first_usage_;
  bool has_first_ = false;
};

}  // namespace brevon::meter
