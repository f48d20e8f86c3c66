// Request checks shared by the API's routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace brevon::routes {

// The scheme under which the window's web view loads the interface; the
// interface's own requests carry an Origin in it. Must equal the window's.
inline constexpr std::string_view kWindowScheme = "reridav";

// The headers that carry the client's idea of the active account's key.
// There are two because the interface sends them under different rules: the
// workspace header only when the account has both a profile id and an
// account id (every account-scoped route: cloud, skills, schedules, activity,
// team), the turn header whenever an account is present, with empty parts
// for what it lacks (turn start and the polled transport). Both names are
// part of the interface's wire and never change.
inline constexpr std::string_view kAccountHeader = "X-Halvex-Account";
inline constexpr std::string_view kTurnAccountHeader = "X-BrevonAI-Account";

// Whether the interface itself made the request: not "Sec-Fetch-Site:
// cross-site", and either no Origin or an Origin whose host (and port) is the
// request's Host and whose scheme is http, https or the window's scheme.
bool WorkspaceOrigin(const platform::http::Request& r);

// The 400 text for a conversation id that cannot name a conversation of
// its own (the store's rule, history::CheckSessionID); nothing when it can.
std::optional<std::string> SessionIDRefusal(std::string_view session_id);

}  // namespace brevon::routes
