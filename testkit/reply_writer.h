// What the fakes of outside services share on the wire: recording a request
// as it arrived and sending a scripted Reply (whole, or chunk by chunk with
// stalls and drops).
#pragma once

#include <functional>
#include <memory>

#include "testkit/fake_gateway.h"
#include "testkit/httplib_server.h"

namespace brevon::testkit {

RecordedRequest Record(const httplib::Request& req);
// Waits out the reply's delay through `server` (so stopping ends it early).
// `on_closed`, when given, is called when the client closes the connection
// before a streamed reply has ended.
void ServeReply(HttplibServer& server, Reply reply, httplib::Response& res, std::function<void()> on_closed = {});
// The same for a reply that is shared (a fallback served again and again);
// it is kept alive until the reply has been sent.
void ServeReply(HttplibServer& server, std::shared_ptr<const Reply> reply, httplib::Response& res,
                std::function<void()> on_closed = {});

}  // namespace brevon::testkit
