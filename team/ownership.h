// Which account and conversation own a project's team.
//
// The record (ownership.json in the team folder) is created exclusively, so
// of two writers racing past the absence check only one ever lands. It is
// rewritten once at most: when a team bound while signed out is taken over
// by the first account that goes on with its conversation. It is never
// removed. A record that cannot be decoded, or
// that names no conversation, blocks the team rather than being replaced.
#pragma once

#include <string>

#include "team/state.h"

namespace brevon::team {

struct TeamOwner {
  // The profile id and the account id joined by "|"; empty when the team
  // was bound while signed out.
  std::string Account;
  std::string SessionID;
};

// Whether a team holds no saved work yet (no artifacts, runs, references or
// approvals): only such a team may be bound by a turn without the user's
// explicit confirmation.
bool Unused(const State& s);

}  // namespace brevon::team
