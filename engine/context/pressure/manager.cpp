/*
 * Decides from a scaled token estimate when the log must be compacted, and supplies the summary
 * text for it. BeforeRequest estimates the log's messages, and ObserveUsage later pairs that
 * estimate with the billed input, so that the next projection uses a measured ratio. The operator
 * calls back into Summarize through SummarizerFunc; Summarize tries the pending request first,
 * then summarizes the transcript in chunks that Collapse joins. A failed model call does not fail
 * the summary, because SummarizeChunk then uses FallbackSummary. A successful compaction clears
 * the measurement, while a failed one leaves it.
 */
#include "engine/context/pressure/manager.h"

#include <utility>

#include "engine/model/llm/service_error.h"
#include "engine/context/pressure/summary.h"
#include "platform/text/utf8.h"

namespace brevon::pressure {

using platform::Fail;

namespace {

constexpr const char* kContinuationBrief =
    "Summarize the conversation so far as a continuation brief for the next step. Preserve the "
    "user's goal, the decisions made, the files changed, the commands run and their results, "
    "unresolved failures and anything the next step must not repeat. Do not invent work or claim "
    "a verification that did not happen.";
constexpr const char* kCompressInstruction =
    "Compress the following coding-agent transcript into a concise continuation brief. Preserve "
    "the user's goal, the decisions made, the files changed, the commands run and their results, "
    "unresolved failures and anything the next step must not repeat. Do not invent work or claim "
    "a verification that did not happen.";
constexpr const char* kCombineInstruction =
    "Combine the following partial conversation summaries into one continuation brief that "
    "preserves goals, decisions, changed files, commands, unresolved failures and next steps. Do "
    "not invent work or claim a verification that did not happen.";

// The answer's text blocks joined without separator and trimmed; empty when
// the call failed or said nothing.
std::string AnswerText(const platform::Result<llm::Response>& answer) {
  // Callers test only for empty text, so a failed call and a blank answer take the same fallback.
  if (!answer) return {};
  std::string text;
  for (const conversation::Block& b : answer->Message.Content) {
    if (b.IsText()) text += b.Text;
  }
  return std::string(platform::utf8::TrimSpace(text));
}

conversation::Message UserText(std::string text) {
  conversation::Message m;
  m.Role = std::string(conversation::kRoleUser);
  m.Content.push_back(conversation::Text(std::move(text)));
  return m;
}

// A usage-report number: an integer of either sign or a float cut toward
// zero; anything else counts as 0.
int64_t ReportNumber(const platform::json::Ordered& obj, const char* key) {
  // A number stored as text, such as "30000", gives 0, which makes LoadLatestUsage skip that
  // report.
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

}  // namespace

// Lets the operator call the manager's private Summarize. The plain pointer stays valid because
// the manager owns the operator and, being neither copied nor moved, keeps its address.
class Manager::SummarizerFunc : public compact::Summarizer {
 public:
  explicit SummarizerFunc(Manager* m) : m_(m) {}
  platform::Result<std::string> Summarize(const platform::Context& ctx,
                                          const std::vector<conversation::Message>& messages,
                                          int64_t max_tokens) override {
    return m_->Summarize(ctx, messages, max_tokens);
  }

 private:
  Manager* m_;
};

// The log must not be null, since loading the last usage reads it at once.
platform::Result<std::unique_ptr<Manager>> Manager::New(int64_t context_window, int64_t output_reserve,
                                                        std::shared_ptr<llm::Provider> provider, std::string model,
                                                        int64_t summary_tokens, int64_t retain_tokens,
                                                        std::shared_ptr<conversation::Log> log, double retain_ratio) {
  if (context_window <= 0) return Fail("prompt: ContextWindow must be positive");
  if (output_reserve <= 0) output_reserve = 1;
  compact::Policy p;
  p.ContextWindow = context_window;
  p.OutputReserve = output_reserve;
  // FillPolicy replaces 0 by 65536, so 1 is the smallest headroom that can be asked for.
  p.HeadroomTokens = 1;
  p.ThresholdRatio = 0.9;
  // The ratio counts when RetainTokens ends up 0 or less: window 64000 with reserve 4096 keeps
  // 59904 × 0.16, cut to 9584.
  p.RetainRatio = retain_ratio > 0 ? retain_ratio : 0.16;
  // Small windows keep a share of the budget rather than a fixed tail that
  // could swallow most of it.
  p.RetainTokens = context_window < 100000 ? 0 : retain_tokens;
  p.SummaryTokens = summary_tokens;
  auto op = compact::Operator::New(p);
  if (!op) return Fail(op.error());
  std::unique_ptr<Manager> m(new Manager(std::move(*op), context_window, output_reserve, std::move(provider),
                                         std::move(model), std::move(log)));
  // The summarizer needs the manager's final address, so it is attached only once the manager is
  // on the heap.
  m->op_.WithSummarizer(std::make_shared<SummarizerFunc>(m.get()));
  m->LoadLatestUsage();
  return m;
}

Manager::Manager(compact::Operator op, int64_t window, int64_t reserve, std::shared_ptr<llm::Provider> provider,
                 std::string model, std::shared_ptr<conversation::Log> log)
    : op_(std::move(op)),
      provider_(std::move(provider)),
      model_(std::move(model)),
      log_(std::move(log)),
      window_(window),
      reserve_(reserve) {}

// Goes through the log in order and overwrites as it goes, so the last usable report wins.
void Manager::LoadLatestUsage() {
  for (const conversation::Event& e : log_->Events()) {
    if (e.Type != conversation::kUsageReport) continue;
    const platform::json::Ordered* obj = e.Payload.json();
    if (obj == nullptr || !obj->is_object()) continue;
    int64_t prompt = ReportNumber(*obj, "promptTokens");
    int64_t heuristic = ReportNumber(*obj, "heuristic");
    // Both numbers must be positive, as they form a ratio; a report with a 0 leaves the earlier
    // pair in force.
    if (prompt > 0 && heuristic > 0) {
      measured_prompt_ = prompt;
      measured_estimate_ = heuristic;
    }
  }
}

// Clears only the fields in memory and writes nothing to the log.
void Manager::InvalidateMeasurement() {
  measured_prompt_ = 0;
  measured_estimate_ = 0;
}

int64_t Manager::ProjectEstimate(int64_t estimate) const {
  return Project(measured_prompt_, measured_estimate_, estimate);
}

platform::Result<bool> Manager::BeforeRequest(const platform::Context& ctx, const wire::Request& request) {
  // Kept for ObserveUsage, which must pair the billed count with the estimate made for the same
  // request.
  request_estimate_ = compact::EstimatePayloadTokens(log_->DeriveMessagePayloads());
  if (ProjectEstimate(request_estimate_) < Threshold()) return false;
  // The copy lets Summarize reuse this request. It is dropped before the result is checked, so a
  // failed compaction cannot leave it behind. A projection equal to the threshold already gets
  // here.
  pending_ = request;
  auto done = op_.Compact(ctx, *log_);
  pending_.reset();
  if (!done) return Fail(platform::Wrap("prompt: compacting before request", done.error()));
  // The old ratio was measured on the transcript as it was before compaction.
  InvalidateMeasurement();
  return true;
}

platform::Result<bool> Manager::RecoverContext(const platform::Context& ctx, const platform::Error& err) {
  // Finds a ServiceError inside wrapped errors too; a plain error that only mentions the context
  // in its text gives false.
  const llm::ServiceError* se = platform::As<llm::ServiceError>(err);
  if (se == nullptr) return false;
  if (se->Code != "context_limit" && platform::utf8::ToLowerASCII(se->Code).find("context") == std::string::npos) {
    return false;
  }
  // The summary is written from the transcript, never from a request that
  // has just proved too large.
  pending_.reset();
  // There is no threshold check here: the size has already been refused, whatever the estimate
  // says.
  auto done = op_.Compact(ctx, *log_);
  if (!done) return Fail(platform::Wrap("prompt: recovering from context error", done.error()));
  InvalidateMeasurement();
  return true;
}

void Manager::ObserveUsage(const llm::Usage& usage) {
  const int64_t billed = usage.BilledInputTokens();
  if (billed <= 0) return;
  measured_prompt_ = billed;
  // request_estimate_ is 0 if BeforeRequest has not run yet, and then the log is estimated now.
  measured_estimate_ =
      request_estimate_ > 0 ? request_estimate_ : compact::EstimatePayloadTokens(log_->DeriveMessagePayloads());
  platform::json::Ordered report = platform::json::Ordered::object();
  // A string-keyed map: written with its keys in sorted order.
  report["contentGen"] = log_->ContentGeneration();
  // LoadLatestUsage reads back heuristic and promptTokens, so both places must use the same names.
  report["heuristic"] = measured_estimate_;
  report["promptTokens"] = measured_prompt_;
  report["surfaceNodes"] = static_cast<int64_t>(log_->SurfaceNodes().size());
  // A report that cannot be recorded only costs the next resume its
  // measurement.
  (void)log_->Append(conversation::kUsageReport, conversation::Payload::FromJson(std::move(report)));
}

// One limit serves both for cutting text and for deciding in Collapse whether the joined text
// fits.
size_t Manager::ChunkChars() const { return SummaryChunkChars(window_, reserve_); }

platform::Result<std::string> Manager::Summarize(const platform::Context& ctx,
                                                 const std::vector<conversation::Message>& messages,
                                                 int64_t max_tokens) {
  // The first try is the waiting request with the brief added as a last user message, sent to the
  // request's own model; the messages argument is not used for it. A failed or blank answer moves
  // on to the transcript.
  if (pending_ && provider_) {
    wire::Request req = *pending_;
    req.Messages.push_back(UserText(kContinuationBrief));
    req.MaxTokens = max_tokens;
    std::string text = AnswerText(provider_->Complete(ctx, req));
    if (!text.empty()) return text;
  }
  std::string transcript = RenderTranscript(messages);
  if (platform::utf8::TrimSpace(transcript).empty()) return Fail("prompt: empty region");
  std::vector<std::string> summaries;
  for (std::string_view chunk : SplitChunks(transcript, ChunkChars())) {
    summaries.push_back(SummarizeChunk(ctx, chunk, max_tokens, Mode::kCompress));
  }
  return Collapse(ctx, summaries, max_tokens, 0);
}

// A null provider, an empty model name, a failed call and a blank answer all lead to the fallback
// cut, so the caller has no error to handle.
std::string Manager::SummarizeChunk(const platform::Context& ctx, std::string_view chunk, int64_t max_tokens,
                                    Mode mode) {
  if (provider_ && !model_.empty() && !platform::utf8::TrimSpace(chunk).empty()) {
    wire::Request req;
    req.Model = model_;
    req.System = mode == Mode::kCompress ? kCompressInstruction : kCombineInstruction;
    req.Messages.push_back(UserText(std::string(chunk)));
    req.MaxTokens = max_tokens;
    std::string text = AnswerText(provider_->Complete(ctx, req));
    if (!text.empty()) return text;
  }
  return FallbackSummary(chunk, max_tokens);
}

// Joins the summaries and, while the result is too long, cuts it into chunks for the model to
// merge again. Depth starts at 0, so merging runs at depths 0, 1 and 2 at most; without this
// bound, answers longer than a chunk could recurse without end.
std::string Manager::Collapse(const platform::Context& ctx, const std::vector<std::string>& summaries,
                              int64_t max_tokens, int depth) {
  std::string joined;
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) joined += "\n\n---\n\n";
    joined += summaries[i];
  }
  if (joined.size() > ChunkChars() && depth < 3) {
    std::vector<std::string> merged;
    for (std::string_view chunk : SplitChunks(joined, ChunkChars())) {
      merged.push_back(SummarizeChunk(ctx, chunk, max_tokens, Mode::kCombine));
    }
    return Collapse(ctx, merged, max_tokens, depth + 1);
  }
  // A single summary is returned whole, even if it is still over the limit at depth 3.
  if (summaries.size() == 1) return summaries.front();
  return FallbackSummary(joined, max_tokens);
}

}  // namespace brevon::pressure
