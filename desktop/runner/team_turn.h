// Pieces of a team-mode turn that stand on their own.
#pragma once

#include "engine/agent/steering.h"
#include "engine/conversation/log.h"
#include "platform/error.h"

namespace brevon::runner {

// Asked before each dispatch step of approved team work: directions the
// person typed meanwhile are recorded as their steering messages, in order,
// and handed back as a DirectionReview, so that the coordinator weighs them
// before anything more starts. No queue, or nothing queued: no error.
platform::Status CheckTeamDirections(agent::SteeringQueue* queue, conversation::Log& log);

}  // namespace brevon::runner
