// The named character references of HTML.
#pragma once

#include <span>
#include <string_view>

namespace brevon::webfetch {

struct NamedReference {
  // As written after "&": "amp;" and, for the legacy names that may stand
  // without it, also "amp".
  std::string_view name;
  std::string_view text;  // UTF-8, one or two characters
};

// Every reference, sorted by the bytes of its name.
std::span<const NamedReference> NamedReferences();

}  // namespace brevon::webfetch
