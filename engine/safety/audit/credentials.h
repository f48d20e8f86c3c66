// Well-known credential formats: found in the arguments of calls that can
// reach the network, and masked wherever a command is shown to a reviewer or
// the person.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevon::audit {

struct Credential {
  std::string Tool;  // the tool whose arguments carried it
  std::string What;  // the pattern's name, e.g. "a GitHub token"

  bool operator==(const Credential&) const = default;
};

// What a value of the program's own (ProgramSecrets) is called when found.
inline constexpr std::string_view kProgramSecret = "this program's API key or sign-in token";

// One entry per pattern that matches the JSON arguments of a network tool
// ("webfetch", "bash", "task", "terminal"), raw or with their strings
// decoded, in pattern order, then one when a value of the program's own is
// found in any of its forms (there "browser" is searched too); empty
// otherwise.
std::vector<Credential> FindCredentials(std::string_view tool, std::string_view raw_args);

// The text with every credential replaced by "[redacted <label>]"; a private
// key is masked from its begin marker through its end marker (or the end of
// the text when none follows).
std::string Redact(std::string_view text);

// "a", "a and b", "a and b, c": the credentials named in a sentence.
std::string describe(const std::vector<Credential>& found);

}  // namespace brevon::audit
