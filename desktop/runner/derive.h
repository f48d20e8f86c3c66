// The pure rules by which a turn request becomes the agent's settings: the
// permission mode, the thinking level, the child agents' model, the mode
// section of the system prompt, the search budget and the tool order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/prompt/system.h"

namespace brevon::runner {

inline constexpr std::string_view kGuidanceName = "quarnel:guidance";
inline constexpr std::string_view kOrdinaryModeName = "mode:ordinary";
inline constexpr std::string_view kPolicyModeName = "mode:policy";
inline constexpr int kGuidanceOrder = 1000;
inline constexpr int kModeOrder = 500;

extern const std::string_view kIdentityText;
extern const std::string_view kGuidanceText;
extern const std::string_view kOrdinaryModeText;
extern const std::string_view kPlanModeText;
extern const std::string_view kAutoModeText;
extern const std::string_view kFullAutoModeText;
extern const std::string_view kApproveForMeModeText;
extern const std::string_view kManualModeText;

// The order in which the model sees the built-in tools; others follow by name.
const std::vector<std::string>& CanonicalToolOrder();

// The permission mode flags of a policy.
struct Modes {
  bool plan = false;
  bool auto_ = false;
  bool full_auto = false;
  bool approve_for_me = false;

  friend bool operator==(const Modes&, const Modes&) = default;
};

// The modes of a new turn: approve-for-me wins over full auto, and either
// wins over auto (which team mode turns on).
Modes TurnModes(bool plan, bool auto_, bool team_mode, bool full_auto, bool approve_for_me);

// The mode flags a live settings change may carry; absent ones stay.
struct ModeChange {
  std::optional<bool> auto_{};
  std::optional<bool> full_auto{};
  std::optional<bool> approve_for_me{};
  std::optional<bool> plan{};

  bool Any() const { return auto_ || full_auto || approve_for_me || plan; }
};

// The live mirror of the prompt's mode flags (plan, full auto, approve for
// me) after a change.
Modes ApplyToMirror(Modes mirror, const ModeChange& change);
// The policy's flags after a change, given the mirror as already updated.
Modes ApplyToPolicy(Modes policy, const ModeChange& change, const Modes& mirror);

// The level to send: "low", "medium", "high", "minimal"; "" for "auto" and
// "default" (the gateway's default); "medium" for anything else.
std::string NormaliseThinking(std::string_view requested, std::string_view current);

// The trimmed worker model when given; else "worker" for the "pro" model;
// else the turn's model.
std::string SubagentModel(std::string_view turn_model, std::string_view worker_model);

// A copy of `sections` with the "mode:policy" section replaced by the text
// of the modes.
std::vector<prompt::Section> WithModeSections(const std::vector<prompt::Section>& sections, const Modes& modes);

// The web searches the turn may run.
int64_t WebSearchBudget(std::string_view web_search, int64_t requested, int64_t configured);

}  // namespace brevon::runner
