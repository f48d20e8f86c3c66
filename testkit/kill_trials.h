// A writer killed at any moment must never lose what it had reported done,
// nor leave a file that the next start cannot read. The writer runs in a
// forked copy of the test and is killed with SIGKILL at a random moment
// after its first report, trial after trial; the test then checks what is
// on disk against the last report.
//
// The kills are of the process, not of the machine: what a killed writer
// handed to the kernel survives it either way, so a test may keep its files
// in memory (InMemoryDir) where syncing costs nothing and many kills stay
// quick.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "platform/error.h"

namespace brevon::testkit {

class KillTrials {
 public:
  // Called by the writer after each step that returned, with the count of
  // steps it has finished.
  using Report = std::function<void(int64_t done)>;
  // Loops forever; a failed step ends the child with a status of its own.
  using Writer = std::function<void(const Report& report)>;

  explicit KillTrials(uint32_t seed, int max_delay_us = 3000) : rng_(seed), delay_us_(0, max_delay_us) {}

  // Runs one trial and returns the last count the writer reported before it
  // died (`before` when it reported none), or an error when the writer
  // ended on its own instead of being killed.
  platform::Result<int64_t> Run(int64_t before, const Writer& write);

 private:
  std::mt19937 rng_;
  std::uniform_int_distribution<int> delay_us_;
};

// A fresh folder under /dev/shm when there is one, else under the system's
// temporary folder; "" when neither works. The caller removes it.
std::string InMemoryDir(const std::string& prefix);

}  // namespace brevon::testkit
