// The key this installation signs team approvals and the seal of the team's
// git configuration with: 32 random bytes in "team.key" of the program's
// store folder, made (0600) the first time it is needed. Commands the
// program runs unasked never see that folder, so what they write into a
// project's team state can carry no signature that verifies.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brevon::team {

inline constexpr std::string_view kInstallKeyFile = "team.key";
inline constexpr size_t kInstallKeyBytes = 32;

// The key kept in `folder`, creating the folder (0700) and the key when
// missing. Two processes making it at once end with the same key. A key
// file of the wrong size is an error, never replaced: approvals signed with
// it would all be lost.
platform::Result<std::string> InstallKey(const std::string& folder);

// HMAC-SHA256 of `parts` joined by NUL bytes, under `key`, in hexadecimal.
std::string SignParts(std::string_view key, std::initializer_list<std::string_view> parts);
// Whether two signatures are equal, in a time that does not tell how much
// of them agrees.
bool SameSignature(std::string_view a, std::string_view b);

}  // namespace brevon::team
