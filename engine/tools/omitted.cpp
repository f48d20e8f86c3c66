/*
 * Turns an Omitted record into a short notice and joins it to a tool's text, an empty notice
 * meaning there is nothing to add.
 */
#include "engine/tools/omitted.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace brevon::tools {

std::string Notice(const Omitted& omitted) {
  // Count 3 with Unit "items" gives "(3 items omitted.)".
  if (omitted.Kind == kOmittedExact) return fmt::format("({} {} omitted.)", omitted.Count, omitted.Unit);
  if (omitted.Kind == kOmittedUnknown) return fmt::format("(Some {} omitted.)", omitted.Unit);
  return {};
}

std::string JoinNotice(std::string_view text, const Omitted& omitted) {
  std::string notice = Notice(omitted);
  if (notice.empty()) return std::string(text);
  if (platform::utf8::TrimSpace(text).empty()) return notice;
  std::string out;
  // The 2 is the blank line's "\n\n".
  out.reserve(text.size() + 2 + notice.size());
  out.append(text).append("\n\n").append(notice);
  return out;
}

}  // namespace brevon::tools
