// Verdicts of the command audit.
#pragma once

#include <string>
#include <vector>

namespace brevon::audit {

inline constexpr const char* kSafe = "safe";
inline constexpr const char* kRisky = "risky";
inline constexpr const char* kRefused = "refused";

// A verdict ("safe", "risky" or "refused") and why. Every decision the audit
// makes carries exactly one reason: a short lower-case clause without a final
// full stop.
struct Decision {
  std::string Verdict;
  std::vector<std::string> Reasons;

  bool Allowed() const { return Verdict == kSafe; }
  bool RefusedNow() const { return Verdict == kRefused; }
  // The reasons joined with "; ", or the verdict word when there are none.
  std::string Explain() const;

  bool operator==(const Decision&) const = default;
};

Decision safe(std::string reason);
Decision risky(std::string reason);
Decision refused(std::string reason);

// The auto classifier's verdict. Reviewable: an independent reviewer may be
// asked before the person. ReviewerDecides: the reviewer's answer settles
// the call (a refusal is final and the person is not asked). Both are false
// on every "safe" and every "refused" decision.
struct AutoDecision : Decision {
  bool Reviewable = false;
  bool ReviewerDecides = false;
  // Only a person may let it run: it reaches what a command run unasked
  // has no access to (the network, a container engine, a cluster), so every
  // automatic mode asks, Full Auto included.
  bool PersonDecides = false;

  bool operator==(const AutoDecision&) const = default;
};

AutoDecision safeAuto(std::string reason);
AutoDecision riskyAuto(std::string reason);
AutoDecision refusedAuto(std::string reason);

}  // namespace brevon::audit
