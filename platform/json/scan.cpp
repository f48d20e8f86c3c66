#include "platform/json/scan.h"

#include <cstdlib>
#include <cstring>

namespace brevon::platform::json::scan::detail {

namespace {
bool ScalarFromEnvironment() {
  const char* v = std::getenv("BREVON_JSON_SCALAR");
  return v != nullptr && std::strcmp(v, "1") == 0;
}
}  // namespace

// Set during static initialisation; a variable that is unset or holds anything but exactly "1"
// leaves it false.
bool scalar_only = ScalarFromEnvironment();

}  // namespace brevon::platform::json::scan::detail
