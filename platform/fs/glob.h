// Shell-style matching of paths: one segment at a time by the shell's
// pattern rules ("*", "?", "[a-z]", "[^x]", backslash escapes; nothing crosses a
// "/"), plus "**" as a whole segment matching any number of segments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brevon::platform::glob {

// "syntax error in pattern".
const Error& ErrBadPattern();

// Whether `name` matches `pattern` as a whole. A malformed pattern fails
// with ErrBadPattern (also when the name would not have matched anyway).
Result<bool> Match(std::string_view pattern, std::string_view name);

// Both split at "/"; "**" alone as a segment matches zero or more path
// segments; any other segment must Match one path segment. The pattern is
// not cleaned, so "./x" matches nothing; a malformed segment matches
// nothing.
bool MatchPath(std::string_view pattern, std::string_view path);

// MatchPath with the pattern split once, for matching many paths.
class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);
  bool Match(std::string_view path) const;

 private:
  std::vector<std::string> segments_;
};

}  // namespace brevon::platform::glob
