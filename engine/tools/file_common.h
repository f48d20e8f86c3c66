// Pieces the file tools share. Internal to the tools package.
#pragma once

#include <string>
#include <string_view>

#include "engine/tools/workspace.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::tools::filetools {

// The JSON parameter schema of a tool: an object of the given properties
// ({name, type, description}) and the required names.
struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};
std::string Schema(std::initializer_list<Property> properties, std::initializer_list<std::string_view> required);

// The whole content of a resolved regular file (Workspace::OpenRegular),
// opened without following links below the folder that admitted it.
platform::Result<std::string> ReadWhole(const Workspace& ws, const std::string& abs);

// "<tool>: <path> is not a regular file." with the path in display form.
std::string NotRegularText(std::string_view tool, const Workspace& ws, const std::string& abs);

}  // namespace brevon::tools::filetools
