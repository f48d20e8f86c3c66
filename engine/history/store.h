// Conversations on disk: one folder per workspace (a project) under the
// store root, holding one append-only file of JSON lines per conversation,
// the review log beside each, and branch origin records.
//
//   <root>/projects/<ID>/project.json
//   <root>/projects/<ID>/sessions/<session>.jsonl
//   <root>/projects/<ID>/sessions/<session>.review.jsonl
//   <root>/projects/<ID>/<branch id>.branch.json
//
// Folders are 0700 and files 0600. The store holds no locks and keeps no
// file open between calls, so any thread may call it; callers make sure one
// session file has one appender at a time (the event log's append lock does
// that for a turn).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/conversation/event.h"
#include "engine/conversation/log.h"
#include "engine/history/review.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace brevon::history {

// One session in a listing.
struct Info {
  // The session file's name without ".jsonl".
  std::string ID;
  std::chrono::system_clock::time_point Updated;
  // Lines that decode as records.
  int64_t Events = 0;
  // The first user prompt, white space folded, at most 120 characters and
  // "..."; empty when there is none.
  std::string Preview;
  // Damaged lines inside the file (each followed by a readable record)
  // that loading passes over.
  int64_t Damaged = 0;
};

// What a load passed over on its way.
struct LoadNotes {
  // Damaged lines inside the file, each followed by a readable record.
  // Damage after the last readable record (a line torn by a crash) is not
  // counted: it is what an interrupted append leaves.
  int64_t Damaged = 0;
};

// The event a load puts in place of a damaged line inside the file when
// the numbers stored after it show an event missing there, so that the
// events after it keep their numbers and the replacements that name them
// still find them. No payload, never on the surface.
inline constexpr std::string_view kDamagedRecord = "store/damaged";

// One session in a listing, with what loading it would give, found in the
// same single reading of its file.
struct Listing {
  history::Info Info;
  // Whether Load would give a log rather than an error.
  bool Loads = false;
  // When it would: the payloads of the events of the type the listing was
  // asked to keep, in log order.
  std::vector<conversation::Payload> Kept;
};

// Listings kept between lists, each under its file's path and what the
// file's status said when it was read: identity, size, modification and
// change times. A session file only grows, so any append gives a new key
// and the file is read again; an unchanged file is not read at all. Any
// thread; one lock guards the table. Entries of deleted files stay until
// the cache goes.
class ListingCache {
 public:
  std::optional<Listing> Find(const std::string& path, const struct ::stat& st, std::string_view keep_type) const;
  void Keep(const std::string& path, const struct ::stat& st, std::string_view keep_type, const Listing& listing);

 private:
  struct Entry {
    std::string key;
    Listing listing;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);  // by path
};

// One workspace's folder.
class Project {
 public:
  // The workspace path as resolved when the project was opened, or as its
  // project.json records it for a listed project.
  std::string Workspace;
  // 16 lower-case hexadecimal digits naming the folder.
  std::string ID;

  const std::string& Dir() const { return dir_; }

  // Appends one line per event and makes them durable. No events: nothing
  // happens. An unfinished last line left by a crash is ended first, so
  // new lines never join it; nothing already in the file is changed.
  platform::Status Append(std::string_view session_id, std::span<const conversation::Event> events) const;

  // A new log rebuilt from the session file: events numbered afresh, timed
  // now, without sources. A line that is not a readable record is passed
  // over and the reading goes on; those inside the file are counted in
  // `notes`, and stand-ins (kDamagedRecord) keep the numbers the file
  // stored after them. A payload that does not decode or an event the log
  // refuses fails the load. A missing file fails with a cause that
  // fs::IsNotExist accepts.
  platform::Result<std::shared_ptr<conversation::Log>> Load(std::string_view session_id,
                                                            LoadNotes* notes = nullptr) const;

  // Every session of the project, newest first.
  platform::Result<std::vector<Info>> Sessions() const;
  // The same list, each entry with Load's verdict and the payloads of the
  // events of `keep_type`, without loading anything: each file is read
  // once, up to where neither its count nor its load can change, and
  // several files are read at once by threads that end before it returns.
  // With a cache, files unchanged since it kept them are not read again.
  platform::Result<std::vector<Listing>> List(std::string_view keep_type, ListingCache* cache = nullptr) const;

  // Removes the session file and its review log (a branch's origin record
  // stays).
  platform::Status Delete(std::string_view session_id) const;

  // Appends one review record to the session's review log and syncs it.
  platform::Status AppendReview(std::string_view session_id, const Review& review) const;
  // One review per turn (the latest record under each turn's key), in the
  // order the turns first appeared. No log: an empty list.
  platform::Result<std::vector<Review>> Reviews(std::string_view session_id) const;

  // Copies the session up to event `at` (or the last complete boundary
  // before it) into a new session, with the reviews of the copied turns and
  // an origin record; gives the new branch's id.
  platform::Result<std::string> Branch(std::string_view source_id, int64_t at) const;
  // The branch's origin, or nothing when there is no readable record.
  std::optional<Origin> BranchOrigin(std::string_view branch_id) const;

  // Paths of a session's files (ids mapped to safe file names).
  std::string SessionPath(std::string_view session_id) const;
  std::string ReviewPath(std::string_view session_id) const;

 private:
  friend class Store;
  Project(std::string dir, std::string workspace, std::string id)
      : Workspace(std::move(workspace)), ID(std::move(id)), dir_(std::move(dir)) {}
  std::string dir_;
};

class Store {
 public:
  const std::string& Root() const { return root_; }

  // The project of a workspace path (made absolute, cleaned, links
  // resolved when it exists); creates its folders and project.json when
  // missing.
  platform::Result<history::Project> Project(std::string_view workspace) const;
  // Every project with a readable project.json, sorted by workspace.
  platform::Result<std::vector<history::Project>> Projects() const;

 private:
  friend platform::Result<Store> Open(std::string_view root);
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Creates "projects" below `root` (0700, with parents).
platform::Result<Store> Open(std::string_view root);
// "$HOME/.velto".
platform::Result<std::string> DefaultRoot();

// A session id as a file name stem: every character other than ASCII
// letters, digits, "-" and "_" becomes one "-".
std::string SessionFileStem(std::string_view session_id);

// Longest session id: its review log's name must still fit a file name.
inline constexpr size_t kMaxSessionID = 255 - std::string_view(".review.jsonl").size();

// Whether an id names a session file of its own: 1 to kMaxSessionID
// ASCII letters, digits, "-" and "_". An id the file-name rule would change
// could share a file with another id, so every operation that takes a
// session id refuses any other with "store: " and this check's error.
platform::Status CheckSessionID(std::string_view session_id);

}  // namespace brevon::history
