/*
 * Records events in order and keeps beside them the surface, a list of event numbers that appends
 * extend and replacements shorten or rewrite. Both ways of adding an event go through one routine
 * that checks everything first, then stores the event, updates the surface and its counters, and
 * finally calls the observer. Readers look up surface numbers in the event list under a shared
 * lock. Replaced events leave the surface but stay in the list, so a number once given remains a
 * valid index.
 */
#include "engine/conversation/log.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/lock.h"
#include "platform/text/quote.h"

namespace brevon::conversation {

namespace {

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Position of the first surface node that is `seq`, or -1.
int64_t Position(const std::vector<Seq>& nodes, Seq seq) {
  // A linear search, because surface numbers need not be ascending: after a replacement the list
  // can read 0, 5, 4.
  auto it = std::ranges::find(nodes, seq);
  return it == nodes.end() ? -1 : it - nodes.begin();
}

}  // namespace

Log::Log(Clock clock) : clock_(clock ? std::move(clock) : Clock(SystemMillis)) {}

std::shared_ptr<Log> New(Clock clock) { return std::make_shared<Log>(std::move(clock)); }

platform::Result<Event> Log::Append(std::string_view type, Payload payload, std::optional<SurfaceOp> op,
                                    std::vector<Seq> sources) {
  std::optional<Event> added;
  // Add fills `added` whenever it succeeds, so it is dereferenced only after the failure return.
  if (auto st = Add(type, std::move(payload), op, std::move(sources), &added); !st) return platform::Fail(st.error());
  return std::move(*added);
}

platform::Status Log::Restore(std::string_view type, Payload payload, std::optional<SurfaceOp> op) {
  // With no place for a copy, Add makes one only if an observer is installed.
  return Add(type, std::move(payload), op, {}, nullptr);
}

// Every check comes before the first change to the log, so a refusal needs nothing undone.
platform::Status Log::Add(std::string_view type, Payload payload, std::optional<SurfaceOp> op, std::vector<Seq> sources,
                          std::optional<Event>* added) {
  // Outlives the lock on mu_, which is released early. Without it a second append could reach the
  // observer before the first had finished there.
  std::scoped_lock append_lock(append_mu_);
  platform::UniqueLock lock(mu_);

  const bool eligible = IsSurfaceEligible(type);
  if (eligible && !op) {
    return platform::Fail(platform::WrapErrorf(ErrSurfaceMarker(),
                                               "{}: {} is surface-eligible and requires a surface operation",
                                               ErrSurfaceMarker().message(), platform::Quote(type)));
  }
  if (!eligible && op) {
    return platform::Fail(platform::WrapErrorf(ErrSurfaceMarker(),
                                               "{}: {} is not surface-eligible and cannot carry one",
                                               ErrSurfaceMarker().message(), platform::Quote(type)));
  }

  // The next number equals the count because events are never removed. A source equal to it would
  // be the event naming itself, hence the >= below.
  const Seq n = static_cast<Seq>(events_.size());
  for (Seq s : sources) {
    if (s >= n) {
      return platform::Fail(
          platform::WrapErrorf(ErrSourceOrder(), "{}: source {} is not before {}", ErrSourceOrder().message(), s, n));
    }
  }

  int64_t first = -1, last = -1;
  if (op && op->Kind == kOpReplace) {
    first = Position(nodes_, op->Start);
    if (first < 0) {
      return platform::Fail(
          platform::WrapErrorf(ErrNodeOffSurface(), "{}: start {}", ErrNodeOffSurface().message(), op->Start));
    }
    last = Position(nodes_, op->End);
    // Also refuses a run whose end lies before its start on the surface. Positions are compared,
    // not event numbers, since the two orders can differ.
    if (last < 0 || last < first) {
      return platform::Fail(
          platform::WrapErrorf(ErrNodeOffSurface(), "{}: end {}", ErrNodeOffSurface().message(), op->End));
    }
    // Node 0 can be replaced only by another system message, alone or as the start of a longer
    // run.
    if (first == 0 && type != kSystemMessage) {
      return platform::Fail(platform::WrapErrorf(ErrSystemNode(), "{}: {}..{} would shadow it",
                                                 ErrSystemNode().message(), op->Start, op->End));
    }
  }

  // Read before the event is added, so a clock that throws leaves no half-filled record behind.
  const int64_t now = clock_();
  Event& ev = events_.emplace_back();
  ev.Seq = n;
  ev.Type = std::string(type);
  ev.Time = now;
  ev.Payload = std::move(payload);
  ev.Surface = op;
  ev.SourceEventSeqs = std::move(sources);

  if (op) ++surface_generation_;

  if (op && op->Kind == kOpAppend) {
    nodes_.push_back(n);
  } else if (op && op->Kind == kOpReplace) {
    // A new list rather than an in-place shift keeps the code simple and
    // costs one copy of the surface, which replacements are rare enough for.
    std::vector<Seq> next;
    // The run holds last − first + 1 nodes and one takes their place. Replacing 1..3 of 0, 1, 2,
    // 3, 4 with event 5 needs 5 − 2 = 3 slots and gives 0, 5, 4.
    next.reserve(nodes_.size() - static_cast<size_t>(last - first));
    next.insert(next.end(), nodes_.begin(), nodes_.begin() + first);
    next.push_back(n);
    next.insert(next.end(), nodes_.begin() + last + 1, nodes_.end());
    nodes_ = std::move(next);
    ++replace_generation_;
    ++content_generation_;
  }

  // This handle keeps the observer alive during the call, even if SetObserver swaps it out
  // meanwhile.
  std::shared_ptr<const Observer> observer = observer_;
  const bool observed = observer && *observer;
  // The copy is taken while the list cannot move under it.
  std::optional<Event> copy;
  if (observed || added != nullptr) copy = ev;
  // Released so that the observer can read the log; append_mu_ stays held until the return.
  lock.unlock();
  if (observed) (*observer)(*copy);
  // Moved only now, because the observer was handed a reference to this copy.
  if (added != nullptr) *added = std::move(copy);
  return platform::Ok();
}

// A new chunk starts only when the last is full, which is what lets an index be found by division:
// event 300 is item 44 of chunk 1. While the first chunk grows its events may move, so references
// into it must not be kept past the lock.
Event& detail::EventChunks::emplace_back() {
  if (chunks_.empty() || chunks_.back().size() == kChunk) {
    chunks_.emplace_back();
    // The first chunk grows as it fills; the later ones are needed whole.
    if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
  }
  ++size_;
  return chunks_.back().emplace_back();
}

std::vector<Event> Log::Events() const {
  platform::SharedLock lock(mu_);
  std::vector<Event> out;
  out.reserve(events_.size());
  events_.ForEach([&](const Event& ev) { out.push_back(ev); });
  return out;
}

void Log::ForEachEvent(const std::function<void(const Event&)>& visit) const {
  // The list only grows and an event never changes once added, so the
  // events a piece at a time are the very ones a single lock would give.
  size_t end = 0;
  std::shared_ptr<const std::function<void()>> hook;
  {
    platform::SharedLock lock(mu_);
    // Fixed once, so events appended between pieces are left out. With 2500 events the pieces are
    // 0..1023, 1024..2047 and 2048..2499.
    end = events_.size();
    hook = piece_hook_;
    events_.ForEachIn(0, std::min(end, kEventsPerPiece), visit);
  }
  for (size_t begin = kEventsPerPiece; begin < end; begin += kEventsPerPiece) {
    if (hook) (*hook)();
    platform::SharedLock lock(mu_);
    events_.ForEachIn(begin, std::min(end, begin + kEventsPerPiece), visit);
  }
}

int64_t Log::Len() const {
  platform::SharedLock lock(mu_);
  return static_cast<int64_t>(events_.size());
}

std::vector<Seq> Log::SurfaceNodes() const {
  platform::SharedLock lock(mu_);
  return nodes_;
}

std::vector<Message> Log::DeriveMessages() const {
  platform::SharedLock lock(mu_);
  std::vector<Message> out;
  out.reserve(nodes_.size());
  for (Seq s : nodes_) {
    if (const Message* m = events_[static_cast<size_t>(s)].Payload.message()) out.push_back(*m);
  }
  return out;
}

// `kept` is changed under a lock that only excludes writers of the log, so two threads must not
// pass the same object at once.
void Log::DeriveMessages(DerivedMessages& kept) const {
  platform::SharedLock lock(mu_);
  // The surface only ever grows at its end between replacements, so a
  // derivation of the same log at the same replacement count is a prefix.
  if (kept.log_ != this || kept.replace_generation_ != replace_generation_ || kept.nodes_seen_ > nodes_.size()) {
    kept.messages_.clear();
    kept.nodes_seen_ = 0;
    kept.log_ = this;
    kept.replace_generation_ = replace_generation_;
    kept.messages_.reserve(nodes_.size());
  }
  for (size_t i = kept.nodes_seen_; i < nodes_.size(); ++i) {
    if (auto m = events_[static_cast<size_t>(nodes_[i])].Payload.shared_message())
      kept.messages_.push_back(std::move(m));
  }
  // Counts nodes, not messages: a skipped node makes the message list shorter, and its size would
  // then resume at the wrong node.
  kept.nodes_seen_ = nodes_.size();
}

std::vector<Payload> Log::DeriveMessagePayloads() const {
  platform::SharedLock lock(mu_);
  std::vector<Payload> out;
  out.reserve(nodes_.size());
  for (Seq s : nodes_) {
    const Payload& p = events_[static_cast<size_t>(s)].Payload;
    if (p.IsMessage()) out.push_back(p);
  }
  return out;
}

std::optional<Message> Log::SystemHead() const {
  platform::SharedLock lock(mu_);
  if (nodes_.empty()) return std::nullopt;
  const Message* m = events_[static_cast<size_t>(nodes_.front())].Payload.message();
  // Being first on the surface is not enough, since a log may begin with some other message.
  if (!m || m->Role != kRoleSystem) return std::nullopt;
  return *m;
}

// `seq` indexes the whole event list, not the surface, which is why replaced events are still
// found.
std::optional<Message> Log::MessageAt(Seq seq) const {
  platform::SharedLock lock(mu_);
  if (seq < 0 || seq >= static_cast<Seq>(events_.size())) return std::nullopt;
  if (const Message* m = events_[static_cast<size_t>(seq)].Payload.message()) return *m;
  return std::nullopt;
}

Payload Log::MessagePayloadAt(Seq seq) const {
  platform::SharedLock lock(mu_);
  if (seq < 0 || seq >= static_cast<Seq>(events_.size())) return {};
  if (!events_[static_cast<size_t>(seq)].Payload.IsMessage()) return {};
  return events_[static_cast<size_t>(seq)].Payload;
}

// A number listed twice is visited twice; negative ones are skipped too.
void Log::ForEachEventAt(std::span<const Seq> seqs, const std::function<void(const Event&)>& visit) const {
  platform::SharedLock lock(mu_);
  for (Seq seq : seqs) {
    if (seq >= 0 && seq < static_cast<Seq>(events_.size())) visit(events_[static_cast<size_t>(seq)]);
  }
}

uint64_t Log::ReplaceGeneration() const {
  platform::SharedLock lock(mu_);
  return replace_generation_;
}

uint64_t Log::ContentGeneration() const {
  platform::SharedLock lock(mu_);
  return content_generation_;
}

uint64_t Log::SurfaceGeneration() const {
  platform::SharedLock lock(mu_);
  return surface_generation_;
}

// An append already under way may still call the old observer after this returns.
void Log::SetObserver(Observer observer) {
  std::shared_ptr<const Observer> next;
  if (observer) next = std::make_shared<const Observer>(std::move(observer));
  {
    platform::UniqueLock lock(mu_);
    observer_.swap(next);
  }
  // The old observer (now in `next`) is destroyed here, outside the lock.
}

void Log::SetPieceHook(std::function<void()> hook) {
  std::shared_ptr<const std::function<void()>> next;
  if (hook) next = std::make_shared<const std::function<void()>>(std::move(hook));
  {
    platform::UniqueLock lock(mu_);
    // A ForEachEvent already running keeps the hook it took at its start.
    piece_hook_.swap(next);
  }
}

}  // namespace brevon::conversation
