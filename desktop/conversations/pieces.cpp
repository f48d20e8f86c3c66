/*
 * Hands numbered pieces to the pool's parallel loop, asking for zero helpers below four: three
 * pieces stay with the caller.
 */
#include "desktop/conversations/pieces.h"

#include "platform/pool.h"

namespace brevon::conversations {

namespace {

constexpr size_t kHelpedFromPieces = 4;
constexpr unsigned kMaxPieceHelpers = 3;

}  // namespace

void ForEachPiece(size_t pieces, const std::function<void(size_t)>& work) {
  platform::ParallelFor(pieces, pieces < kHelpedFromPieces ? 0 : platform::HelpersUpTo(kMaxPieceHelpers), work);
}

}  // namespace brevon::conversations
