#include "engine/tools/output.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/thread_annotations.h"

namespace brevon::tools {
namespace {

struct OutputObserver {
  explicit OutputObserver(OutputFunc f) : emit(std::move(f)) {}

  std::mutex mu;  // also serialises every call of emit
  // Fixed before the observer is shared, so tested without the lock.
  const OutputFunc emit;
  size_t retained GUARDED_BY(mu) = 0;  // bytes accepted so far, at most kLiveOutputBudget
  std::string pending GUARDED_BY(mu);  // accepted, not yet emitted
  std::string stream GUARDED_BY(mu);   // stream name of the latest chunk
  bool started GUARDED_BY(mu) = false;
  bool truncated GUARDED_BY(mu) = false;

  void EmitFront(size_t n) REQUIRES(mu) {
    emit(std::string_view(pending).substr(0, n), stream);
    pending.erase(0, n);
  }
};

struct OutputObserverKey {};
using ObserverPtr = std::shared_ptr<OutputObserver>;

OutputObserver* Find(const platform::Context& ctx) {
  const ObserverPtr* p = platform::Value<OutputObserverKey, ObserverPtr>(ctx);
  return p ? p->get() : nullptr;
}

}  // namespace

platform::Context WithOutputObserver(const platform::Context& ctx, OutputFunc emit) {
  auto observer = std::make_shared<OutputObserver>(std::move(emit));
  return platform::WithValue<OutputObserverKey>(ctx, std::move(observer));
}

void ReportOutput(const platform::Context& ctx, std::string_view chunk, std::string_view stream) {
  OutputObserver* o = Find(ctx);
  if (o == nullptr || !o->emit) return;
  std::scoped_lock lock(o->mu);
  const size_t room = kLiveOutputBudget - o->retained;
  bool notify = false;
  if (chunk.size() > room) {
    chunk = chunk.substr(0, room);
    if (!o->truncated) {
      o->truncated = true;
      notify = true;
    }
  }
  o->retained += chunk.size();
  o->pending.append(chunk);
  o->stream.assign(stream);
  // The first output goes out at once so the user sees the call is alive.
  if (!o->started && !o->pending.empty()) {
    o->EmitFront(std::min(o->pending.size(), kLiveOutputSlice));
    o->started = true;
  }
  while (o->pending.size() >= kLiveOutputSlice) o->EmitFront(kLiveOutputSlice);
  if (notify) o->emit(kLiveOutputTruncated, o->stream);
}

void FlushOutputObserver(const platform::Context& ctx) {
  OutputObserver* o = Find(ctx);
  if (o == nullptr) return;
  std::scoped_lock lock(o->mu);
  if (!o->pending.empty() && o->emit) o->EmitFront(o->pending.size());
}

}  // namespace brevon::tools
