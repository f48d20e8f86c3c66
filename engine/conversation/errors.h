// The sentinel errors of Log::Append. Every refusal wraps one of them, so
// callers test the kind with platform::Is.
#pragma once

#include "platform/error.h"

namespace brevon::conversation {

// "session: surface marker does not match event type"
const platform::Error& ErrSurfaceMarker();
// "session: sourceEventSeqs must reference earlier events"
const platform::Error& ErrSourceOrder();
// "session: replacement references a node that is not on the surface"
const platform::Error& ErrNodeOffSurface();
// "session: a replacement may not cover the system node"
const platform::Error& ErrSystemNode();

}  // namespace brevon::conversation
