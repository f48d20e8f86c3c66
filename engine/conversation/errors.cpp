/*
 * Each error is a function-local static, built once on the first call even when threads race, so
 * every later call returns the same object and a wrapped refusal can be matched against it.
 */
#include "engine/conversation/errors.h"

namespace brevon::conversation {

const platform::Error& ErrSurfaceMarker() {
  static const platform::Error e("session: surface marker does not match event type");
  return e;
}

const platform::Error& ErrSourceOrder() {
  static const platform::Error e("session: sourceEventSeqs must reference earlier events");
  return e;
}

const platform::Error& ErrNodeOffSurface() {
  static const platform::Error e("session: replacement references a node that is not on the surface");
  return e;
}

const platform::Error& ErrSystemNode() {
  static const platform::Error e("session: a replacement may not cover the system node");
  return e;
}

}  // namespace brevon::conversation
