/*
 * A list of texts behind one mutex, with a closed flag that no method here ever resets.
 */
#include "engine/agent/steering.h"

#include "platform/text/utf8.h"

namespace brevon::agent {

bool SteeringQueue::Add(std::string_view text) {
  // Trimming touches no shared state, so it is done before taking the lock.
  std::string_view trimmed = platform::utf8::TrimSpace(text);
  std::scoped_lock lock(mu_);
  if (trimmed.empty() || closed_) return false;
  items_.emplace_back(trimmed);
  return true;
}

std::vector<std::string> SteeringQueue::Drain() {
  std::scoped_lock lock(mu_);
  std::vector<std::string> out;
  // The swap hands over the whole list and leaves the queue empty without copying the texts.
  out.swap(items_);
  return out;
}

bool SteeringQueue::CloseIfEmpty() {
  std::scoped_lock lock(mu_);
  if (!items_.empty()) return false;
  closed_ = true;
  return true;
}

void SteeringQueue::Close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
}

std::shared_ptr<SteeringQueue> NewSteeringQueue() { return std::make_shared<SteeringQueue>(); }

}  // namespace brevon::agent
