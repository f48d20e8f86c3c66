// The computed view of a project's team: gate fingerprints, readiness
// errors, the tasks that may start now and the workflow stage.
//
// A gate's fingerprint is a stored format: approvals hold it, and a gate
// counts as approved exactly while the stored value equals the one computed
// now. Any change to what a gate covers therefore withdraws its approval by
// itself, and the text hashed here must never change shape.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "team/state.h"

namespace brevon::team {

// The state the view was computed from (its fields first, as in the JSON
// form), followed by the computed fields.
struct TeamView : State {
  std::string Stage;
  // Always "design", "spec" and "release".
  std::map<std::string, std::string> Gates;
  // Sorted, each message once.
  std::vector<std::string> Errors;
  // Task ids in the order of their records.
  std::vector<std::string> Ready;
  // The pack's required keys for the state's execution mode.
  std::map<std::string, std::vector<std::string>> Kinds;
  // A release apply was cut short (the program stopped, the disk full); the
  // next release approval finishes it.
  bool ReleaseCutShort = false;
  // Gate → the fingerprint its stored approval vouches for, for the
  // approvals this program signed for this project (Store::SignApproval);
  // any other stored approval counts for nothing and adds an error.
  std::map<std::string, std::string> Vouched;

  // Whether `gate` is approved at its current fingerprint.
  bool Approved(const std::string& gate) const;
};

platform::json::Ordered ToJson(const TeamView& s);

}  // namespace brevon::team
