// Work on a long conversation split into pieces shared by the calling thread
// and a few helpers.
#pragma once

#include <cstddef>
#include <functional>

namespace brevon::conversations {

// Runs work(piece) for every piece in [0, pieces) on the calling thread and
// up to three helpers of the program's worker pool, each taking the next
// piece nobody has taken: a helper that does not get to run leaves its
// share to the others. Few pieces are worked on the calling thread alone,
// where handing them over would cost more than it saves.
void ForEachPiece(size_t pieces, const std::function<void(size_t)>& work);

}  // namespace brevon::conversations
