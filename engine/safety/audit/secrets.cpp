#include "engine/safety/audit/secrets.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/thread_annotations.h"

namespace brevon::audit {

namespace {

// Every form is looked for by its first bytes, then compared whole: the
// automaton stays small however long a token is.
constexpr size_t kWindow = 16;

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64 without padding.
std::string base64(std::string_view in, std::string_view alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
  }
  return out;
}

// The characters of the value's base64 that do not depend on what comes
// before or after it, for each of the three places it can start at within
// a group of three bytes: found in any base64 text that holds the value
// (a "user:key" pair of a basic authorisation included).
void addBase64Forms(std::string_view value, std::string_view alphabet, std::set<std::string>& forms) {
  for (size_t lead = 0; lead < 3; ++lead) {
    std::string shifted(lead, '\0');
    shifted.append(value);
    std::string encoded = base64(shifted, alphabet);
    // The leading bytes reach into the first two or three characters, and
    // a byte after the value into the last one of an unfinished group.
    const size_t front = lead == 0 ? 0 : lead + 1;
    const size_t back = shifted.size() % 3 == 0 ? 0 : 1;
    if (encoded.size() < front + back + kMinSecretBytes) continue;
    forms.insert(encoded.substr(front, encoded.size() - front - back));
  }
}

void addHexForms(std::string_view value, std::set<std::string>& forms) {
  std::string lower, upper;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    lower += "0123456789abcdef"[b >> 4];
    lower += "0123456789abcdef"[b & 15];
    upper += "0123456789ABCDEF"[b >> 4];
    upper += "0123456789ABCDEF"[b & 15];
  }
  forms.insert(std::move(lower));
  forms.insert(std::move(upper));
}

int hexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The text with every "%XX" replaced by its byte, or nothing when it holds
// none: percent-encoding may leave any byte as it is or escape it, in
// either case, so the text is decoded rather than every mix listed.
std::optional<std::string> percentDecoded(std::string_view text) {
  size_t at = text.find('%');
  while (at != std::string_view::npos &&
         (text.size() - at < 3 || hexDigit(text[at + 1]) < 0 || hexDigit(text[at + 2]) < 0)) {
    at = text.find('%', at + 1);
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string out(text.substr(0, at));
  out.reserve(text.size());
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3) {
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

SecretSearch::SecretSearch(const std::vector<std::string>& values) {
  std::set<std::string> forms;
  for (const std::string& value : values) {
    if (value.size() < kMinSecretBytes) continue;
    forms.insert(value);
    addBase64Forms(value, kStandard, forms);
    addBase64Forms(value, kURLSafe, forms);
    addHexForms(value, forms);
  }
  forms_.assign(forms.begin(), forms.end());
  if (forms_.empty()) return;
  for (const std::string& form : forms_) {
    for (char c : form) held_[static_cast<unsigned char>(c)] = true;
  }
  // A percent escape decodes to any byte.
  held_['%'] = true;

  // The trie of the windows, then the failure links breadth first, which
  // turn it into a table of every move.
  next_.emplace_back();
  next_[0].fill(-1);
  ends_.emplace_back();
  for (uint32_t f = 0; f < forms_.size(); ++f) {
    const std::string_view window = std::string_view(forms_[f]).substr(0, kWindow);
    int32_t state = 0;
    for (char c : window) {
      const auto b = static_cast<unsigned char>(c);
      if (next_[static_cast<size_t>(state)][b] < 0) {
        next_[static_cast<size_t>(state)][b] = static_cast<int32_t>(next_.size());
        next_.emplace_back();
        next_.back().fill(-1);
        ends_.emplace_back();
      }
      state = next_[static_cast<size_t>(state)][b];
    }
    ends_[static_cast<size_t>(state)].push_back(f);
  }
  std::vector<int32_t> fail(next_.size(), 0);
  std::deque<int32_t> queue;
  for (int32_t& to : next_[0]) {
    if (to < 0) {
      to = 0;
    } else {
      queue.push_back(to);
    }
  }
  while (!queue.empty()) {
    const auto state = static_cast<size_t>(queue.front());
    queue.pop_front();
    const auto& back = ends_[static_cast<size_t>(fail[state])];
    ends_[state].insert(ends_[state].end(), back.begin(), back.end());
    for (size_t b = 0; b < 256; ++b) {
      int32_t& to = next_[state][b];
      const int32_t via_fail = next_[static_cast<size_t>(fail[state])][b];
      if (to < 0) {
        to = via_fail;
      } else {
        fail[static_cast<size_t>(to)] = via_fail;
        queue.push_back(to);
      }
    }
  }
}

bool SecretSearch::holdsRaw(std::string_view text) const {
  int32_t state = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    state = next_[static_cast<size_t>(state)][static_cast<unsigned char>(text[i])];
    for (uint32_t f : ends_[static_cast<size_t>(state)]) {
      const std::string& form = forms_[f];
      const size_t start = i + 1 - std::min(kWindow, form.size());
      if (text.size() - start >= form.size() && text.compare(start, form.size(), form) == 0) return true;
    }
  }
  return false;
}

bool SecretSearch::Holds(std::string_view text) const {
  if (forms_.empty()) return false;
  if (holdsRaw(text)) return true;
  auto decoded = percentDecoded(text);
  return decoded && holdsRaw(*decoded);
}

namespace {

class Registry {
 public:
  void Set(std::string_view source, std::vector<std::string> values) {
    std::scoped_lock lock(mu_);
    if (values.empty()) {
      by_source_.erase(std::string(source));
    } else {
      by_source_[std::string(source)] = std::move(values);
    }
    std::vector<std::string> all;
    for (const auto& [name, held] : by_source_) all.insert(all.end(), held.begin(), held.end());
    search_ = std::make_shared<const SecretSearch>(all);
  }

  std::shared_ptr<const SecretSearch> Get() const {
    std::scoped_lock lock(mu_);
    return search_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> by_source_ GUARDED_BY(mu_);
  std::shared_ptr<const SecretSearch> search_ GUARDED_BY(mu_) =
      std::make_shared<const SecretSearch>(std::vector<std::string>{});
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void SetProgramSecrets(std::string_view source, std::vector<std::string> values) {
  registry().Set(source, std::move(values));
}

std::shared_ptr<const SecretSearch> ProgramSecrets() { return registry().Get(); }

}  // namespace brevon::audit
