// The built-in team pack and contract validation.
//
// The pack fixes what the team's contracts are: the artifact kinds and the
// keys each must carry in the scoped and the flexible execution mode, the
// verification commands a scoped task may name, the worker step limit and
// the coordinator's and the diagnosis agent's instructions. It is decoded
// once and never changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::team {

struct Pack {
  int64_t SchemaVersion = 0;
  std::string Name;
  std::string Label;
  std::string Framework;
  int64_t WorkerStepLimit = 0;
  // Kind to required keys, in the order they are checked.
  std::map<std::string, std::vector<std::string>> Kinds;
  std::vector<std::string> CheckPrefixes;
  std::vector<std::string> Instructions;
  std::map<std::string, std::vector<std::string>> FlexibleKinds;
  std::string RecoveryInstructions;
};

// Decodes a pack document; the built-in one must decode.
platform::Result<Pack> DecodePack(std::string_view text);
// The built-in pack, decoded on first use. A pack that does not decode ends
// the program: nothing of the team mode can work without it.
const Pack& teamPack();

// The 22 keys whose values must be arrays wherever validation tests them.
bool IsListKey(std::string_view key);

// Whether a scoped task or the runner may run `command` as a check.
bool AllowedCheck(std::string_view command);

using Content = platform::json::Value;

// The scoped mode's rules. `content` may be null (absent).
platform::Status validate(std::string_view kind, std::string_view id, const Content* content);
// The flexible mode's defaults, filled in place (null content becomes {}).
void normalizeBrief(std::string_view kind, Content& content);
// The flexible mode's rules, on normalised content.
platform::Status validateFlexible(std::string_view kind, std::string_view id, const Content& content);

// Whether `id` is a contract id: a lower-case slug of 1 to 80 characters.
bool ValidContractID(std::string_view id);

}  // namespace brevon::team
