// Declarations of what the code uses and the installed libc++ lacks. The
// thread-safety pass only parses, so a declaration is enough: nothing here
// is ever linked or run, and g++ never sees this file.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && !defined(__cpp_lib_to_chars)
#include <charconv>
namespace std {
from_chars_result from_chars(const char* first, const char* last, double& value,
                             chars_format fmt = chars_format::general);
}  // namespace std
#endif
