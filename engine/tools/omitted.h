// What a tool left out of its result, and the notice that tells the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brevon::tools {

// "none", "exact" or "unknown"; empty in a zero Omitted, which also means
// nothing was left out.
using OmittedKind = std::string;

inline constexpr std::string_view kOmittedNone = "none";
inline constexpr std::string_view kOmittedExact = "exact";
inline constexpr std::string_view kOmittedUnknown = "unknown";

struct Omitted {
  OmittedKind Kind;
  // Units left out for kind "exact"; 0 otherwise.
  int64_t Count = 0;
  // "bytes", "items" or "hits".
  std::string Unit;

  friend bool operator==(const Omitted&, const Omitted&) = default;
};

// "(%d %s omitted.)" for kind "exact", "(Some %s omitted.)" for "unknown",
// empty for anything else.
std::string Notice(const Omitted& omitted);

// `text`, then a blank line and the notice. A blank text gives the notice
// alone; an empty notice gives the text unchanged.
std::string JoinNotice(std::string_view text, const Omitted& omitted);

}  // namespace brevon::tools
