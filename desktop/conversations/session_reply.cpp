#include "desktop/conversations/session_reply.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/pool.h"

namespace brevon::conversations {

namespace json = platform::json;

namespace {

// Messages encoded as one run: a few hundred kilobytes of a long
// conversation's reply, enough that handing runs over costs nothing beside
// encoding them.
constexpr size_t kRunMessages = 128;
// A reply shorter than this many runs is encoded on the calling thread:
// starting helpers would cost more than they save.
constexpr size_t kHelpedFromRuns = 8;
constexpr unsigned kMaxHelpers = 3;
// Bytes handed to the writer at a time.
constexpr size_t kSlice = 64u << 10;

unsigned HelpersFor(size_t runs) { return runs < kHelpedFromRuns ? 0 : platform::HelpersUpTo(kMaxHelpers); }

}  // namespace

size_t WriteSessionReply(platform::http::ResponseWriter& w, const std::vector<MessageView>& messages,
                         const json::Ordered& recoveries, const json::Ordered& unattached, int64_t damaged) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  size_t written = 0;
  bool gone = false;
  auto send = [&](std::string_view text) {
    for (size_t at = 0; at < text.size() && !gone; at += kSlice) {
      const std::string_view slice = text.substr(at, kSlice);
      written += slice.size();
      gone = !w.Write(slice);
    }
  };
  const size_t runs = (messages.size() + kRunMessages - 1) / kRunMessages;
  auto encode = [&](size_t run, std::string& out) {
    const size_t end = std::min(messages.size(), (run + 1) * kRunMessages);
    for (size_t i = run * kRunMessages; i < end; ++i) {
      if (i > 0) out.push_back(',');
      AppendJson(out, messages[i]);
    }
  };

  std::string out = "{\"messages\":[";
  const unsigned helpers = HelpersFor(runs);
  if (helpers == 0) {
    for (size_t run = 0; run < runs && !gone; ++run) {
      encode(run, out);
      if (out.size() < kSlice) continue;
      send(out);
      out.clear();
    }
  } else {
    send(out);
    out.clear();
    // Runs are encoded into a ring of slots, each written and emptied in
    // order; a run is taken only when its slot is free, which bounds what
    // waits to be written whatever the client's speed. Helpers on the
    // worker pool encode what can be taken and end when nothing can: they
    // never wait for the client, and the writing below starts new ones as
    // slots come free. What nobody has taken when its turn comes is encoded
    // here.
    const size_t window = 2 * static_cast<size_t>(helpers) + 2;
    std::vector<std::string> slots(window);
    std::vector<bool> ready(window, false);
    std::mutex mu;
    std::condition_variable ready_cv;
    size_t next = 0;  // the first run nobody has taken
    size_t sent = 0;  // runs written
    unsigned helping = 0;
    bool stop = false;
    auto claimable = [&] { return next < runs && next < sent + window; };
    auto help = [&] {
      std::unique_lock lock(mu);
      while (!stop && claimable()) {
        const size_t run = next++;
        lock.unlock();
        encode(run, slots[run % window]);
        lock.lock();
        ready[run % window] = true;
        ready_cv.notify_all();
      }
      --helping;
    };
    platform::TaskGroup group;
    // However this call ends, the helpers are told to stop before the
    // group waits for them.
    struct StopOnExit {
      std::mutex& mu;
      bool& stop;
      platform::TaskGroup& group;
      ~StopOnExit() {
        {
          std::scoped_lock lock(mu);
          stop = true;
        }
        (void)group.Wait(platform::Context::Background());
      }
    } stop_on_exit{mu, stop, group};
    // Starts helpers for what can be taken now, up to `helpers` at once.
    auto call_helpers = [&] {
      unsigned start = 0;
      {
        std::scoped_lock lock(mu);
        const size_t takeable = claimable() ? std::min(runs, sent + window) - next : 0;
        while (helping < helpers && helping < takeable) {
          ++helping;
          ++start;
        }
      }
      for (unsigned i = 0; i < start; ++i) group.Run(help);
    };
    call_helpers();
    for (size_t run = 0; run < runs && !gone; ++run) {
      const size_t slot = run % window;
      {
        std::unique_lock lock(mu);
        while (!ready[slot]) {
          if (!claimable()) {
            ready_cv.wait(lock);
            continue;
          }
          const size_t mine = next++;
          lock.unlock();
          encode(mine, slots[mine % window]);
          lock.lock();
          ready[mine % window] = true;
        }
      }
      send(slots[slot]);
      slots[slot].clear();
      {
        std::scoped_lock lock(mu);
        ready[slot] = false;
        ++sent;
      }
      call_helpers();
    }
  }
  if (gone) return written;

  out += "],\"recoveries\":";
  out += json::Encode(recoveries);
  out += ",\"unattachedReviews\":";
  out += json::Encode(unattached);
  if (damaged > 0) out += ",\"damaged\":" + std::to_string(damaged);
  out += "}\n";
  send(out);
  return written;
}

}  // namespace brevon::conversations
