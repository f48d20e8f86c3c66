/*
 * Cuts a text down to a head and a tail around a marker and reports how many bytes were left out.
 */
#include "engine/tools/bound.h"

#include "platform/text/utf8.h"

namespace brevon::tools {

BoundedText BoundText(std::string_view text, long long head, long long tail) {
  const size_t h = head < 0 ? 0 : static_cast<size_t>(head);
  const size_t t = tail < 0 ? 0 : static_cast<size_t>(tail);
  BoundedText out;
  out.Omitted.Unit = "bytes";
  // Compared without adding, so huge bounds cannot overflow.
  if (h >= text.size() || t >= text.size() - h) {
    out.Text = std::string(text);
    out.Omitted.Kind = std::string(kOmittedNone);
    return out;
  }
  const size_t head_end = platform::utf8::RuneSafePrefix(text, h);
  // The head end moves back and the tail start forward, so they cannot cross. With 10 bytes, a
  // tail of 3 starts at 7; if that is the second byte of a character, it moves to 8.
  const size_t tail_start = platform::utf8::RuneSafeSuffix(text, text.size() - t);
  out.Text.reserve(head_end + kOmissionMarker.size() + (text.size() - tail_start));
  out.Text.append(text.substr(0, head_end)).append(kOmissionMarker).append(text.substr(tail_start));
  out.Omitted.Kind = std::string(kOmittedExact);
  // Counts the bytes really dropped, partial characters included, so it can exceed size - head -
  // tail.
  out.Omitted.Count = static_cast<int64_t>(tail_start - head_end);
  return out;
}

}  // namespace brevon::tools
