// The four reviewers: a model asked as command auditor, a model asked as
// file-write auditor, the gateway's command decision service, and the
// second opinion that combines two of them.
//
// Each keeps only what it was built with and makes at most one outward
// request per call (two for the second opinion, one after the other), under
// a time limit of its own taken from the call's context, so a cancelled turn
// cancels the request. Every failure (no provider, unreadable arguments, no
// message of the person, an oversized case, a failed or timed-out request,
// an answer that is not exactly one JSON object, an invalid service answer,
// a state that cannot be fitted or is lossy) gives the zero ReviewResult,
// silently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/safety/audit/review.h"
#include "engine/model/llm/provider.h"

namespace brevon::audit {

inline constexpr std::chrono::seconds kModelReviewTimeout{12};
inline constexpr std::chrono::seconds kDecisionReviewTimeout{4};
inline constexpr int64_t kReviewMaxTokens = 512;

// The gateway's command decision service: (context, model, review state as
// raw JSON) gives the service's answer.
class DecisionProvider {
 public:
  virtual ~DecisionProvider() = default;
  virtual platform::Result<llm::DecisionResponse> Decide(const platform::Context& ctx, std::string_view model,
                                                         std::string_view state) = 0;
};

// The decision service of `provider` when it offers one (the gateway
// client does), else null. The provider is kept alive by the result.
std::shared_ptr<DecisionProvider> DecisionProviderOf(std::shared_ptr<llm::Provider> provider);

// The system texts of the two model reviewers.
extern const std::string_view kCommandAuditorPrompt;
extern const std::string_view kFileAuditorPrompt;

// A null provider gives a reviewer that always answers the zero result.
Reviewer NewCommandReviewer(std::shared_ptr<llm::Provider> provider, std::string workspace, std::string model,
                            std::chrono::nanoseconds timeout = kModelReviewTimeout);
Reviewer NewFileReviewer(std::shared_ptr<llm::Provider> provider, std::string workspace, std::string model,
                         std::chrono::nanoseconds timeout = kModelReviewTimeout);
Reviewer NewDecisionReviewer(std::shared_ptr<DecisionProvider> provider, std::string workspace, std::string model,
                             std::chrono::nanoseconds timeout = kDecisionReviewTimeout);
// Asks `first`; its "stop" or an approval stands. Then `second` (when
// present); its "stop" or an approval stands. Otherwise the first's answer
// when it has a decision, else the second's. Either may be absent.
Reviewer NewSecondOpinionReviewer(Reviewer first, Reviewer second);

// The service's answer is taken only with a known decision and risk word
// and a confidence from 0 to 1.
bool validDecision(const llm::DecisionResponse& d);

}  // namespace brevon::audit
