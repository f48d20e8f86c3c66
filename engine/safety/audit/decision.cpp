#include "engine/safety/audit/decision.h"

#include <utility>

namespace brevon::audit {

std::string Decision::Explain() const {
  if (Reasons.empty()) return Verdict;
  std::string out;
  for (size_t i = 0; i < Reasons.size(); ++i) {
    if (i > 0) out += "; ";
    out += Reasons[i];
  }
  return out;
}

namespace {
Decision make(const char* verdict, std::string reason) {
  Decision d;
  d.Verdict = verdict;
  d.Reasons.push_back(std::move(reason));
  return d;
}
AutoDecision makeAuto(const char* verdict, std::string reason) {
  AutoDecision d;
  static_cast<Decision&>(d) = make(verdict, std::move(reason));
  return d;
}
}  // namespace

Decision safe(std::string reason) { return make(kSafe, std::move(reason)); }
Decision risky(std::string reason) { return make(kRisky, std::move(reason)); }
Decision refused(std::string reason) { return make(kRefused, std::move(reason)); }
AutoDecision safeAuto(std::string reason) { return makeAuto(kSafe, std::move(reason)); }
AutoDecision riskyAuto(std::string reason) { return makeAuto(kRisky, std::move(reason)); }
AutoDecision refusedAuto(std::string reason) { return makeAuto(kRefused, std::move(reason)); }

}  // namespace brevon::audit
