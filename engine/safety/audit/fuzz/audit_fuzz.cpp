// Fuzz entry point over the command audit: one input is one tool call.
// The first byte picks the tool; the rest is the shell command (or, for
// odd first bytes, the raw argument text as it would arrive from a model).
// Checks that the line's tokens stay inside it, that every judgement carries exactly one reason, that the flags
// appear only on risky auto decisions and that redaction removes key blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/safety/audit/auto.h"
#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/fresh.h"
#include "engine/safety/audit/jsonargs.h"
#include "engine/safety/audit/shell.h"
#include "engine/safety/audit/strict.h"
#include "engine/safety/audit/test_support.h"
#include "engine/safety/audit/tokens.h"
#include "platform/json/json.h"
#include "engine/tools/names.h"

namespace {

class NoTranscript : public brevon::audit::Transcript {
 public:
  std::vector<brevon::audit::Turn> Turns() const override { return {}; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevon::audit;
  if (size == 0) return 0;
  static constexpr std::string_view kTools[] = {"bash",    "write", "edit",     "terminal",
                                                "browser", "read",  "webfetch", "task"};
  const uint8_t selector = data[0];
  const std::string_view tool = kTools[(selector >> 1) % std::size(kTools)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string args;
  if (selector & 1) {
    args = std::string(text);
  } else {
    brevon::platform::json::Value v = brevon::platform::json::Value::object();
    std::string field = tool == brevon::tools::names::kBash || tool == brevon::tools::names::kTerminal
                            ? "command"
                            : (tool == brevon::tools::names::kBrowser ? "url" : "path");
    v[field] = std::string(text);
    if (tool == brevon::tools::names::kTerminal) v["action"] = "start";
    if (tool == brevon::tools::names::kBrowser) v["action"] = "open";
    args = brevon::platform::json::Encode(v);
  }

  check(stringFields(args, {"command"}) == brevon::audit::parsedStringFields(args, {"command"}));
  check(stringFields(args, {"action", "command", "cwd"}) ==
        brevon::audit::parsedStringFields(args, {"action", "command", "cwd"}));

  check(withoutHarmlessRedirections(text) == brevon::audit::testing::RegexWithoutHarmlessRedirections(text));

  // Tokens are in order, inside the line, and a word's value is never
  // longer than its bytes; a here-document body's terminator lies in it.
  if (auto tokens = shellTokens(text)) {
    size_t last = 0;
    for (const ShellToken& tok : *tokens) {
      check(tok.start >= last && tok.start <= tok.end && tok.end <= text.size());
      if (tok.kind == ShellToken::Kind::kWord) check(tok.arg.text.size() <= tok.end - tok.start);
      if (tok.kind == ShellToken::Kind::kHereBody) check(tok.terminator >= tok.start && tok.terminator <= tok.end);
      last = tok.end;
    }
  }

  NoTranscript t;
  Decision strict = Assess(tool, args, t);
  check(strict.Reasons.size() == 1);
  check(strict.Verdict == "safe" || strict.Verdict == "risky" || strict.Verdict == "refused");

  AutoDecision automatic = AssessAuto(tool, args, t, "/nonexistent/brevon-fuzz-workspace");
  check(automatic.Reasons.size() == 1);
  if (automatic.Verdict != "risky") check(!automatic.Reviewable && !automatic.ReviewerDecides);
  if (automatic.ReviewerDecides) check(automatic.Reviewable);

  std::string scope = ApprovalScope(tool, args);
  check(!scope.empty());
  FreshApproval fresh = RequiresFreshApproval(tool, args);
  check(fresh.Required == !fresh.Reason.empty());

  // A key block never survives redaction, whatever surrounds it.
  for (const Credential& c : FindCredentials("bash", Redact(text))) check(c.What != "a private key");
  return 0;
}
