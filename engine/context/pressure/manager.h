// The context-pressure manager: keeps one conversation inside the model's
// context window by compacting the transcript before a request that would
// come too close to it, and once more after the gateway reports a
// context-limit failure anyway.
//
// Threads: one manager serves one turn and is used only from that turn's
// thread (the agent calls both hooks and the usage hook from its loop). It
// takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/context/compact/compact.h"
#include "engine/model/llm/provider.h"
#include "engine/conversation/log.h"
#include "engine/model/wire/request.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::pressure {

class Manager {
 public:
  // `provider` may be null and `model` empty: summaries then fall back to a
  // fixed head-and-tail cut. The log must outlive the manager.
  static platform::Result<std::unique_ptr<Manager>> New(int64_t context_window, int64_t output_reserve,
                                                        std::shared_ptr<llm::Provider> provider, std::string model,
                                                        int64_t summary_tokens, int64_t retain_tokens,
                                                        std::shared_ptr<conversation::Log> log, double retain_ratio);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // True when the transcript was compacted and the request must be
  // assembled again.
  platform::Result<bool> BeforeRequest(const platform::Context& ctx, const wire::Request& request);
  // True when a context-limit failure led to a compaction, so the step may be
  // tried once more.
  platform::Result<bool> RecoverContext(const platform::Context& ctx, const platform::Error& err);
  // Records the billed input of an answer as the measurement that later
  // projections scale by, and writes it to the log as a usage report.
  void ObserveUsage(const llm::Usage& usage);

  // The projected prompt size at which compaction is due.
  int64_t Threshold() const { return op_.policy().Threshold(); }
  const compact::Policy& policy() const { return op_.policy(); }
  // The projection of `estimate` under the current measurement.
  int64_t ProjectEstimate(int64_t estimate) const;

 private:
  class SummarizerFunc;
  Manager(compact::Operator op, int64_t window, int64_t reserve, std::shared_ptr<llm::Provider> provider,
          std::string model, std::shared_ptr<conversation::Log> log);

  platform::Result<std::string> Summarize(const platform::Context& ctx,
                                          const std::vector<conversation::Message>& messages, int64_t max_tokens);
  enum class Mode { kCompress, kCombine };
  std::string SummarizeChunk(const platform::Context& ctx, std::string_view chunk, int64_t max_tokens, Mode mode);
  std::string Collapse(const platform::Context& ctx, const std::vector<std::string>& summaries, int64_t max_tokens,
                       int depth);
  size_t ChunkChars() const;
  void LoadLatestUsage();
  void InvalidateMeasurement();

  compact::Operator op_;
  std::shared_ptr<llm::Provider> provider_;
  std::string model_;
  std::shared_ptr<conversation::Log> log_;
  int64_t window_;
  int64_t reserve_;
  int64_t measured_prompt_ = 0;
  int64_t measured_estimate_ = 0;
  int64_t request_estimate_ = 0;
  // Present only while a compaction started by BeforeRequest runs.
  std::optional<wire::Request> pending_;
};

}  // namespace brevon::pressure
