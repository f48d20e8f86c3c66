// Writing a conversation's reply: {"messages":[...],"recoveries":[...],
// "unattachedReviews":[...]} (and "damaged": the damaged lines its loading
// passed over, when there were any) and a line feed, byte for byte what encoding it
// as one document gives, but a run of messages at a time, so that neither
// the whole document nor its text is ever held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/conversations/transcript.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace brevon::conversations {

// Writes the reply with status 200 and returns the bytes written. A long
// conversation's messages are encoded by a few helper threads, which this
// call starts and joins, while it writes what is ready in order; a run that
// no helper has taken yet it encodes itself, so that a busy machine does not
// hold the reply back. Once a write fails (the client is gone) nothing more
// is encoded or written.
size_t WriteSessionReply(platform::http::ResponseWriter& w, const std::vector<MessageView>& messages,
                         const platform::json::Ordered& recoveries, const platform::json::Ordered& unattached,
                         int64_t damaged = 0);

}  // namespace brevon::conversations
