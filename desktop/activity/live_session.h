// What the activity readers need of a conversation that a live turn is
// writing right now. The live turn implements it; the readers here never
// see the turn itself, so the turn's package can record activity with the
// records of this package while this one reads the turn's log.
//
// Threads: every operation may be called from any request thread while the
// turn runs; each takes only the turn's own lock, briefly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversation/log.h"
#include "platform/context.h"
#include "platform/json/json.h"

namespace brevon::activity {

// A live conversation's activity, read at one moment.
struct LiveView {
  std::shared_ptr<conversation::Log> log;  // null while unbound
  bool finished = false;
  std::vector<std::string> agents;  // registered agents
};

class LiveSession {
 public:
  virtual ~LiveSession() = default;

  // The workspace as the turn was asked for it (not resolved).
  virtual const std::string& workspace() const = 0;
  virtual const std::string& session_id() const = 0;
  virtual LiveView ActivityView() const = 0;
  // Marks `agent_id` stopped and gives its cancel function, when the
  // conversation's activity belongs to `account`, the agent can be stopped
  // and has not been yet; else null.
  virtual platform::CancelFunc MarkAgentStopped(const std::string& agent_id, const std::string& account) = 0;
  // Records one event of an agent (an empty agent id means the root).
  virtual void Activity(std::string_view type, std::string agent_id, std::string parent_id,
                        platform::json::Value data) = 0;
};

}  // namespace brevon::activity
