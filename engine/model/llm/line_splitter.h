// Cuts a body that arrives in pieces into lines. A line that lies inside
// one piece is handed on where it lies; only the part of a line that a
// piece leaves unfinished is kept, so the bytes of a long stream are not
// copied a second time on their way to the reader. Internal to the llm
// package.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace brevon::llm::detail {

class LineSplitter {
 public:
  enum class Outcome {
    kMore,     // every whole line was taken; feed the next piece
    kStopped,  // the line handler asked to stop
    kTooLong,  // a line reached the length limit
  };

  // A line (without its line feed) of `max_line` bytes or more is refused
  // as soon as that many of its bytes are in, whether or not its end came.
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  // Hands each line that `piece` completes to `on_line`, which returns false
  // to stop; the lines after it are then left unread.
  template <class OnLine>
  Outcome Feed(std::string_view piece, OnLine&& on_line) {
    const char* const data = piece.data();
    const size_t size = piece.size();
    size_t start = 0;
    if (!partial_.empty()) {
      const size_t nl = Find(data, 0, size);
      const size_t have = partial_.size() + (nl == kNone ? size : nl);
      if (have >= max_line_) return Outcome::kTooLong;
      if (nl == kNone) {
        partial_.append(data, size);
        return Outcome::kMore;
      }
      partial_.append(data, nl);
      const bool go_on = on_line(std::string_view(partial_));
      partial_.clear();
      if (!go_on) return Outcome::kStopped;
      start = nl + 1;
    }
    for (;;) {
      const size_t nl = Find(data, start, size);
      if (nl == kNone) break;
      if (nl - start >= max_line_) return Outcome::kTooLong;
      if (!on_line(std::string_view(data + start, nl - start))) return Outcome::kStopped;
      start = nl + 1;
    }
    if (size - start >= max_line_) return Outcome::kTooLong;
    partial_.assign(data + start, size - start);
    return Outcome::kMore;
  }

  // At the end of the body: a last line without a line feed still counts.
  // Returns what `on_line` returned for it (true when there was none).
  template <class OnLine>
  bool Finish(OnLine&& on_line) {
    if (partial_.empty()) return true;
    const bool go_on = on_line(std::string_view(partial_));
    partial_.clear();
    return go_on;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Event streams put a blank line after every frame: it is looked at
  // before a search is paid for.
  static size_t Find(const char* data, size_t from, size_t size) {
    if (from >= size) return kNone;
    if (data[from] == '\n') return from;
    const void* at = std::memchr(data + from + 1, '\n', size - from - 1);
    return at == nullptr ? kNone : static_cast<size_t>(static_cast<const char*>(at) - data);
  }

  size_t max_line_;
  std::string partial_;  // the unfinished line the last piece ended with
};

}  // namespace brevon::llm::detail
