// Completing a transcript's tool blocks from the recorded activity of the
// root agent: output, error flag, exit code, timings and state, and the
// skill uses of each assistant message.
#pragma once

#include <vector>

#include "engine/conversation/log.h"
#include "desktop/api/transcript.h"

namespace brevon::api {

// Fills the "tool" blocks of `messages` (built from `log`) and appends a
// "skill" block per recorded skill use to the message that made the call.
// Usable as the transcript's Enrichment.
void EnrichActivityBlocks(const conversation::Log& log, std::vector<MessageView>& messages);

}  // namespace brevon::api
