// Who may see and change a project's team: the workspace must be a project
// the program has opened, the conversation must be the active account's, and
// the team's ownership record must name that account and conversation.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace brevon::team_routes {

// Offered to the turn runner, which binds a new team to
// its account and conversation at the start of every team-mode turn; an
// error refuses the turn before the agent starts.
class TeamScopeBinder {
 public:
  virtual ~TeamScopeBinder() = default;
  virtual platform::Status BindTeamScope(std::string_view workspace, std::string_view session_id) = 0;
};

// The payload of a refusal by the team itself (it belongs to another
// conversation, another operation holds it, it cannot be read), as opposed
// to a conversation the active account may not use: the runner answers the
// message with it, in the conversation.
struct TeamRefusal {};

// The payload of an owned-store lookup whose ownership record is damaged
// or unreadable: a fault of the record, not someone else's team.
struct TeamOwnershipUnreadable {};

// How the owned-store lookup reports a team folder without an ownership
// record: the state's revision as loaded, and whether the team holds no
// saved work at all.
struct TeamOwnershipRequired {
  int64_t Revision = 0;
  bool Empty = false;
};

inline constexpr std::string_view kTeamOwnershipRequiredText =
    "this saved team requires explicit ownership confirmation";

}  // namespace brevon::team_routes
