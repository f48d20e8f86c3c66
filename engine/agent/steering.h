// The directions a user adds while a turn runs.
//
// One queue per live turn: the API's request thread adds, the turn thread
// drains and closes. Every operation takes the queue's own lock, so a
// direction added between the turn's last Drain and its CloseIfEmpty is
// caught by CloseIfEmpty rather than lost.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.h"

namespace brevon::agent {

class SteeringQueue {
 public:
  SteeringQueue() = default;
  SteeringQueue(const SteeringQueue&) = delete;
  SteeringQueue& operator=(const SteeringQueue&) = delete;

  // Queues the text with surrounding white space trimmed. False, queueing
  // nothing, when the trimmed text is empty or the queue is closed.
  bool Add(std::string_view text);
  // Every queued text in arrival order; the queue stays open.
  std::vector<std::string> Drain();
  // Closes the queue when nothing waits (true); leaves it open when texts
  // are waiting (false).
  bool CloseIfEmpty();
  // Closes the queue; texts still in it are never applied.
  void Close();

 private:
  std::mutex mu_;
  std::vector<std::string> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<SteeringQueue> NewSteeringQueue();

}  // namespace brevon::agent
