// What a finished turn leaves in its review record, and the texts the user
// sees for a failed run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/diff/diff.h"
#include "engine/history/review.h"
#include "engine/tools/result.h"
#include "platform/error.h"

namespace brevon::runner {

// The user-facing text of a run error; never the raw error text, which may
// carry internal details.
std::string PublicRunError(const platform::Error& err);

// Why the team refused to start in a conversation, in plain words: its own
// sentence, or the cause of a failure of the file system.
std::string TeamRefusalText(const platform::Error& err);

// What the user is told when the conversation's events could not be
// written: that it was not saved, and why in plain words (the store's raw
// error names private paths).
std::string SaveFailureText(const platform::Error& err);

// The text blocks of a tool result joined with "\n"; "(no output)" when it
// has none.
std::string ResultOutput(const tools::Result& result);

// Every line of a diff in the review's form: "add", "del", "gap", "same".
std::vector<history::ReviewDiffLine> ReviewLines(const std::vector<diff::Line>& lines);

// The quota pause a usage-limit error of the gateway leaves, or nothing.
std::optional<history::QuotaPause> QuotaPauseOf(const platform::Error& err, bool team_mode, bool team_execute);

}  // namespace brevon::runner
