// A static file server over an embedded tree: GET and HEAD of a file answer
// its bytes with a content type from the name's extension and its length; a
// folder answers its index.html when it has one; anything else, and every
// other method, is the plain-text 404 (405 for other methods).
#pragma once

#include <string_view>

#include "platform/fs/embedded.h"
#include "platform/http/server.h"

namespace brevon::platform::http {

Handler FileServer(EmbeddedFS fs);
// The content type served for a file name ("" when unknown).
std::string_view ContentTypeFor(std::string_view name);

}  // namespace brevon::platform::http
