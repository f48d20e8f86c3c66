/*
 * Turns a conversation into plain text, cuts such text into pieces sized from the context window,
 * and wraps text as a summary, dropping its middle when it is too long. It also scales a size
 * estimate by the last measurement. The functions share no state and work on their arguments
 * alone.
 */
#include "engine/context/pressure/summary.h"

#include <algorithm>
#include <cmath>

namespace brevon::pressure {

std::string RenderTranscript(const std::vector<conversation::Message>& messages) {
  std::string out;
  for (const conversation::Message& m : messages) {
    out += m.Role;
    out += ":\n";
    for (const conversation::Block& b : m.Content) {
      if (b.Type == "text") {
        out += b.Text;
        out += '\n';
      } else if (b.Type == "tool_call") {
        out += "tool_call ";
        out += b.Name;
        out += ' ';
        out += b.Arguments;
        out += '\n';
      } else if (b.Type == "tool_result") {
        out += "tool_result:\n";
        out += b.Text;
        out += '\n';
      }
    }
    out += '\n';
  }
  return out;
}

// The chunks are views into `text`, which must outlive them; joined in order they give it back
// byte for byte.
std::vector<std::string_view> SplitChunks(std::string_view text, size_t max) {
  std::vector<std::string_view> chunks;
  // With 0 every cut would be empty and the loop would never end.
  if (max == 0) max = 1;
  std::string_view rest = text;
  while (rest.size() > max) {
    size_t cut = rest.substr(0, max).rfind('\n');
    // A newline at the very front would give an empty chunk and no progress.
    if (cut == std::string_view::npos || cut < max / 2 || cut == 0) cut = max;
    chunks.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  if (!rest.empty()) chunks.push_back(rest);
  return chunks;
}

size_t SummaryChunkChars(int64_t context_window, int64_t output_reserve) {
  int64_t room = context_window - output_reserve;
  if (room <= 0) room = context_window;
  // Clamped before the cast, so a negative room cannot become a huge size. 200000 − 32768 leaves
  // 167232, which gives 41808.
  return static_cast<size_t>(std::clamp<int64_t>(room / 4, 4096, 200000));
}

std::string FallbackSummary(std::string_view text, int64_t max_tokens) {
  const auto limit = static_cast<size_t>(std::max<int64_t>(3 * max_tokens, 512));
  if (text.size() <= limit) {
    std::string out = "<compacted-summary>\n";
    out += text;
    out += "\n</compacted-summary>";
    return out;
  }
  // The text is longer than the limit here, so head and tail cannot overlap.
  const size_t half = limit / 2;
  std::string out = "<compacted-summary>\n[earlier conversation summarized automatically]\n";
  out += text.substr(0, half);
  out += "\n[...]\n";
  out += text.substr(text.size() - half);
  out += "\n</compacted-summary>";
  return out;
}

int64_t Project(int64_t measured_prompt, int64_t measured_estimate, int64_t estimate) {
  // Without both measurements there is no ratio to scale by, and a zero estimate would be a
  // divisor.
  if (measured_prompt > 0 && measured_estimate > 0) {
    // Computed in doubles because the product could overflow int64_t.
    double p =
        static_cast<double>(measured_prompt) * static_cast<double>(estimate) / static_cast<double>(measured_estimate);
    if (p > static_cast<double>(estimate)) return std::llround(p);
  }
  return estimate;
}

}  // namespace brevon::pressure
