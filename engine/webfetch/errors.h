// The kinds of fetch failure. Every error that Fetch returns wraps one of
// them (test with platform::Is) or begins with "webfetch: ".
#pragma once

#include "platform/error.h"

namespace brevon::webfetch {

const platform::Error& ErrInvalidURL();              // "webfetch: invalid url"
const platform::Error& ErrBlockedAddress();          // "webfetch: blocked address"
const platform::Error& ErrBlockedRedirect();         // "webfetch: blocked redirect"
const platform::Error& ErrTimedOut();                // "webfetch: timed out"
const platform::Error& ErrUnsupportedContentType();  // "webfetch: unsupported content type"

}  // namespace brevon::webfetch
