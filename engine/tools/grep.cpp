// grep: lines matching a regular expression, in walk order, up to a bound.
//
// Files are streamed, never held whole: the binary probe looks at the first
// bytes, then the text is searched a buffer at a time. The buffer is scanned
// for candidate matches in one pass and each candidate's line is confirmed
// on its own, so the hits are exactly those of matching every line alone.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "engine/tools/file_common.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/tool_args.h"
#include "platform/fs/path.h"
#include "platform/pool.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"
#include "platform/fs/walk.h"
#include "engine/tools/names.h"

namespace brevon::tools {

namespace path = platform::path;

namespace {

// Patterns whose anchors mean "start/end of the text" (\A, \z, or ^ and $
// after multi-line mode is switched off) can't be searched across a whole
// buffer; they are matched line by line. Anything that merely looks like one
// (an escaped backslash before A, say) only costs speed.
bool NeedsLineByLine(std::string_view p) {
  if (p.find("\\A") != std::string_view::npos || p.find("\\z") != std::string_view::npos) return true;
  for (size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 2)) {
    for (size_t i = at + 2; i < p.size() && p[i] != ')' && p[i] != ':'; ++i) {
      if (p[i] == 'm') return true;
    }
  }
  return false;
}

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

class Matcher {
 public:
  explicit Matcher(const std::string& pattern) : line_(pattern, Quiet()) {
    if (line_.ok() && !NeedsLineByLine(pattern)) {
      // (?m): ^ and $ match at the line ends inside the buffer, as they do at
      // the ends of a line matched alone.
      auto buffer = std::make_unique<RE2>("(?m)" + pattern, Quiet());
      if (buffer->ok()) buffer_ = std::move(buffer);
    }
  }
  bool ok() const { return line_.ok(); }
  const std::string& error() const { return line_.error(); }

  // RE2 matches nothing at a byte that is not UTF-8, so "." or "[^x]" could
  // not step over a stray Latin-1 letter and such lines went unfound; every
  // such byte is matched as one U+FFFD instead.
  bool MatchLine(std::string_view line) const {
    if (platform::utf8::Valid(line)) return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), line_);
    const std::string replaced = platform::utf8::ReplaceInvalid(line);
    return RE2::PartialMatch(re2::StringPiece(replaced.data(), replaced.size()), line_);
  }

  // The start of the first line at or after `from` in text[0, end) (whole
  // lines, each ending in "\n" except possibly the last) that matches, or
  // npos. `valid`: text[0, end) is all UTF-8, so the whole-buffer search
  // cannot miss a line (it would at a byte that is not).
  size_t FirstMatchingLine(std::string_view text, size_t from, size_t end, bool valid) const {
    while (from < end) {
      size_t cand_start;
      if (buffer_ && valid) {
        re2::StringPiece m;
        if (!buffer_->Match(re2::StringPiece(text.data(), text.size()), from, end, RE2::UNANCHORED, &m, 1)) {
          return std::string_view::npos;
        }
        const size_t at = static_cast<size_t>(m.data() - text.data());
        // An empty match just past the last line end belongs to a line that
        // is not in this buffer yet.
        if (at >= end && text[end - 1] == '\n') return std::string_view::npos;
        // The line holding the match's start; a match starting on a "\n"
        // ends that line.
        cand_start = 0;
        if (at > 0) {
          const size_t nl = text.rfind('\n', at - 1);
          if (nl != std::string_view::npos) cand_start = nl + 1;
        }
        cand_start = std::max(cand_start, from);
      } else {
        cand_start = from;
      }
      const char* nl = static_cast<const char*>(std::memchr(text.data() + cand_start, '\n', end - cand_start));
      const size_t cand_end = nl ? static_cast<size_t>(nl - text.data()) : end;
      if (MatchLine(text.substr(cand_start, cand_end - cand_start))) return cand_start;
      from = cand_end + 1;
    }
    return std::string_view::npos;
  }

 private:
  RE2 line_;
  std::unique_ptr<RE2> buffer_;
};

// Searches files one at a time with a buffer it keeps between files: a
// fresh buffer per file would cost more to clear than most files take to
// search. One per thread.
class FileSearcher {
 public:
  FileSearcher(const Matcher& m, const platform::Context& ctx)
      : m_(m), ctx_(ctx), buf_(new char[kChunk]), cap_(kChunk) {}

  // Appends the first `limit` hits of one open file to `hits`, each
  // prefixed with the display path `shown()` gives (asked for only when the
  // file has a hit).
  template <class Shown>
  void File(int fd, const Shown& shown, size_t limit, std::vector<std::string>& hits) {
    struct stat st {};
    // Only regular files: a FIFO or a device would block or never end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const size_t first = hits.size();
    std::string prefix;
    auto add = [&](uint64_t line_no, std::string_view line) {
      if (prefix.empty()) prefix = shown();
      hits.push_back(fmt::format("{}:{}:", prefix, line_no));
      hits.back().append(line);
    };
    auto full = [&] { return hits.size() - first >= limit; };
    size_t len = 0;
    bool eof = false;
    // The binary probe needs the first bytes in hand before any line counts.
    while (len < kGrepBinaryProbe && !eof) {
      if (!Fill(fd, len, eof)) return;
    }
    if (std::memchr(buf_.get(), '\0', std::min(len, kGrepBinaryProbe)) != nullptr) return;
    uint64_t line_no = 1;
    for (;;) {
      // Whole lines only, unless the file has ended.
      size_t end = len;
      if (!eof) {
        const void* last_nl = ::memrchr(buf_.get(), '\n', len);
        if (last_nl == nullptr) {
          if (len == cap_) Grow();  // one long line
          if (!Fill(fd, len, eof)) return;
          continue;
        }
        end = static_cast<size_t>(static_cast<const char*>(last_nl) - buf_.get()) + 1;
      }
      std::string_view text(buf_.get(), len);
      const bool valid = platform::utf8::Valid(text.substr(0, end));
      size_t pos = 0;
      while (pos < end) {
        size_t hit = m_.FirstMatchingLine(text, pos, end, valid);
        if (hit == std::string_view::npos) break;
        line_no += static_cast<uint64_t>(
            std::count(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(hit), '\n'));
        const char* nl = static_cast<const char*>(std::memchr(text.data() + hit, '\n', end - hit));
        const size_t line_end = nl ? static_cast<size_t>(nl - text.data()) : end;
        add(line_no, text.substr(hit, line_end - hit));
        if (full()) return;
        pos = line_end + 1;
        ++line_no;
      }
      if (pos < end) {
        line_no += static_cast<uint64_t>(
            std::count(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(end), '\n'));
      }
      if (eof) {
        // The piece after the last line end (empty after a final one) is a
        // line of its own.
        if (end == len && (len == 0 || buf_[len - 1] == '\n') && m_.MatchLine("")) add(line_no, "");
        return;
      }
      if (ctx_.Done()) return;
      std::memmove(buf_.get(), buf_.get() + end, len - end);
      len -= end;
      if (!Fill(fd, len, eof)) return;
    }
  }

 private:
  static constexpr size_t kChunk = 1 << 20;

  void Grow() {
    std::unique_ptr<char[]> bigger(new char[cap_ * 2]);
    std::memcpy(bigger.get(), buf_.get(), cap_);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }

  // false when the file cannot be read any further (it is passed over).
  bool Fill(int fd, size_t& len, bool& eof) {
    for (;;) {
      ssize_t n = ::read(fd, buf_.get() + len, cap_ - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) eof = true;
      len += static_cast<size_t>(n);
      return true;
    }
  }

  const Matcher& m_;
  const platform::Context& ctx_;
  // Left uninitialised on purpose: only bytes read into it are looked at.
  std::unique_ptr<char[]> buf_;
  size_t cap_;
};

// The files of a walk searched on every core, with the hits kept in walk
// order: the walk (on the calling thread) hands each file over with its
// place in the order, and the search ends once the files before some place
// hold the bound of hits between them, so the result is exactly the first
// hits of searching the files one after another.
//
// Threads: the caller walks and calls Add and Finish; helpers on the shared
// pool search what is queued and end when nothing is, and the next hand-
// over starts another. Nobody ever waits for a helper to begin: when the
// queue is full the caller searches the oldest batch itself, and Finish
// searches what is left. `mu_` guards everything below it.
class OrderedSearch {
 public:
  // A file to search: opened below its folder when `dir` is set, else
  // through the workspace at `abs` when its link-resolved form is inside.
  struct Job {
    std::shared_ptr<platform::UniqueFd> dir;
    std::string name;
    std::string abs;
  };

  OrderedSearch(const Workspace& ws, const Matcher& m, const platform::Context& ctx)
      : ws_(ws), m_(m), ctx_(ctx), max_helpers_(helpers_.pool().Workers()) {}
  ~OrderedSearch() { (void)Finish(); }

  // false once the search has what it needs (or was cancelled): stop walking.
  // Called by the walking thread only. Jobs go over in batches: one
  // hand-over per file cost a lock and a wake-up each, as much as the
  // file's own search.
  bool Add(Job job) {
    pending_.push_back(std::move(job));
    if (pending_.size() < kBatch) return !stop_.load(std::memory_order_relaxed);
    return Flush();
  }

  // Waits for the helpers and gives the hits in walk order, at most the
  // bound; `full` tells whether the bound was reached.
  std::vector<std::string> Finish(bool* full = nullptr) {
    (void)Flush();  // whether to go on no longer matters: the walk is over
    while (SearchOne()) {
    }
    (void)helpers_.Wait(platform::Context::Background());
    std::vector<std::string> hits;
    // The helpers are done; the lock only keeps the rule that the slots are
    // read under it.
    std::scoped_lock lock(mu_);
    for (auto& r : results_) {
      for (auto& h : r.hits) {
        if (hits.size() >= static_cast<size_t>(kGrepMaxHits)) break;
        hits.push_back(std::move(h));
      }
    }
    results_.clear();
    if (full) *full = hits.size() >= static_cast<size_t>(kGrepMaxHits);
    return hits;
  }

 private:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kQueue = 16;  // batches

  struct Slot {
    bool done = false;
    std::vector<std::string> hits;
  };
  // Jobs whose slots start at `first`.
  struct Batch {
    size_t first = 0;
    std::vector<Job> jobs;
  };

  bool Flush() {
    if (pending_.empty()) return !stop_.load(std::memory_order_relaxed);
    bool help = false, full = false;
    {
      std::scoped_lock lock(mu_);
      if (stop_ || ctx_.Done()) {
        pending_.clear();
        return false;
      }
      queue_.push_back({results_.size(), std::move(pending_)});
      results_.resize(results_.size() + queue_.back().jobs.size());
      if (helping_ < max_helpers_) {
        ++helping_;
        help = true;
      }
      full = queue_.size() >= kQueue;
    }
    pending_ = {};
    pending_.reserve(kBatch);
    if (help) {
      helpers_.Run([this] {
        while (SearchOne(true)) {
        }
      });
    }
    // What waits to be searched stays bounded whatever the helpers' speed.
    if (full) (void)SearchOne();
    return !stop_.load(std::memory_order_relaxed);
  }

  // Searches the oldest queued batch; false when there was none (or the
  // search is over). A helper that finds none ends, and says so under the
  // same lock, so that the next hand-over starts another.
  bool SearchOne(bool helper = false) {
    Batch next;
    std::unique_ptr<FileSearcher> searcher;
    {
      std::scoped_lock lock(mu_);
      if (stop_ || queue_.empty()) {
        if (stop_) queue_.clear();
        if (helper) --helping_;
        return false;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      if (!spare_.empty()) {
        searcher = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!searcher) searcher = std::make_unique<FileSearcher>(m_, ctx_);
    std::vector<std::vector<std::string>> found(next.jobs.size());
    for (size_t i = 0; i < next.jobs.size(); ++i) {
      if (!ctx_.Done()) Search(*searcher, next.jobs[i], found[i]);
    }
    next.jobs.clear();  // the folders' descriptors go with their last job
    std::scoped_lock lock(mu_);
    spare_.push_back(std::move(searcher));
    for (size_t i = 0; i < found.size(); ++i) results_[next.first + i] = Slot{true, std::move(found[i])};
    while (done_ < results_.size() && results_[done_].done) {
      found_ += results_[done_].hits.size();
      ++done_;
    }
    if (found_ >= static_cast<size_t>(kGrepMaxHits) || ctx_.Done()) stop_ = true;
    return true;
  }

  void Search(FileSearcher& searcher, const Job& job, std::vector<std::string>& hits) const {
    auto shown = [&] { return ws_.Display(job.abs); };
    if (!job.dir) {
      // Read through a link only when it leads to a file inside the
      // workspace: grep never shows what read would refuse.
      auto target = path::EvalSymlinks(job.abs);
      if (!target) return;
      auto rel = path::Rel(ws_.Root(), *target);
      if (!rel || !path::IsLocalRel(*rel)) return;
      if (auto fd = ws_.Open(*target, O_RDONLY | O_NONBLOCK)) searcher.File(fd->get(), shown, kGrepMaxHits, hits);
      return;
    }
    platform::UniqueFd fd(::openat(job.dir->get(), job.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) searcher.File(fd.get(), shown, kGrepMaxHits, hits);
  }

  const Workspace& ws_;
  const Matcher& m_;
  const platform::Context& ctx_;
  // Waited for by Finish, which the destructor calls before anything goes.
  platform::TaskGroup helpers_;
  const unsigned max_helpers_;

  std::mutex mu_;
  std::deque<Batch> queue_ GUARDED_BY(mu_);
  // One slot per file handed over, in walk order; a deque, so slots never
  // move.
  std::deque<Slot> results_ GUARDED_BY(mu_);
  size_t done_ GUARDED_BY(mu_) = 0;   // the slots before this one are all done
  size_t found_ GUARDED_BY(mu_) = 0;  // hits in those slots
  unsigned helping_ GUARDED_BY(mu_) = 0;
  // Searchers (and their buffers) of helpers that ended, for the next ones.
  std::vector<std::unique_ptr<FileSearcher>> spare_ GUARDED_BY(mu_);
  // Set under mu_; read without it by the walk between hand-overs.
  std::atomic<bool> stop_{false};
  std::vector<Job> pending_;  // the walking thread's own
};

class GrepTool : public Tool {
 public:
  explicit GrepTool(Workspace ws) : ws_(std::move(ws)) {}

  tools::Definition Definition() const override {
    return {.Name = std::string(tools::names::kGrep),
            .Description =
                "Search file contents with a regular expression. Returns path:line:text for each match, up to a "
                "bounded number of hits.",
            .Parameters = filetools::Schema({{"pattern", "string", "Regular expression to search for."},
                                             {"path", "string", "Optional subdirectory or file to search."},
                                             {"ignore_case", "boolean", "Match case-insensitively."}},
                                            {"pattern"}),
            .ReadOnly = true};
  }

  platform::Result<Result> Execute(const platform::Context& ctx, std::string_view raw) const override {
    std::string pattern, where;
    bool ignore_case = false;
    if (auto bad =
            ReadArguments("grep", raw, {{"pattern", &pattern}, {"path", &where}, {"ignore_case", &ignore_case}})) {
      return *bad;
    }

    const Matcher matcher(ignore_case ? "(?i)" + pattern : pattern);
    if (!matcher.ok()) return ErrorResult("grep: invalid regular expression: " + matcher.error());
    auto start = ws_.Resolve(where);
    if (!start) return ErrorResult("grep: " + start.error().message());

    std::vector<std::string> hits;
    bool full = false;
    struct stat st {};
    // A NUL would cut the name short for the system: like a path that is
    // not there, it yields no hits.
    const bool nameable = !platform::path::HasNul(*start);
    if (nameable && ::lstat(start->c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (auto fd = ws_.Open(*start, O_RDONLY | O_NONBLOCK)) {
          FileSearcher(matcher, ctx)
              .File(
                  fd->get(), [&] { return ws_.Display(*start); }, kGrepMaxHits, hits);
          full = hits.size() >= static_cast<size_t>(kGrepMaxHits);
        }
      } else if (path::Base(*start) != ".git") {
        OrderedSearch search(ws_, matcher, ctx);
        Walk(*start, search);
        hits = search.Finish(&full);
      }
    }
    if (ctx.Done()) return ErrorResult("grep: " + ctx.Err()->message());
    if (hits.empty()) return Text(fmt::format("No matches for {}.", platform::Quote(pattern)));
    std::string text;
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(hits[i]);
    }
    Omitted omitted{std::string(full ? kOmittedUnknown : kOmittedNone), 0, "hits"};
    return TextWithNotice(text, omitted);
  }

 private:
  void Walk(const std::string& start, OrderedSearch& search) const {
    // Workers open files below the folder the walk found them in; each
    // folder's descriptor is shared by its files' jobs and closed with the
    // last of them.
    std::shared_ptr<platform::UniqueFd> dir;
    std::string dir_rel = "\x01";  // no folder yet
    (void)platform::walk::Walk(start, [&](const platform::walk::Entry& e) {
      if (e.type == platform::walk::Type::kDir) {
        return e.name == ".git" ? platform::walk::Action::kSkip : platform::walk::Action::kContinue;
      }
      std::string abs = start + "/" + std::string(e.rel);
      if (e.type == platform::walk::Type::kSymlink) {
        return search.Add({nullptr, {}, std::move(abs)}) ? platform::walk::Action::kContinue
                                                         : platform::walk::Action::kStop;
      }
      const std::string_view folder = e.rel.substr(0, e.rel.size() - e.name.size());
      if (!dir || folder != dir_rel) {
        dir = std::make_shared<platform::UniqueFd>(::fcntl(e.dir_fd, F_DUPFD_CLOEXEC, 0));
        dir_rel = folder;
      }
      // Without a descriptor to spare, the file is opened through the
      // workspace by its path, as a link's target is.
      OrderedSearch::Job job{*dir ? dir : nullptr, std::string(e.name), std::move(abs)};
      return search.Add(std::move(job)) ? platform::walk::Action::kContinue : platform::walk::Action::kStop;
    });
  }

  Workspace ws_;
};

}  // namespace

std::shared_ptr<Tool> NewGrepTool(Workspace ws) { return std::make_shared<GrepTool>(std::move(ws)); }

}  // namespace brevon::tools
