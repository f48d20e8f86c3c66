// One question about one tool call, and the forms in which it is shown.
#pragma once

#include <string>
#include <string_view>

#include "engine/safety/audit/transcript.h"

namespace brevon::permission {

struct Request {
  std::string Tool;
  // The call's arguments as the model sent them (raw JSON). May hold
  // credentials: show the display forms below, never this text.
  std::string Arguments;
  // An approval of this call may not be remembered ("always" does not apply).
  bool OneTimeOnly = false;
  // Why the call needs attention, shown to the user; may be empty.
  std::string RiskReason;
  bool ReadOnly = false;
  // The conversation as reviewers see it. Borrowed: valid only during the
  // Permit call that built the request (a prompter must not keep it).
  const audit::Transcript* Transcript = nullptr;
  // The key under which an "always" or "never" answer is remembered.
  std::string ApprovalScope;

  // The call's "command", "path" or "url" (the first that is not blank), or
  // else the whole argument text, credentials redacted, laid out by
  // FormatCommand.
  std::string ApprovalBody() const;
  // What a "write" would put in its file, or an "edit"'s old text as lines
  // led by "- " and its new text as lines led by "+ ", credentials redacted
  // and cut as FormatCommand cuts; "" for other tools or unreadable
  // arguments. The body names the file; this is what would change in it.
  std::string ApprovalChange() const;
  // The argument text on one line, credentials redacted: white space runs
  // become one space, "{}" and blank give "", more than 160 characters are
  // cut to 160 and "...".
  std::string ArgumentsPreview() const;
  // The tool name, then a space and the preview when there is one.
  std::string Summary() const;
};

// A command laid out for reading: a text of at most 120 characters, or one
// holding a here-document ("<<"), stays whole; a longer one gets one line
// per segment (split at newlines, "&", "&&", ";", "|", "||", quotes not
// considered), each indented by two spaces and, from the second on, led by
// its operator. Cut to 64000 characters with a note when longer.
std::string FormatCommand(std::string_view text);

}  // namespace brevon::permission
