// What the fakes of outside services share on the wire: recording a request
// as it arrived and sending a scripted Reply (whole, or chunk by chunk with
// stalls and drops).
#pragma once

#include <functional>

#include "testing/fake_gateway.h"
#include "testing/httplib_server.h"

namespace brevon::testkit {

RecordedRequest Record(const httplib::Request& req);
// Waits out the reply's delay through `server` (so stopping ends it early).
// `on_closed`, when given, is called when the client closes the connection
// before a streamed reply has ended.
void ServeReply(HttplibServer& server, Reply reply, httplib::Response& res, std::function<void()> on_closed = {});

}  // namespace brevon::testkit
