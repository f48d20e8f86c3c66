// Go's %q of a string: double quotes, backslash escapes for quotes,
// backslashes and control characters, \x for invalid bytes and \u / \U for
// runes that are not printable.
#pragma once

#include <string>
#include <string_view>

namespace brevon::platform {

std::string Quote(std::string_view s);
// Go's unicode.IsPrint, close enough for quoting: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace brevon::platform
