#include "desktop/conversations/transcript.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "desktop/conversations/pieces.h"
#include "engine/conversation/sources.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"

namespace brevon::conversations {

namespace json = platform::json;

namespace {

using platform::utf8::TrimSpace;

void Put(json::Ordered& o, const char* key, std::string_view v) {
  if (!v.empty()) o[key] = std::string(v);
}

// The "path" argument of a write or edit call, or "".
std::string PathArgument(const std::string& arguments) {
  auto v = json::Parse(arguments);
  if (!v || !v->is_object()) return "";
  auto it = v->find("path");
  if (it == v->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool PairsWith(const history::ReviewTool& tool, const history::ReviewDiff& diff) {
  if (!diff.CallID.empty()) return tool.CallID == diff.CallID;
  if (tool.Name != tools::names::kWrite && tool.Name != tools::names::kEdit) return false;
  std::string path = PathArgument(tool.Arguments);
  return !path.empty() && platform::path::Clean(path) == platform::path::Clean(diff.Target);
}

BlockView ToolBlockFromReview(const history::ReviewTool& t) {
  BlockView b;
  b.Kind = ViewText::Borrowed("tool");
  b.ID = t.CallID;
  b.Tool = t.Name;
  b.Arguments = t.Arguments;
  b.Output = t.Output;
  b.IsError = t.IsError;
  b.Status = ViewText::Borrowed(t.IsError ? "failed" : "done");
  return b;
}

bool OnlyBlankText(const std::vector<BlockView>& blocks) {
  for (const auto& b : blocks) {
    if (b.Kind != "text" || !TrimSpace(b.Text).empty()) return false;
  }
  return true;
}

}  // namespace

json::Ordered ToJson(const BlockView& b) {
  json::Ordered o = json::Ordered::object();
  Put(o, "output", b.OutputText());
  if (b.IsError) o["isError"] = true;
  if (b.ExitCode) o["exitCode"] = *b.ExitCode;
  if (b.DurationMs != 0) o["durationMs"] = b.DurationMs;
  Put(o, "startedAt", b.StartedAt);
  Put(o, "finishedAt", b.FinishedAt);
  Put(o, "status", b.Status);
  Put(o, "skillId", b.SkillID);
  Put(o, "name", b.Name);
  Put(o, "at", b.At);
  o["kind"] = b.Kind.str();
  Put(o, "id", b.ID);
  if (b.Diff) o["diff"] = history::ToJson(*b.Diff);
  Put(o, "text", b.Text);
  Put(o, "tool", b.Tool);
  Put(o, "arguments", b.Arguments);
  return o;
}

json::Ordered ToJson(const MessageView& m) {
  json::Ordered o = json::Ordered::object();
  o["role"] = m.Role;
  o["text"] = m.Text.str();
  o["seq"] = m.Seq;
  if (!m.Blocks.empty()) {
    json::Ordered blocks = json::Ordered::array();
    for (const auto& b : m.Blocks) blocks.push_back(ToJson(b));
    o["blocks"] = std::move(blocks);
  }
  if (!m.ToolCalls.empty()) {
    json::Ordered calls = json::Ordered::array();
    for (const auto& c : m.ToolCalls) {
      calls.push_back(json::Ordered{{"id", c.ID.str()}, {"name", c.Name.str()}, {"arguments", c.Arguments.str()}});
    }
    o["toolCalls"] = std::move(calls);
  }
  if (!m.ToolResults.empty()) {
    json::Ordered results = json::Ordered::array();
    for (const auto& r : m.ToolResults) results.push_back(r.str());
    o["toolResults"] = std::move(results);
  }
  if (m.IsError) o["isError"] = true;
  if (m.Steering) o["steering"] = true;
  if (m.CutOff) o["cutOff"] = true;
  if (m.Review) o["review"] = history::ToJson(*m.Review);
  return o;
}

namespace {

// A key with the separator before it, written as one literal: `field` is
// `,"key":`, the comma left off for the first field. Every key here is plain
// ASCII; a long reply writes tens of thousands of them.
void Key(std::string& out, bool& first, std::string_view field) {
  out.append(first ? field.substr(1) : field);
  first = false;
}

void AppendInt(std::string& out, int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

void PutString(std::string& out, bool& first, std::string_view field, std::string_view v) {
  if (v.empty()) return;
  Key(out, first, field);
  json::AppendString(out, v);
}

void AppendBlockJson(std::string& out, const BlockView& b) {
  using namespace std::string_view_literals;
  bool first = true;
  out.push_back('{');
  PutString(out, first, ",\"output\":"sv, b.OutputText());
  if (b.IsError) {
    Key(out, first, ",\"isError\":true"sv);
  }
  if (b.ExitCode) {
    Key(out, first, ",\"exitCode\":"sv);
    AppendInt(out, *b.ExitCode);
  }
  if (b.DurationMs != 0) {
    Key(out, first, ",\"durationMs\":"sv);
    AppendInt(out, b.DurationMs);
  }
  PutString(out, first, ",\"startedAt\":"sv, b.StartedAt);
  PutString(out, first, ",\"finishedAt\":"sv, b.FinishedAt);
  PutString(out, first, ",\"status\":"sv, b.Status);
  PutString(out, first, ",\"skillId\":"sv, b.SkillID);
  PutString(out, first, ",\"name\":"sv, b.Name);
  PutString(out, first, ",\"at\":"sv, b.At);
  Key(out, first, ",\"kind\":"sv);
  json::AppendString(out, b.Kind);
  PutString(out, first, ",\"id\":"sv, b.ID);
  if (b.Diff) {
    Key(out, first, ",\"diff\":"sv);
    out.append(json::Encode(history::ToJson(*b.Diff)));
  }
  PutString(out, first, ",\"text\":"sv, b.Text);
  PutString(out, first, ",\"tool\":"sv, b.Tool);
  PutString(out, first, ",\"arguments\":"sv, b.Arguments);
  out.push_back('}');
}

// What encoding history::ToJson(r) gives, byte for byte, without building
// the document: a long conversation has a review per turn, each with its
// tools' outputs, which the document copied before they were written.
void AppendReviewJson(std::string& out, const history::Review& r) {
  using namespace std::string_view_literals;
  bool first = true;
  out.push_back('{');
  if (r.Pause) {
    Key(out, first, ",\"pause\":"sv);
    out.append(json::Encode(history::ToJson(*r.Pause)));
  }
  PutString(out, first, ",\"turnId\":"sv, r.TurnID);
  Key(out, first, ",\"assistantSeq\":"sv);
  AppendInt(out, r.AssistantSeq);
  Key(out, first, ",\"status\":"sv);
  json::AppendString(out, r.Status);
  if (r.Stopped) Key(out, first, ",\"stopped\":true"sv);
  if (r.Recoverable) Key(out, first, ",\"recoverable\":true"sv);
  PutString(out, first, ",\"error\":"sv, r.Error);
  if (!r.Warnings.empty()) {
    Key(out, first, ",\"warnings\":["sv);
    for (size_t i = 0; i < r.Warnings.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, r.Warnings[i]);
    }
    out.push_back(']');
  }
  Key(out, first, ",\"verification\":{\"status\":"sv);
  json::AppendString(out, r.Verification.Status);
  if (!r.Verification.Output.empty()) {
    out.append(",\"output\":"sv);
    json::AppendString(out, r.Verification.Output);
  }
  out.push_back('}');
  Key(out, first, ",\"summary\":{\"steps\":"sv);
  AppendInt(out, r.Summary.Steps);
  out.append(",\"toolCalls\":"sv);
  AppendInt(out, r.Summary.ToolCalls);
  out.append(",\"filesChanged\":"sv);
  AppendInt(out, r.Summary.FilesChanged);
  out.append(",\"linesAdded\":"sv);
  AppendInt(out, r.Summary.LinesAdded);
  out.append(",\"linesRemoved\":"sv);
  AppendInt(out, r.Summary.LinesRemoved);
  if (r.Summary.OutputTokens > 0) {
    out.append(",\"outputTokens\":"sv);
    AppendInt(out, r.Summary.OutputTokens);
  }
  out.push_back('}');
  if (!r.Tools.empty()) {
    Key(out, first, ",\"tools\":["sv);
    for (size_t i = 0; i < r.Tools.size(); ++i) {
      const history::ReviewTool& t = r.Tools[i];
      if (i > 0) out.push_back(',');
      bool first_field = true;
      out.push_back('{');
      PutString(out, first_field, ",\"callId\":"sv, t.CallID);
      Key(out, first_field, ",\"name\":"sv);
      json::AppendString(out, t.Name);
      PutString(out, first_field, ",\"arguments\":"sv, t.Arguments);
      PutString(out, first_field, ",\"output\":"sv, t.Output);
      if (t.IsError) Key(out, first_field, ",\"isError\":true"sv);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!r.Diffs.empty()) {
    Key(out, first, ",\"diffs\":["sv);
    for (size_t i = 0; i < r.Diffs.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(json::Encode(history::ToJson(r.Diffs[i])));
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace

void AppendJson(std::string& out, const MessageView& m) {
  using namespace std::string_view_literals;
  out.append("{\"role\":"sv);
  json::AppendString(out, m.Role);
  out.append(",\"text\":"sv);
  json::AppendString(out, m.Text);
  out.append(",\"seq\":"sv);
  AppendInt(out, m.Seq);
  if (!m.Blocks.empty()) {
    out.append(",\"blocks\":["sv);
    for (size_t i = 0; i < m.Blocks.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendBlockJson(out, m.Blocks[i]);
    }
    out.push_back(']');
  }
  if (!m.ToolCalls.empty()) {
    out.append(",\"toolCalls\":["sv);
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      out.append(i > 0 ? ",{\"id\":"sv : "{\"id\":"sv);
      json::AppendString(out, m.ToolCalls[i].ID);
      out.append(",\"name\":"sv);
      json::AppendString(out, m.ToolCalls[i].Name);
      out.append(",\"arguments\":"sv);
      json::AppendString(out, m.ToolCalls[i].Arguments);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!m.ToolResults.empty()) {
    out.append(",\"toolResults\":["sv);
    for (size_t i = 0; i < m.ToolResults.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, m.ToolResults[i]);
    }
    out.push_back(']');
  }
  if (m.IsError) out.append(",\"isError\":true"sv);
  if (m.Steering) out.append(",\"steering\":true"sv);
  if (m.CutOff) out.append(",\"cutOff\":true"sv);
  if (m.Review) {
    out.append(",\"review\":"sv);
    AppendReviewJson(out, *m.Review);
  }
  out.push_back('}');
}

history::Review PublicReview(history::Review r) {
  // The runner stores the public sentence it chose for the failure, which
  // names the cause the user can fix (a refused key, a wrong base URL); it
  // stays. Anything else in the record is treated as raw.
  if (!r.Error.empty() && !r.Error.starts_with("Brevon AI")) {
    r.Error = r.Pause ? kPublicPausedError : kPublicFailedError;
  }
  return r;
}

namespace {

// The view of surface node `ev`; false (and `view` untouched) when the node
// shows nothing: not a message, or a system or tool message.
bool ProjectNode(const conversation::Event& ev, const std::map<int64_t, history::Review>& reviews, MessageView& view) {
  const conversation::Message* msg = ev.Payload.message();
  if (!msg || msg->Role == conversation::kRoleSystem || msg->Role == conversation::kRoleTool) return false;
  const conversation::Seq seq = ev.Seq;
  view.Role = msg->Role;
  view.Seq = seq;
  view.Steering = msg->Steering;
  view.CutOff = msg->Source == conversation::kCutOffSource;
  auto rev = reviews.find(seq);
  std::string public_error;
  if (rev != reviews.end()) {
    view.Review = std::make_shared<const history::Review>(PublicReview(rev->second));
    if (!rev->second.Error.empty()) {
      std::string joined;
      for (const auto& b : msg->Content) {
        if (b.Type == "text") joined += b.Text;
      }
      if (TrimSpace(joined) == TrimSpace(rev->second.Error)) public_error = view.Review->Error;
    }
  }
  view.Blocks.reserve(msg->Content.size());
  // A text is borrowed as it is; only where texts join (a message of
  // several text blocks) is the joined text made, and made once.
  bool any_text = false;
  bool view_joined = false;
  std::string view_text;
  bool run_joined = false;
  std::string run_text;  // the joined text of the last block, a run of texts
  auto end_run = [&] {
    if (run_joined) view.Blocks.back().Text = ViewText(run_text);
    run_joined = false;
  };
  bool replaced = false;
  for (const auto& b : msg->Content) {
    if (b.Type == "text") {
      std::string_view text = b.Text;
      bool borrowed = true;
      if (!public_error.empty()) {
        if (replaced) continue;
        text = public_error;
        borrowed = false;
        replaced = true;
      }
      if (!any_text) {
        view.Text = ViewText(text, borrowed);
        any_text = true;
      } else {
        if (!view_joined) view_text.assign(view.Text.view());
        view_joined = true;
        view_text += text;
      }
      if (!view.Blocks.empty() && view.Blocks.back().Kind == "text") {
        if (!run_joined) run_text.assign(view.Blocks.back().Text.view());
        run_joined = true;
        run_text += text;
      } else {
        // Made in place: a block is hundreds of bytes, most of them empty.
        BlockView& tb = view.Blocks.emplace_back();
        tb.Kind = ViewText::Borrowed("text");
        tb.Text = ViewText(text, borrowed);
      }
    } else if (b.Type == "tool_call") {
      end_run();
      view.ToolCalls.push_back(
          {ViewText::Borrowed(b.CallID), ViewText::Borrowed(b.Name), ViewText::Borrowed(b.Arguments)});
      BlockView& tb = view.Blocks.emplace_back();
      tb.Kind = ViewText::Borrowed("tool");
      tb.ID = ViewText::Borrowed(b.CallID);
      tb.Tool = ViewText::Borrowed(b.Name);
      tb.Arguments = ViewText::Borrowed(b.Arguments);
    } else if (b.Type == "tool_result") {
      view.ToolResults.push_back(ViewText::Borrowed(b.Text));
      if (b.IsError) view.IsError = true;
    }
  }
  end_run();
  if (view_joined) view.Text = ViewText(view_text);
  // The payload handle keeps the message alive without copying it, and the
  // view keeps the handle: its texts are borrowed from the message.
  view.Source = ev.Payload;
  return true;
}

// Surface nodes projected as one piece of work.
constexpr size_t kNodesPerPiece = 1024;
}  // namespace

std::vector<MessageView> ProjectMessages(const conversation::Log& log,
                                         const std::map<int64_t, history::Review>& reviews, const Enrichment& enrich) {
  const std::vector<conversation::Seq> nodes = log.SurfaceNodes();
  // A long conversation's views are built a piece at a time by several
  // threads, each into its own places, and closed up after: building them
  // is mostly waiting for the log's messages to come from memory and for
  // fresh memory to hold the views. Each piece takes the log's lock once.
  std::vector<MessageView> out(nodes.size());
  std::vector<char> shown(nodes.size(), 0);
  ForEachPiece((nodes.size() + kNodesPerPiece - 1) / kNodesPerPiece, [&](size_t piece) {
    const size_t begin = piece * kNodesPerPiece;
    const std::span<const conversation::Seq> seqs(nodes.data() + begin, std::min(nodes.size() - begin, kNodesPerPiece));
    size_t i = begin;
    log.ForEachEventAt(seqs, [&](const conversation::Event& ev) {
      while (nodes[i] != ev.Seq) ++i;  // a node past the log's end is passed over
      shown[i] = ProjectNode(ev, reviews, out[i]);
      ++i;
    });
  });
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!shown[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  out = InlineReviewDiffs(std::move(out));
  if (enrich) enrich(log, out);
  // Filtered in place: a second list of a long conversation's views would
  // hold them twice at the peak.
  std::erase_if(out, [](const MessageView& m) {
    // A text block of white space alone shows nothing, so it does not keep
    // an otherwise empty assistant message.
    return m.Role == conversation::kRoleAssistant && TrimSpace(m.Text).empty() && OnlyBlankText(m.Blocks) &&
           !m.Review && !m.IsError;
  });
  return out;
}

std::vector<MessageView> PlaceTurnOutcomes(std::vector<MessageView> messages,
                                           const std::vector<history::Review>& reviews) {
  auto is_prompt = [&](size_t i) { return messages[i].Role == conversation::kRoleUser && !messages[i].Steering; };
  // A turn with an answer is found by its assistant message. Between two
  // such turns, the unanswered turns take the prompts between them, the
  // latest turn the latest prompt: a conversation older than its reviews, or
  // a turn whose prompt could not be saved, leaves a prompt or a review
  // without a partner, and the last turn is the one that must not be missed.
  std::vector<std::pair<size_t, const history::Review*>> placed;  // prompt index, review
  size_t floor = 0;  // the first message the current group's prompts may be at
  std::vector<const history::Review*> group;
  auto settle = [&](size_t limit) {
    size_t i = limit;
    for (auto r = group.rbegin(); r != group.rend(); ++r) {
      while (i > floor && !is_prompt(i - 1)) --i;
      if (i == floor) break;
      --i;
      placed.emplace_back(i, *r);
    }
    group.clear();
  };
  for (const auto& review : reviews) {
    if (review.AssistantSeq < 0) {
      group.push_back(&review);
      continue;
    }
    size_t answer = floor;
    while (answer < messages.size() &&
           (messages[answer].Seq != review.AssistantSeq || messages[answer].Role == conversation::kRoleUser)) {
      ++answer;
    }
    if (answer == messages.size()) continue;  // not on the surface: no anchor
    size_t prompt = answer;
    while (prompt > floor && !is_prompt(prompt - 1)) --prompt;
    settle(prompt > floor ? prompt - 1 : floor);
    floor = answer + 1;
  }
  settle(messages.size());

  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [prompt, review] : placed) {
    if (review->Status != "failed" && review->Status != "interrupted" && review->Status != "paused") continue;
    size_t end = prompt + 1;
    while (end < messages.size() && !is_prompt(end)) ++end;
    MessageView entry;
    entry.Role = conversation::kRoleAssistant;
    entry.Seq = messages[prompt].Seq;
    entry.Review = std::make_shared<const history::Review>(PublicReview(*review));
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(end), std::move(entry));
  }
  return messages;
}

std::vector<MessageView> InlineReviewDiffs(std::vector<MessageView> messages) {
  using Pos = std::pair<size_t, size_t>;
  // Without a diff there is nothing to place, and a long conversation's
  // tool calls need not be indexed.
  if (std::ranges::none_of(messages, [](const MessageView& m) { return m.Review && !m.Review->Diffs.empty(); })) {
    return messages;
  }
  // Keyed on the blocks' own ids, which stay where they are meanwhile: a long
  // conversation's tool blocks are tens of thousands of ids not worth copying.
  std::unordered_map<std::string_view, std::vector<Pos>> tool_positions;
  for (size_t i = 0; i < messages.size(); ++i) {
    for (size_t j = 0; j < messages[i].Blocks.size(); ++j) {
      const auto& b = messages[i].Blocks[j];
      if (b.Kind == "tool" && !b.ID.empty()) tool_positions[b.ID.view()].push_back({i, j});
    }
  }
  std::vector<std::vector<BlockView>> leading(messages.size());
  std::map<Pos, std::vector<BlockView>> after;
  std::set<Pos> received;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].Review) continue;
    const history::Review& review = *messages[i].Review;
    std::set<size_t> paired;
    for (history::ReviewDiff diff : review.Diffs) {
      const history::ReviewTool* tool = nullptr;
      for (size_t k = 0; k < review.Tools.size(); ++k) {
        if (paired.count(k) || !PairsWith(review.Tools[k], diff)) continue;
        paired.insert(k);
        tool = &review.Tools[k];
        diff.CallID = tool->CallID;
        break;
      }
      BlockView block;
      block.Kind = ViewText::Borrowed("diff");
      block.Diff = std::make_shared<const history::ReviewDiff>(diff);
      std::optional<Pos> home;
      if (!diff.CallID.empty()) {
        auto it = tool_positions.find(diff.CallID);
        if (it != tool_positions.end()) {
          for (auto p = it->second.rbegin(); p != it->second.rend(); ++p) {
            if (p->first <= i && !received.count(*p)) {
              home = *p;
              break;
            }
          }
        }
      }
      if (home) {
        received.insert(*home);
        after[*home].push_back(std::move(block));
      } else {
        if (tool) leading[i].push_back(ToolBlockFromReview(*tool));
        leading[i].push_back(std::move(block));
      }
    }
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    // Most messages receive nothing and keep their blocks where they are.
    auto received_here = after.lower_bound({i, 0});
    if (leading[i].empty() && (received_here == after.end() || received_here->first.first != i)) continue;
    std::vector<BlockView> rebuilt = std::move(leading[i]);
    for (size_t j = 0; j < messages[i].Blocks.size(); ++j) {
      rebuilt.push_back(std::move(messages[i].Blocks[j]));
      auto it = after.find({i, j});
      if (it != after.end()) {
        for (auto& d : it->second) rebuilt.push_back(std::move(d));
      }
    }
    messages[i].Blocks = std::move(rebuilt);
  }
  return messages;
}

}  // namespace brevon::conversations
