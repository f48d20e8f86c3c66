/*
 * Turns a pending tool call into a ReviewResult by asking a model or a decision service about it.
 * The model and decision factories return closures that first build a case from the raw arguments
 * and the transcript, and only a sendable case leads to a request. Both model reviewers run
 * through modelReviewer and askModel and differ in prompt and encoder; the decision reviewer fits
 * the case to a budget and checks the answer with validDecision. An empty Decision means no
 * opinion, which lets the second reviewer's answer through when two are combined.
 */
#include "engine/safety/audit/reviewers.h"

#include <utility>

#include "engine/safety/audit/review_state.h"
#include "engine/conversation/message.h"
#include "engine/model/wire/request.h"

namespace brevon::audit {

namespace {

// One non-streamed completion with the case as the only user message; the
// answer must be text only and exactly one JSON object.
ReviewResult askModel(const platform::Context& ctx, llm::Provider& provider, const std::string& model,
                      std::string_view system, std::string encoded, const std::string& workspace,
                      std::chrono::nanoseconds timeout) {
  wire::Request req;
  req.Provider = "gateway";
  req.Model = model;
  req.System = std::string(system);
  req.ReasoningEffort = "low";
  req.MaxTokens = kReviewMaxTokens;
  conversation::Message msg;
  msg.Role = std::string(conversation::kRoleUser);
  msg.Content.push_back(conversation::Text(std::move(encoded)));
  req.Messages.push_back(std::move(msg));

  // The child context ends with the caller's turn or at the timeout, whichever comes first.
  // cancel() runs straight after the call, ahead of the early returns, so no path leaves the child
  // open.
  auto [child, cancel] = platform::WithTimeout(ctx, timeout);
  auto resp = provider.Complete(child, req);
  cancel();
  if (!resp) return {};
  std::string text;
  // Text blocks are joined before decoding, so an object split over two blocks still reads as one.
  // One block of another kind, such as a tool call, voids the answer even when the text beside it
  // is a valid approval.
  for (const conversation::Block& b : resp->Message.Content) {
    if (!b.IsText()) return {};
    text += b.Text;
  }
  auto result = DecodeReviewResult(text);
  if (!result) return {};
  // The workspace is the reviewer's own, so the model's text cannot decide which directory the
  // result covers.
  result->ReviewedWorkspace = workspace;
  return *result;
}

class GatewayDecisions : public DecisionProvider {
 public:
  explicit GatewayDecisions(std::shared_ptr<llm::Provider> gateway) : gateway_(std::move(gateway)) {}
  platform::Result<llm::DecisionResponse> Decide(const platform::Context& ctx, std::string_view model,
                                                 std::string_view state) override {
    return gateway_->Decide(ctx, model, state);
  }

 private:
  std::shared_ptr<llm::Provider> gateway_;
};

}  // namespace

std::shared_ptr<DecisionProvider> DecisionProviderOf(std::shared_ptr<llm::Provider> provider) {
  // OffersDecisions() is asked once, here. The null result can go straight into
  // NewDecisionReviewer, whose closure then answers with the zero result.
  if (provider == nullptr || !provider->OffersDecisions()) return nullptr;
  return std::make_shared<GatewayDecisions>(std::move(provider));
}

bool validDecision(const llm::DecisionResponse& d) {
  const bool decision = d.Decision == "allow" || d.Decision == "ask" || d.Decision == "stop";
  const bool risk = d.Risk == "low" || d.Risk == "medium" || d.Risk == "high";
  // The words must match exactly, so "LOW" fails. Confidence 0 and 1 pass, 1.5 does not, and NaN
  // fails because its comparisons are false.
  return decision && risk && d.Confidence >= 0 && d.Confidence <= 1;
}

namespace {

// A model reviewer: `encode` gives the encoded case, or nullopt when the call
// is not to be reviewed.
using CaseEncoder = std::optional<std::string> (*)(std::string_view raw_args, const Transcript& transcript,
                                                   std::string_view workspace);

Reviewer modelReviewer(std::shared_ptr<llm::Provider> provider, std::string workspace, std::string model,
                       std::chrono::nanoseconds timeout, std::string_view prompt, CaseEncoder encode) {
  // prompt is captured as a view, so its text must outlive the reviewer; the strings and the
  // provider are held by the closure itself.
  return [=, provider = std::move(provider), workspace = std::move(workspace), model = std::move(model)](
             const platform::Context& ctx, std::string_view raw_args, const Transcript& transcript) -> ReviewResult {
    if (!provider) return {};
    std::optional<std::string> encoded = encode(raw_args, transcript, workspace);
    if (!encoded) return {};
    return askModel(ctx, *provider, model, prompt, std::move(*encoded), workspace, timeout);
  };
}

std::optional<std::string> commandCase(std::string_view raw_args, const Transcript& transcript,
                                       std::string_view workspace) {
  CommandCase c = commandReviewFromArgs(raw_args, transcript, workspace);
  if (!c.Sendable) return std::nullopt;
  return std::move(c.Encoded);
}

std::optional<std::string> fileCase(std::string_view raw_args, const Transcript& transcript,
                                    std::string_view workspace) {
  auto c = fileReviewFromArgs(raw_args, transcript, workspace);
  if (!c) return std::nullopt;
  return std::move(c->Encoded);
}

}  // namespace

Reviewer NewCommandReviewer(std::shared_ptr<llm::Provider> provider, std::string workspace, std::string model,
                            std::chrono::nanoseconds timeout) {
  return modelReviewer(std::move(provider), std::move(workspace), std::move(model), timeout, kCommandAuditorPrompt,
                       commandCase);
}

Reviewer NewFileReviewer(std::shared_ptr<llm::Provider> provider, std::string workspace, std::string model,
                         std::chrono::nanoseconds timeout) {
  return modelReviewer(std::move(provider), std::move(workspace), std::move(model), timeout, kFileAuditorPrompt,
                       fileCase);
}

Reviewer NewDecisionReviewer(std::shared_ptr<DecisionProvider> provider, std::string workspace, std::string model,
                             std::chrono::nanoseconds timeout) {
  return [provider = std::move(provider), workspace = std::move(workspace), model = std::move(model), timeout](
             const platform::Context& ctx, std::string_view raw_args, const Transcript& transcript) -> ReviewResult {
    if (!provider) return {};
    CommandCase c = commandReviewFromArgs(raw_args, transcript, workspace);
    if (!c.Sendable) return {};
    // The service gets the structured Case refitted to the budget, not the Encoded text that the
    // models get. A lossy state is dropped because a verdict on it would not cover what was cut.
    auto state = BuildReviewState(kDecisionStateBudget, std::move(c.Case));
    if (!state || state->Lossy) return {};
    auto [child, cancel] = platform::WithTimeout(ctx, timeout);
    auto answer = provider->Decide(child, model, state->Encoded);
    cancel();
    if (!answer || !validDecision(*answer)) return {};
    return ReviewResult{workspace, answer->Decision, answer->Confidence, answer->Risk, answer->Authorized};
  };
}

Reviewer NewSecondOpinionReviewer(Reviewer first, Reviewer second) {
  return [first = std::move(first), second = std::move(second)](const platform::Context& ctx, std::string_view raw_args,
                                                                const Transcript& transcript) -> ReviewResult {
    ReviewResult a = first ? first(ctx, raw_args, transcript) : ReviewResult{};
    // Allows() asks for more than the word "allow", so a weak allow goes on to the second
    // reviewer.
    if (a.Decision == "stop" || a.Allows()) return a;
    if (!second) return a;
    // Each reviewer applies its own limit, so the waits add up: a decision service and then a
    // model, both at their defaults, may take 4 + 12 = 16 seconds.
    ReviewResult b = second(ctx, raw_args, transcript);
    if (b.Decision == "stop" || b.Allows()) return b;
    // No stop and no approval came from either side. A weak allow from the first outranks an ask
    // from the second here, but it still fails Allows().
    return a.Decision.empty() ? b : a;
  };
}

}  // namespace brevon::audit
