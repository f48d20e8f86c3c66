// A string quoted for messages: double quotes, backslash escapes for quotes,
// backslashes and control characters, \x for invalid bytes and \u / \U for
// runes that are not printable.
#pragma once

#include <string>
#include <string_view>

namespace brevon::platform {

std::string Quote(std::string_view s);
// Whether a rune is shown as it is when quoting: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace brevon::platform
