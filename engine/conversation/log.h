// The append-only event log of one conversation and its surface: the ordered
// event numbers whose messages form the transcript the model sees.
//
// Threads: a Log is shared by the turn thread, parallel tool workers, their
// guards, activity reporting and the local API. Every method is thread-safe.
//
// Locks, in this order (never the other way round):
//   append_mu_  held for the whole of each Append, observer call included, so
//               observer calls never overlap and arrive in Seq order.
//   mu_         reader-writer lock over every other field; taken for writing
//               by Append (until just before the observer call) and
//               SetObserver, for reading by every reader. The clock runs with
//               both held. A reader that visits the whole log takes it a
//               piece of events at a time, so that a live turn's appends
//               never wait for a long conversation to be read through.
// The observer runs with mu_ released: it may read the log but must never
// append to it (append_mu_ is not re-entrant).
//
// Lists handed out are the caller's own; the payloads inside them are shared
// and never changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "engine/conversation/errors.h"
#include "engine/conversation/event.h"
#include "engine/conversation/message.h"
#include "engine/conversation/payload.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace brevon::conversation {

// The current time as Unix milliseconds.
using Clock = std::function<int64_t()>;
using Observer = std::function<void(const Event&)>;

namespace detail {

// Events in chunks of a fixed count, each allocated once at its full size
// (the first grows like a vector, so that a short log stays small). Unlike a
// deque, whose chunks are a few hundred bytes and fit a whole number of
// events badly, nothing is held beyond the last chunk's unused tail.
class EventChunks {
 public:
  size_t size() const { return size_; }
  Event& emplace_back();
  const Event& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  template <class F>
  void ForEach(F&& visit) const {
    for (const std::vector<Event>& chunk : chunks_) {
      for (const Event& ev : chunk) visit(ev);
    }
  }
  // The events numbered [begin, end), which must be within the list.
  template <class F>
  void ForEachIn(size_t begin, size_t end, F&& visit) const {
    while (begin < end) {
      const std::vector<Event>& chunk = chunks_[begin / kChunk];
      const size_t stop = std::min(end, (begin / kChunk + 1) * kChunk);
      for (size_t i = begin % kChunk; begin < stop; ++begin, ++i) visit(chunk[i]);
    }
  }

  static constexpr size_t kChunk = 256;

 private:
  std::vector<std::vector<Event>> chunks_;
  size_t size_ = 0;
};

}  // namespace detail

class Log;

// The surface's messages as handles shared with the log, kept by a caller
// that derives them again and again while the log grows (the model calls of
// one turn): the next derivation looks only at the nodes appended since, and
// starts over only after a replacement or when handed to another log.
class DerivedMessages {
 public:
  // In surface order; nodes whose payload is not a Message are skipped.
  const std::vector<std::shared_ptr<const Message>>& messages() const { return messages_; }

 private:
  friend class Log;
  std::vector<std::shared_ptr<const Message>> messages_;
  const Log* log_ = nullptr;
  uint64_t replace_generation_ = 0;
  size_t nodes_seen_ = 0;
};

class Log {
 public:
  // Without a clock the log uses the system time.
  explicit Log(Clock clock = nullptr);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Records one event, or refuses it and leaves the log exactly as it was.
  // Refusals wrap ErrSurfaceMarker, ErrSourceOrder, ErrNodeOffSurface or
  // ErrSystemNode, checked in that order. The sources are copied; the payload
  // is shared as given.
  platform::Result<Event> Append(std::string_view type, Payload payload = {},
                                 std::optional<SurfaceOp> op = std::nullopt, std::vector<Seq> sources = {});

  // Append for an event read back from storage, where nobody wants a copy
  // of it: the same checks, numbering, time and observer call.
  platform::Status Restore(std::string_view type, Payload payload, std::optional<SurfaceOp> op);

  std::vector<Event> Events() const;
  // Hands each event the log holds when the call begins to `visit`, in
  // order, without copying the list. The log is locked for reading one piece
  // of kEventsPerPiece events at a time: appends made meanwhile go on
  // between pieces and are not visited. `visit` must not append to the log;
  // the event it is handed is good only until it returns (what the payload
  // holds lives on with the log).
  void ForEachEvent(const std::function<void(const Event&)>& visit) const;
  static constexpr size_t kEventsPerPiece = 4 * detail::EventChunks::kChunk;
  int64_t Len() const;
  std::vector<Seq> SurfaceNodes() const;
  // The messages of the surface nodes in surface order; nodes whose payload
  // is not a Message are skipped.
  std::vector<Message> DeriveMessages() const;
  // The same messages into `kept`, without copying them, bringing a previous
  // derivation up to date (see DerivedMessages).
  void DeriveMessages(DerivedMessages& kept) const;
  // The same messages without copying them: the payloads that hold them, in
  // surface order (each payload's message() is set).
  std::vector<Payload> DeriveMessagePayloads() const;
  // The message at surface node 0 when it is a "system" message.
  std::optional<Message> SystemHead() const;
  // The message of event `seq`, shadowed or not.
  std::optional<Message> MessageAt(Seq seq) const;
  // The same without a copy: the payload that holds it (message() set), or
  // an empty payload when event `seq` holds no message.
  Payload MessagePayloadAt(Seq seq) const;
  // Hands the events numbered in `seqs` to `visit` in that order, skipping
  // numbers past the end, under one lock: looking up each of a long
  // conversation's nodes on its own takes the lock once per node, and
  // threads reading the same log contend for it. The same rules as
  // ForEachEvent.
  void ForEachEventAt(std::span<const Seq> seqs, const std::function<void(const Event&)>& visit) const;

  // The number of replacements applied (both), and of surface operations.
  uint64_t ReplaceGeneration() const;
  uint64_t ContentGeneration() const;
  uint64_t SurfaceGeneration() const;

  // Installs the single observer (an empty function removes it). It takes
  // effect from the first append that reads the observer afterwards.
  void SetObserver(Observer observer);

  // Runs `hook` on the reading thread between two pieces of each
  // ForEachEvent, with the log unlocked (an empty function removes it): a
  // test acts there while a read of the whole log is under way.
  void SetPieceHook(std::function<void()> hook);

 private:
  // Append's work; hands a copy of the event to `added` when it is given.
  platform::Status Add(std::string_view type, Payload payload, std::optional<SurfaceOp> op, std::vector<Seq> sources,
                       std::optional<Event>* added);

  std::mutex append_mu_;          // first
  mutable std::shared_mutex mu_;  // second
  std::shared_ptr<const Observer> observer_ GUARDED_BY(mu_);
  std::shared_ptr<const std::function<void()>> piece_hook_ GUARDED_BY(mu_);
  // In chunks rather than one array: a long conversation's list then never
  // exists twice while it grows, nor holds room it does not use.
  detail::EventChunks events_ GUARDED_BY(mu_);
  Clock clock_ GUARDED_BY(mu_);
  std::vector<Seq> nodes_ GUARDED_BY(mu_);
  uint64_t replace_generation_ GUARDED_BY(mu_) = 0;
  uint64_t content_generation_ GUARDED_BY(mu_) = 0;
  uint64_t surface_generation_ GUARDED_BY(mu_) = 0;
};

// A new, empty log shared by its users.
std::shared_ptr<Log> New(Clock clock = nullptr);

}  // namespace brevon::conversation
