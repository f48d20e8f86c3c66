#include "engine/webfetch/errors.h"

namespace brevon::webfetch {

using platform::Error;

const Error& ErrInvalidURL() {
  static const Error e("webfetch: invalid url");
  return e;
}

const Error& ErrBlockedAddress() {
  static const Error e("webfetch: blocked address");
  return e;
}

const Error& ErrBlockedRedirect() {
  static const Error e("webfetch: blocked redirect");
  return e;
}

const Error& ErrTimedOut() {
  static const Error e("webfetch: timed out");
  return e;
}

const Error& ErrUnsupportedContentType() {
  static const Error e("webfetch: unsupported content type");
  return e;
}

}  // namespace brevon::webfetch
