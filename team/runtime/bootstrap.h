// The framework skeleton a scoped plan's foundation task may ask for:
// composer creates it in a scaffold folder inside the team folder, and the
// project receives every file it lacks. The marker bootstrap.json in the
// team folder remembers the version and whether the copy finished, so that
// a repeated or interrupted bootstrap neither replaces an application nor
// leaves files missing.
#pragma once

#include <string>
#include <string_view>

namespace brevon::team {

inline constexpr std::string_view kBootstrapMarker = "bootstrap.json";

// One or two dot-separated numbers followed by ".*" ("13.*", "11.2.*").
bool BootstrapVersionValid(std::string_view version);

// Whether the marker at `marker_path` records a copy of `version` that was
// cut short ("copying"): the project may then hold part of the skeleton.
bool bootstrapInterrupted(const std::string& marker_path, std::string_view version);

// Whether `dir` holds composer.json, artisan and bootstrap/app.php, each a
// regular file once links are followed and each resolved inside `dir`.
bool skeletonReady(const std::string& dir);

// The value of "APP_KEY=" lines: "base64:" and 32 random bytes in standard
// Base64.
std::string WithApplicationKey(std::string_view env_example, std::string_view key_value);

}  // namespace brevon::team
