#include "desktop/conversations/pieces.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace brevon::conversations {

namespace {

constexpr size_t kHelpedFromPieces = 4;
constexpr unsigned kMaxPieceHelpers = 3;

}  // namespace

void ForEachPiece(size_t pieces, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t piece = next++; piece < pieces; piece = next++) work(piece);
  };
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned helpers = pieces < kHelpedFromPieces || cores < 2 ? 0 : std::min(cores - 1, kMaxPieceHelpers);
  std::vector<std::jthread> threads;
  try {
    for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(take);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started, and this one, do the work.
  }
  take();
}

}  // namespace brevon::conversations
