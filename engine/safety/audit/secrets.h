// The program's own secret values (its API key, the signed-in accounts'
// tokens), so that a call carrying one to the network is refused as a
// credential in a well-known format is. The values stay in memory: they are
// never logged, shown or written anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::audit {

// Shorter values are not searched: a few bytes turn up in ordinary text
// by chance.
inline constexpr size_t kMinSecretBytes = 8;

// A search for a fixed set of values in every form a command or an address
// can carry them in: as they are, base64 of either alphabet at any of the
// three alignments (so a value inside a longer encoded text is found too),
// hex in either case, and percent-encoded. The forms are made once, when the
// search is built; a text is then read in one pass (and once more decoded
// when it holds a percent escape). Immutable, so safe to share.
class SecretSearch {
 public:
  explicit SecretSearch(const std::vector<std::string>& values);

  bool Empty() const { return forms_.empty(); }
  // Whether some value occurs in `text` in one of its forms.
  bool Holds(std::string_view text) const;
  // Whether one of the forms holds the byte: a JSON escape that gives none
  // of them cannot make a form appear when the text is decoded.
  bool HoldsByte(unsigned char c) const { return held_[c]; }

 private:
  bool holdsRaw(std::string_view text) const;

  std::vector<std::string> forms_;
  // The automaton over the first kWindow bytes of every form: a match of a
  // window is then compared with its whole form.
  std::vector<std::array<int32_t, 256>> next_;
  std::vector<std::vector<uint32_t>> ends_;  // the forms whose window ends in a state
  std::array<bool, 256> held_{};
};

// The program's values, by where they came from ("config", "session"):
// setting a source replaces its earlier values, an empty list forgets them.
// Safe to call from any thread.
void SetProgramSecrets(std::string_view source, std::vector<std::string> values);

// The search over every source's values as last set; never null (empty
// when none were set).
std::shared_ptr<const SecretSearch> ProgramSecrets();

}  // namespace brevon::audit
