/*
 * Builds results around a single text block: ErrorResult and TextWithNotice start from Text and
 * then set the one field that tells them apart.
 */
#include "engine/tools/result.h"

#include <utility>

namespace brevon::tools {

Result Text(std::string text) {
  Result r;
  r.Content.push_back(conversation::Text(std::move(text)));
  return r;
}

Result TextWithNotice(std::string_view text, const tools::Omitted& omitted) {
  Result r = Text(JoinNotice(text, omitted));
  r.Omitted = omitted;
  return r;
}

Result ErrorResult(std::string text) {
  Result r = Text(std::move(text));
  r.IsError = true;
  return r;
}

}  // namespace brevon::tools
