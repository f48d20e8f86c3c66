/*
 * Shortens what the model sees of a log by putting a summary in place of its oldest messages.
 * SelectRange finds where the retained tail begins, and Compact has the summarizer condense what
 * lies before it. The summary is accepted only if its estimate is smaller than that of the
 * messages it stands for. Two events are then appended, first a record of the figures and then the
 * message that replaces the range. Every check comes before the first append, so a refusal leaves
 * the log unchanged.
 */
#include "engine/context/compact/compact.h"

#include "platform/json/json.h"
#include "platform/text/utf8.h"

namespace brevon::compact {

using platform::Fail;

platform::Result<Operator> Operator::New(Policy policy) {
  auto filled = FillPolicy(policy);
  if (!filled) return Fail(filled.error());
  return Operator(*filled);
}

std::optional<Range> Operator::SelectRange(const std::vector<conversation::Seq>& nodes,
                                           const std::vector<conversation::Message>& messages) const {
  if (nodes.empty() || nodes.size() != messages.size()) return std::nullopt;
  // A system message in first position is never summarised; the run can only begin after it.
  const size_t first = messages.front().Role == conversation::kRoleSystem ? 1 : 0;
  if (first >= messages.size()) return std::nullopt;
  const int64_t retain = policy_.Retain();
  int64_t sum = 0;
  // Walk back from the newest message until the tail holds the retention.
  for (size_t i = messages.size(); i-- > first;) {
    // The message that reaches the retention stays in the tail. With a system message, four
    // messages of 14 tokens and a retention of 20, position 4 gives 14 and position 3 gives 28, so
    // positions 1 to 2 are chosen. With a retention of 0 the newest message still stays.
    sum += EstimateMessage(messages[i]);
    if (sum >= retain) {
      if (i == first) return std::nullopt;  // the whole tail is needed
      return Range{first, i - 1, nodes[first], nodes[i - 1]};
    }
  }
  // All messages together stay below the retention.
  return std::nullopt;
}

platform::Result<CompactionResult> Operator::Compact(const platform::Context& ctx, conversation::Log& log) const {
  if (!summarizer_) return Fail("compact: no summarizer is configured");
  // Nodes and messages are read separately; a node without a message makes
  // the counts differ and SelectRange refuses, so they cannot drift apart.
  std::vector<conversation::Seq> nodes = log.SurfaceNodes();
  std::vector<conversation::Message> messages = log.DeriveMessages();
  std::optional<Range> range = SelectRange(nodes, messages);
  if (!range) return Fail(kNothingToCompact);

  std::vector<conversation::Message> region;
  std::vector<conversation::Seq> sources;
  for (size_t i = range->First; i <= range->Last; ++i) {
    if (auto m = log.MessageAt(nodes[i])) region.push_back(std::move(*m));
    // The node is listed as a source even when no message was found for it.
    sources.push_back(nodes[i]);
  }
  if (region.empty()) return Fail("compact: the selected range is empty");

  const int64_t shadowed = EstimateTokens(region);
  auto summary = summarizer_->Summarize(ctx, region, policy_.SummaryTokens);
  if (!summary) return Fail(platform::Wrap("compact: summarising", summary.error()));
  // This is a view into the summary, which must therefore stay in place until the wrapped text has
  // been built.
  std::string_view trimmed = platform::utf8::TrimSpace(*summary);
  if (trimmed.empty()) return Fail("compact: the summarizer returned nothing");

  // The probe holds the text as returned, untrimmed and without the tags added later, so the
  // recorded estimate does not count those tags.
  conversation::Message estimate_probe;
  estimate_probe.Role = std::string(conversation::kRoleUser);
  estimate_probe.Content.push_back(conversation::Text(*summary));
  const int64_t summary_tokens = EstimateMessage(estimate_probe);
  // An equal size is refused too, since nothing would be saved.
  if (summary_tokens >= shadowed) {
    return Fail(platform::Errorf("compact: the summary ({} tokens) is not smaller than the shadowed region ({} tokens)",
                                 summary_tokens, shadowed));
  }

  platform::json::Ordered record = platform::json::Ordered::object();
  // A string-keyed map: written with its keys in sorted order.
  record["end"] = range->End;
  record["shadowedTokens"] = shadowed;
  record["start"] = range->Start;
  record["summaryTokens"] = summary_tokens;
  // The record is appended without a surface operation, so it does not change which messages are
  // visible.
  if (auto st = log.Append(conversation::kCompactionReplace, conversation::Payload::FromJson(std::move(record))); !st) {
    return Fail(platform::Wrap("compact: recording the compaction", st.error()));
  }

  conversation::Message wrapped;
  wrapped.Role = std::string(conversation::kRoleUser);
  wrapped.Source = "compaction";
  wrapped.Content.push_back(
      conversation::Text("<compacted-summary>\n" + std::string(trimmed) + "\n</compacted-summary>"));
  if (auto st = log.Append(conversation::kUserMessage, std::move(wrapped),
                           conversation::ReplaceOp(range->Start, range->End), std::move(sources));
      !st) {
    return Fail(platform::Wrap("compact: replacing the range", st.error()));
  }

  CompactionResult out;
  out.Applied = true;
  out.Start = range->Start;
  out.End = range->End;
  // Both ends are part of the run, hence the added one.
  out.Replaced = static_cast<int64_t>(range->Last - range->First + 1);
  out.ShadowedTokens = shadowed;
  out.SavedTokens = shadowed - summary_tokens;
  // Moved only here, after the last use of the trimmed view.
  out.Summary = std::move(*summary);
  return out;
}

}  // namespace brevon::compact
