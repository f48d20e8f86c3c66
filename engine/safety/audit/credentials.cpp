#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/secrets.h"
#include "engine/tools/names.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "platform/json/json.h"

namespace brevon::audit {

namespace {

struct Pattern {
  std::string name;
  std::string label;  // the name without a leading "a "
  std::unique_ptr<RE2> re;
  // Texts of which every match holds at least one ("bearer" in any case,
  // the others exactly): where none occurs the pattern cannot match, and
  // nearly all text holds none, so it is never handed to the matcher.
  std::vector<std::string_view> literals;
};

constexpr int kPrivateKey = 6;

// Built once, on first use, and only read afterwards (function-local static
// initialisation is thread-safe).
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern>* all = [] {
    struct Row {
      const char* name;
      const char* re;
      std::vector<std::string_view> literals;
    };
    // RE2's \b is an ASCII word boundary; everything but the bearer scheme
    // word is case-sensitive.
    // "bearer" has no letter whose Unicode case folding leaves ASCII, so
    // an ASCII search ignoring case finds every text (?i:bearer) matches.
    static const std::array<Row, 9> kRows = {{
        {"an AWS access key id", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", {"AKIA", "ASIA"}},
        {"a GitHub token", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}\b)", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
        {"a GitHub fine-grained token", R"(\bgithub_pat_[A-Za-z0-9_]{22,}\b)", {"github_pat_"}},
        {"an API key", R"(\bsk-[A-Za-z0-9_-]{16,}\b)", {"sk-"}},
        {"a Google API key", R"(\bAIza[A-Za-z0-9_-]{35}\b)", {"AIza"}},
        {"a Slack token", R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)", {"xox"}},
        {"a private key", R"((-----BEGIN ([A-Z ]*PRIVATE KEY)-----))", {"-----BEGIN "}},
        {"a JSON web token", R"(\beyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)", {"eyJ"}},
        {"a bearer token", R"(\b(?i:bearer)\s+[A-Za-z0-9._~+/-]{20,}=*)", {"bearer"}},
    }};
    auto* out = new std::vector<Pattern>();
    for (const Row& row : kRows) {
      std::string name = row.name;
      std::string label = name.starts_with("a ") ? name.substr(2) : name;
      auto re = std::make_unique<RE2>(row.re, RE2::Quiet);
      if (!re->ok()) std::abort();  // a defect in the table, never a run-time condition
      out->push_back(Pattern{std::move(name), std::move(label), std::move(re), row.literals});
    }
    return out;
  }();
  return *all;
}

// Every pattern at once, so that text without a credential (nearly all of
// it) is read once rather than once per pattern.
const RE2::Set& anyPattern() {
  static const RE2::Set* set = [] {
    RE2::Options options;
    options.set_log_errors(false);
    auto* out = new RE2::Set(options, RE2::UNANCHORED);
    for (const Pattern& p : patterns()) {
      if (out->Add(p.re->pattern(), nullptr) < 0) std::abort();  // a defect in the table
    }
    if (!out->Compile()) std::abort();
    return out;
  }();
  return *set;
}

// The literals of every pattern, indexed by the byte they begin with, so
// that a text is read once to learn which patterns could match it.
class Literals {
 public:
  explicit Literals(const std::vector<Pattern>& all) {
    for (size_t i = 0; i < all.size(); ++i) {
      for (std::string_view lit : all[i].literals) {
        // Redact relies on this: a literal never spans the brackets of a
        // "[redacted ...]" it put in.
        if (lit.empty() || lit.find_first_of("[]") != std::string_view::npos) std::abort();
        // FindCredentials relies on this: JSON escapes other than \u give
        // only these characters, so they never make a literal.
        if (lit.find_first_of("\"\\/\b\f\n\r\t") != std::string_view::npos) std::abort();
        const bool folded = lit == "bearer";
        const uint32_t bit = static_cast<uint32_t>(1) << entries_.size();
        entries_.push_back(Entry{lit, static_cast<uint32_t>(1) << i, folded});
        first_[static_cast<unsigned char>(lit[0])] |= bit;
        if (folded) first_[static_cast<unsigned char>(lit[0] & ~0x20)] |= bit;
        for (char c : lit) {
          held_[static_cast<unsigned char>(c)] = true;
          if (folded) held_[static_cast<unsigned char>(c & ~0x20)] = true;
        }
      }
    }
    if (entries_.size() > 32) std::abort();
  }

  // Whether some literal holds the byte `c` (in either case where the
  // literal's case is ignored).
  bool holds(unsigned char c) const { return held_[c]; }

  // A bit for every pattern (by index) one of whose literals occurs.
  uint32_t possible(std::string_view text) const {
    uint32_t mask = 0;
    for (size_t at = 0; at < text.size(); ++at) {
      uint32_t candidates = first_[static_cast<unsigned char>(text[at])];
      while (candidates != 0) {
        const Entry& entry = entries_[static_cast<size_t>(std::countr_zero(candidates))];
        candidates &= candidates - 1;
        if ((mask & entry.pattern) == 0 && occursAt(text, at, entry)) mask |= entry.pattern;
      }
    }
    return mask;
  }

 private:
  struct Entry {
    std::string_view text;
    uint32_t pattern;
    bool folded;  // ASCII case ignored (the literal is in lower case)
  };
  static bool occursAt(std::string_view text, size_t at, const Entry& e) {
    if (text.size() - at < e.text.size()) return false;
    if (!e.folded) return text.substr(at, e.text.size()) == e.text;
    for (size_t k = 0; k < e.text.size(); ++k) {
      if ((text[at + k] | 0x20) != e.text[k]) return false;
    }
    return true;
  }
  std::vector<Entry> entries_;
  std::array<uint32_t, 256> first_{};
  std::array<bool, 256> held_{};
};

const Literals& literals() {
  static const Literals* all = new Literals(patterns());
  return *all;
}

// A background terminal runs its command through the shell, as "bash" does.
bool isNetworkTool(std::string_view tool) {
  return tool == tools::names::kWebFetch || tool == tools::names::kBash || tool == tools::names::kTask ||
         tool == tools::names::kTerminal;
}

// Replaces every private-key block: from its begin marker through the end
// marker with the same label, or to the end of the text.
std::string redactKeyBlocks(std::string text, const Pattern& p) {
  std::string out;
  re2::StringPiece rest(text);
  re2::StringPiece whole, label;
  bool changed = false;
  while (RE2::PartialMatch(rest, *p.re, &whole, &label)) {
    changed = true;
    size_t begin = static_cast<size_t>(whole.data() - rest.data());
    out.append(rest.data(), begin);
    out += "[redacted " + p.label + "]";
    std::string_view after(whole.data() + whole.size(), rest.size() - begin - whole.size());
    std::string end_marker = "-----END " + std::string(label.data(), label.size()) + "-----";
    size_t end = after.find(end_marker);
    if (end == std::string_view::npos) {
      rest = re2::StringPiece();
      break;
    }
    after.remove_prefix(end + end_marker.size());
    rest = re2::StringPiece(after.data(), after.size());
  }
  if (!changed) return text;
  out.append(rest.data(), rest.size());
  return out;
}

// A bit for every pattern (by index) that matches somewhere in `text`, of
// those in `possible` (what Literals::possible says of the text).
uint32_t matchingPatterns(std::string_view text, uint32_t possible) {
  if (possible == 0) return 0;
  const auto& all = patterns();
  re2::StringPiece piece(text.data(), text.size());
  std::vector<int> hits;
  RE2::Set::ErrorInfo error{};
  if (!anyPattern().Match(piece, &hits, &error) && error.kind == RE2::Set::kNoError) return 0;
  uint32_t mask = 0;
  // On an error of the set (it ran out of memory), each pattern is asked.
  for (size_t i = 0; i < all.size(); ++i) {
    const bool hit = error.kind == RE2::Set::kNoError
                         ? std::find(hits.begin(), hits.end(), static_cast<int>(i)) != hits.end()
                         : RE2::PartialMatch(piece, *all[i].re);
    if (hit) mask |= static_cast<uint32_t>(1) << i;
  }
  return mask;
}

// Whether decoding the JSON escapes of `raw` can give a byte `held` holds.
// An escape cut short or not in hex counts as one: a false yes only costs a
// decoding.
template <typename Held>
bool escapesHeldByte(std::string_view raw, const Held& held) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  // One pass, byte by byte: escapes come every few bytes in a long command
  // of many lines, and a search per escape would cost more than the bytes.
  const size_t n = raw.size();
  for (size_t at = 0; at < n; ++at) {
    if (raw[at] != '\\') continue;
    if (n - at < 2) return true;
    if (raw[at + 1] != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      const size_t which = kFrom.find(raw[at + 1]);
      if (which == std::string_view::npos || held(static_cast<unsigned char>(kTo[which]))) return true;
      ++at;  // one escape, "\\" included
      continue;
    }
    if (n - at < 6) return true;
    unsigned code = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int digit = hex(raw[k]);
      if (digit < 0) return true;
      code = code * 16 + static_cast<unsigned>(digit);
    }
    // Beyond ASCII, the character's last UTF-8 byte stands for it: a text
    // holding the character holds that byte.
    if (held(static_cast<unsigned char>(code < 0x80 ? code : 0x80 | (code & 0x3F)))) return true;
    at += 5;
  }
  return false;
}

// Every key and string value of a JSON document, one a line.
void appendStrings(const platform::json::Value& v, std::string& out) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
    out += '\n';
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      out += key;
      out += '\n';
      appendStrings(value, out);
    }
  } else if (v.is_array()) {
    for (const auto& value : v) appendStrings(value, out);
  }
}

}  // namespace

std::vector<Credential> FindCredentials(std::string_view tool, std::string_view raw_args) {
  std::vector<Credential> found;
  // The browser sends what it is given to the pages it opens: it is
  // searched for the program's own values, which no page may have.
  const bool network = isNetworkTool(tool);
  if (!network && tool != tools::names::kBrowser) return found;
  const uint32_t possible = network ? literals().possible(raw_args) : 0;
  uint32_t mask = matchingPatterns(raw_args, possible);
  const std::shared_ptr<const SecretSearch> secrets = ProgramSecrets();
  bool secret = secrets->Holds(raw_args);
  // The tool reads the arguments decoded: a credential written with JSON
  // escapes (\u0061, \/) leaves as the credential itself. Only an escape of
  // a byte some literal (or some form of the program's secrets) holds can put
  // into the decoded text what the raw text lacks; other escapes give quotes
  // and control characters, which no literal holds. Without such an escape,
  // and without a literal in the raw text, the decoded text could match
  // nothing more, so a long command full of \n or \u003c is not decoded for
  // nothing.
  if (raw_args.find('\\') != std::string_view::npos) {
    const bool patterns_may =
        network && (possible != 0 || escapesHeldByte(raw_args, [](unsigned char c) { return literals().holds(c); }));
    const bool secrets_may = !secret && !secrets->Empty() &&
                             escapesHeldByte(raw_args, [&](unsigned char c) { return secrets->HoldsByte(c); });
    if (patterns_may || secrets_may) {
      if (auto parsed = platform::json::Parse(raw_args)) {
        std::string decoded;
        appendStrings(*parsed, decoded);
        if (patterns_may) mask |= matchingPatterns(decoded, literals().possible(decoded));
        secret = secret || secrets->Holds(decoded);
      }
    }
  }
  const auto& all = patterns();
  for (size_t i = 0; i < all.size(); ++i) {
    if ((mask & (static_cast<uint32_t>(1) << i)) != 0) found.push_back(Credential{std::string(tool), all[i].name});
  }
  if (secret) found.push_back(Credential{std::string(tool), std::string(kProgramSecret)});
  return found;
}

std::string Redact(std::string_view text) {
  std::string out(text);
  const auto& all = patterns();
  uint32_t possible = literals().possible(out);
  for (size_t i = 0; i < all.size(); ++i) {
    const Pattern& p = all[i];
    if ((possible & (static_cast<uint32_t>(1) << i)) == 0) continue;
    const std::string replacement = "[redacted " + p.label + "]";
    if (static_cast<int>(i) == kPrivateKey) {
      out = redactKeyBlocks(std::move(out), p);
    } else {
      RE2::GlobalReplace(&out, *p.re, replacement);
    }
    // A literal that was not in the text before can only have come in with
    // the replacement, inside its brackets (no literal holds a bracket), so
    // the text is not read again.
    possible |= literals().possible(replacement);
  }
  return out;
}

std::string describe(const std::vector<Credential>& found) {
  if (found.empty()) return "";
  std::string out = found[0].What;
  for (size_t i = 1; i < found.size(); ++i) {
    out += i == 1 ? " and " : ", ";
    out += found[i].What;
  }
  return out;
}

}  // namespace brevon::audit
