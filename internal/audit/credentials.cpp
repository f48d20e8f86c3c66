#include "internal/audit/credentials.h"

#include <algorithm>
#include <array>
#include <memory>

#include <re2/re2.h>
#include <re2/set.h>

namespace brevon::audit {

namespace {

struct Pattern {
  std::string name;
  std::string label;  // the name without a leading "a "
  std::unique_ptr<RE2> re;
};

constexpr int kPrivateKey = 6;

// Built once, on first use, and only read afterwards (function-local static
// initialisation is thread-safe).
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern>* all = [] {
    struct Row {
      const char* name;
      const char* re;
    };
    // RE2's \b is an ASCII word boundary; everything but the bearer scheme
    // word is case-sensitive.
    static constexpr std::array<Row, 9> kRows = {{
        {"an AWS access key id", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
        {"a GitHub token", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}\b)"},
        {"a GitHub fine-grained token", R"(\bgithub_pat_[A-Za-z0-9_]{22,}\b)"},
        {"an API key", R"(\bsk-[A-Za-z0-9_-]{16,}\b)"},
        {"a Google API key", R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
        {"a Slack token", R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)"},
        {"a private key", R"((-----BEGIN ([A-Z ]*PRIVATE KEY)-----))"},
        {"a JSON web token", R"(\beyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)"},
        {"a bearer token", R"(\b(?i:bearer)\s+[A-Za-z0-9._~+/-]{20,}=*)"},
    }};
    auto* out = new std::vector<Pattern>();
    for (const Row& row : kRows) {
      std::string name = row.name;
      std::string label = name.starts_with("a ") ? name.substr(2) : name;
      auto re = std::make_unique<RE2>(row.re, RE2::Quiet);
      if (!re->ok()) std::abort();  // a defect in the table, never a run-time condition
      out->push_back(Pattern{std::move(name), std::move(label), std::move(re)});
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

bool isNetworkTool(std::string_view tool) { return tool == "webfetch" || tool == "bash" || tool == "task"; }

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

}  // namespace

std::vector<Credential> FindCredentials(std::string_view tool, std::string_view raw_args) {
  std::vector<Credential> found;
  if (!isNetworkTool(tool)) return found;
  re2::StringPiece text(raw_args.data(), raw_args.size());
  std::vector<int> hits;
  RE2::Set::ErrorInfo error{};
  if (!anyPattern().Match(text, &hits, &error) && error.kind == RE2::Set::kNoError) return found;
  // On an error of the set (it ran out of memory), each pattern is asked.
  const auto& all = patterns();
  for (size_t i = 0; i < all.size(); ++i) {
    const bool hit = error.kind == RE2::Set::kNoError
                         ? std::find(hits.begin(), hits.end(), static_cast<int>(i)) != hits.end()
                         : RE2::PartialMatch(text, *all[i].re);
    if (hit) found.push_back(Credential{std::string(tool), all[i].name});
  }
  return found;
}

std::string Redact(std::string_view text) {
  std::string out(text);
  const auto& all = patterns();
  for (size_t i = 0; i < all.size(); ++i) {
    const Pattern& p = all[i];
    if (static_cast<int>(i) == kPrivateKey) {
      out = redactKeyBlocks(std::move(out), p);
      continue;
    }
    RE2::GlobalReplace(&out, *p.re, "[redacted " + p.label + "]");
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
