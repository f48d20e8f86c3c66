// Bounds that every tool applies to what it hands the model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tools/omitted.h"

namespace brevon::tools {

// Stands between the head and the tail of a cut text.
inline constexpr std::string_view kOmissionMarker = "\n\n[... content omitted ...]\n\n";

struct BoundedText {
  std::string Text;
  tools::Omitted Omitted;  // unit "bytes"
};

// `text` cut to its first `head` and last `tail` bytes around the marker,
// never splitting a UTF-8 character (the head ends before a partial one, the
// tail starts after it). Negative lengths count as 0. When head + tail covers
// the text it comes back whole with kind "none".
BoundedText BoundText(std::string_view text, long long head, long long tail);

template <class T>
struct BoundedItems {
  std::vector<T> Items;
  tools::Omitted Omitted;  // unit "items"
};

// The first `max` items (a negative max counts as 0) and how many were
// dropped.
template <class T>
BoundedItems<T> BoundItems(std::vector<T> items, long long max) {
  const size_t keep = max < 0 ? 0 : static_cast<size_t>(max);
  BoundedItems<T> out;
  out.Omitted.Unit = "items";
  if (items.size() > keep) {
    out.Omitted.Kind = std::string(kOmittedExact);
    out.Omitted.Count = static_cast<int64_t>(items.size() - keep);
    items.resize(keep);
  } else {
    out.Omitted.Kind = std::string(kOmittedNone);
  }
  out.Items = std::move(items);
  return out;
}

}  // namespace brevon::tools
