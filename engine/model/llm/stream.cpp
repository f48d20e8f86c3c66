#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/model/llm/answer.h"
#include "engine/model/llm/delta_frame.h"
#include "engine/model/llm/http_provider.h"
#include "engine/model/llm/json_read.h"
#include "engine/model/llm/line_splitter.h"
#include "platform/lock.h"
#include "platform/pool.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"
#include "platform/thread_annotations.h"

namespace brevon::llm {

namespace {

using platform::Error;
using platform::Fail;
using platform::json::Value;

// What the stream hands on between two looks at its cancellation.
constexpr size_t kSlice = 64 * 1024;
// The client holds a few hundred KiB at most ahead of its reader: all of it
// is taken at once.
constexpr size_t kTakeAll = std::numeric_limits<size_t>::max();
constexpr size_t kMaxLine = 4 * 1024 * 1024;
// The CPUs from which the body is read ahead on a thread of its own.
constexpr unsigned kReadAheadFromCpus = 3;

Error ConflictingData() { return MakeError(ServiceErrorFor("invalid_response")); }

bool IsSpaceASCII(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// TrimSpace for the lines of a stream, twice on each: ASCII space, the only
// kind gateways send, is taken off here without a call, and the general
// trim runs only when an end is not ASCII.
inline std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceASCII(s.back())) s.remove_suffix(1);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return platform::utf8::TrimSpace(s);
}

struct AccumulatingCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Everything one stream keeps while it is read.
class StreamState {
 public:
  explicit StreamState(const DeltaFunc& on_delta) : on_delta_(on_delta) {}

  // Handles one line; false with `failure` set ends the reading at once, and
  // `done` is set by "[DONE]".
  bool Line(std::string_view raw, std::optional<Error>& failure, bool& done) {
    if (raw.empty()) return true;  // the blank line after every frame
    std::string_view line = Trimmed(raw);
    if (line.starts_with("event:")) {
      event_ = std::string(platform::utf8::TrimSpace(line.substr(6)));
      return true;
    }
    // Blank lines do not clear the event name.
    if (!line.starts_with("data:")) return true;
    std::string_view payload = Trimmed(line.substr(5));
    if (payload == "[DONE]") {
      done = true;
      return true;
    }
    const bool error_event = std::string_view(event_) == "error";
    event_.clear();  // it names the first data line after it only
    if (!error_event) {
      // Nearly every frame is a plain increment: read it without a document.
      if (quick_.Read(payload)) return Applied(quick_.frame(), failure);
    }
    auto doc = platform::json::Parse(payload);
    if (doc) {
      std::optional<ServiceError> se;
      if (error_event) {
        if (!doc->is_null()) se = EventErrorOf(Value{{"error", *doc}});
      } else {
        se = EventErrorOf(*doc);
      }
      if (se) {
        failure = MakeError(*se);
        return false;
      }
    }
    if (!doc) return true;  // not JSON: skipped, not usable

    if (IsWholeAnswer(*doc)) {
      if (whole_ || saw_increment_) {
        failure = ConflictingData();
        return false;
      }
      auto r = detail::ConsumeBufferedResponse(payload);
      if (!r) {
        failure = r.error();
        return false;
      }
      whole_ = std::move(*r);
      if (on_delta_) {
        for (const conversation::Block& b : whole_->Message.Content) {
          if (b.Type == "text" && !b.Text.empty()) on_delta_(Delta{b.Text, ""});
        }
      }
      usable_ = true;
      return true;
    }

    detail::ChatIn frame;
    if (!detail::DecodeChat(*doc, frame)) return true;  // undecodable frames are skipped
    return Applied(frame, failure);
  }

  bool Applied(detail::ChatIn& frame, std::optional<Error>& failure) {
    if (Apply(frame)) return true;
    failure = detail::AnswerTooLarge("llm: reading the stream");
    return false;
  }

  // Takes in the increments of one decoded frame; false once the answer has
  // outgrown its bound.
  bool Apply(detail::ChatIn& frame) {
    for (detail::ChoiceIn& c : frame.choices) {
      const std::string& reasoning = c.delta_reasoning.empty() ? c.delta_reasoning_content : c.delta_reasoning;
      if (!Count(reasoning.size())) return false;
      if (!reasoning.empty()) HandOn(delta_.Reasoning, reasoning);
      if (!c.delta_content.empty()) {
        if (!Count(c.delta_content.size())) return false;
        saw_increment_ = true;
        Grow(text_, c.delta_content);
        HandOn(delta_.Text, c.delta_content);
      }
      for (detail::ToolCallIn& f : c.delta_tool_calls) {
        if (!Count(f.arguments.size())) return false;
        saw_increment_ = true;
        auto [it, inserted] = calls_.try_emplace(f.index);
        if (inserted) order_.push_back(f.index);
        if (!f.id.empty()) it->second.id = std::move(f.id);
        if (!f.name.empty()) it->second.name = std::move(f.name);
        Grow(it->second.arguments, f.arguments);
      }
      if (!c.finish_reason.empty()) finish_reason_ = c.finish_reason;
    }
    if (frame.usage != nullptr) {
      usage_ = *frame.usage;
      has_usage_ = true;
    }
    usable_ = true;
    return true;
  }

  // Gives `piece` to on_delta_ as the increment's text or reasoning, the
  // other one empty.
  void HandOn(std::string& slot, const std::string& piece) {
    if (!on_delta_) return;
    slot.assign(piece);
    on_delta_(delta_);
    slot.clear();
  }

  platform::Result<Response> Finish() {
    if (!usable_) return Fail(Error("llm: the stream contained no usable frames"));
    if (whole_) {
      if (saw_increment_) return Fail(ConflictingData());
      Response r = std::move(*whole_);
      if (has_usage_) r.Usage = ParseUsage(&usage_);
      return r;
    }
    Response r;
    r.Message.Role = "assistant";
    if (!text_.empty()) r.Message.Content.push_back(conversation::Text(std::move(text_)));
    for (int64_t index : order_) {
      AccumulatingCall& call = calls_[index];
      if (call.name.empty()) continue;
      auto block = detail::CallBlock(std::move(call.id), std::move(call.name), call.arguments);
      if (!block) return Fail(block.error());
      r.Message.Content.push_back(std::move(*block));
    }
    if (r.Message.Content.empty()) {
      return Fail(Error(fmt::format("llm: the stream contained neither text nor a tool call (finish_reason={})",
                                    platform::Quote(finish_reason_))));
    }
    r.Usage = ParseUsage(has_usage_ ? &usage_ : nullptr);
    return r;
  }

 private:
  bool Count(size_t n) {
    answer_bytes_ += n;
    return answer_bytes_ <= kMaxAnswerBytes;
  }

  // Appends with room growing by doubling, but never past the bound, so an
  // answer near it does not hold twice its size.
  static void Grow(std::string& s, std::string_view more) {
    const size_t need = s.size() + more.size();
    if (need > s.capacity()) s.reserve(std::min(std::max(need, 2 * s.capacity()), std::max(need, kMaxAnswerBytes)));
    s.append(more);
  }

  // A frame whose first choice carries a whole "message" (present, not null).
  static bool IsWholeAnswer(const Value& doc) {
    if (!doc.is_object()) return false;
    const Value* choices = platform::json::Find(doc, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return false;
    const Value& first = (*choices)[0];
    if (!first.is_object()) return false;
    const Value* message = platform::json::Find(first, "message");
    return message != nullptr && !message->is_null();
  }

  const DeltaFunc& on_delta_;
  // Kept from frame to frame so that their buffers are reused: the frame
  // read without a document, and the increment handed to on_delta_ (empty
  // between calls).
  detail::DeltaFrameReader quick_;
  Delta delta_;
  std::string event_;
  std::string text_;
  std::map<int64_t, AccumulatingCall> calls_;
  std::vector<int64_t> order_;  // indexes in the order first seen
  std::string finish_reason_;
  Value usage_;
  bool has_usage_ = false;
  std::optional<Response> whole_;
  bool saw_increment_ = false;  // content or tool-call fragments
  size_t answer_bytes_ = 0;     // text, reasoning and arguments so far
  bool usable_ = false;
};

// Reads a reply's body on a thread of its own, a few buffers ahead of the
// thread that decodes it, so that taking bytes off the socket and decoding
// frames overlap. The buffers go back and forth rather than being made anew.
// The reading thread is joined on every way out: by Stop, or when the reader
// is destroyed (then a read still waiting for the peer is interrupted).
class StreamReader {
 public:
  explicit StreamReader(platform::http::ClientResponse& resp) : resp_(resp), thread_([this] { Run(); }) {}
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() { Stop(); }

  // Replaces `piece` with the next buffer read, waiting for it; an empty
  // one at the end of the body. Fails as the client's read failed.
  platform::Status Next(std::string& piece) {
    platform::UniqueLock lock(mu_);
    if (piece.capacity() > 0) {
      piece.clear();
      spare_.push_back(std::move(piece));
      piece.clear();
    }
    ready_cv_.wait(lock, [&]() REQUIRES(mu_) { return !full_.empty() || ended_; });
    if (full_.empty()) {
      if (failure_) return Fail(*failure_);
      return platform::Ok();
    }
    piece = std::move(full_.front());
    full_.pop_front();
    room_cv_.notify_one();
    return platform::Ok();
  }

  // Ends the reading thread and waits for it; the response is the
  // caller's alone afterwards. Buffers not yet handed on are dropped.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    room_cv_.notify_one();
    resp_.Interrupt();
    thread_.join();
  }

 private:
  // Buffers read ahead of the decoder: with the client's own a little over a
  // megabyte at most.
  static constexpr size_t kDepth = 4;

  void Run() {
    for (;;) {
      std::string buf;
      {
        platform::UniqueLock lock(mu_);
        room_cv_.wait(lock, [&]() REQUIRES(mu_) { return stop_ || full_.size() < kDepth; });
        if (stop_) return;
        if (!spare_.empty()) {
          buf = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      auto n = resp_.Read(buf, kTakeAll);
      std::scoped_lock lock(mu_);
      if (!n || *n == 0) {
        if (!n) failure_ = n.error();
        ended_ = true;
        ready_cv_.notify_one();
        return;
      }
      full_.push_back(std::move(buf));
      ready_cv_.notify_one();
    }
  }

  platform::http::ClientResponse& resp_;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::condition_variable room_cv_;
  std::deque<std::string> full_ GUARDED_BY(mu_);
  std::vector<std::string> spare_ GUARDED_BY(mu_);
  std::optional<Error> failure_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  // Last: started once everything above exists.
  std::thread thread_;
};

}  // namespace

namespace detail {

platform::Result<Response> ConsumeStream(const platform::Context& ctx, platform::http::ClientResponse& resp,
                                         const DeltaFunc& on_delta) {
  // The client's buffers are taken over whole and handed on in slices.
  // Between slices a cancelled stream drops the rest, and a read of its own
  // gives the client's error: no more than one slice's frames follow a
  // cancellation.
  //
  // Reading ahead on a thread of its own pays only where that thread gets a
  // CPU of its own: with fewer than three (one for each of the two threads
  // and one for everything else the program and the system do), handing
  // buffers between threads that take turns on the same CPU costs more than
  // it overlaps, and the stream is read where it is decoded.
  std::optional<StreamReader> reader;
  if (platform::UsableCpus() >= kReadAheadFromCpus) reader.emplace(resp);
  std::string held;
  size_t taken = 0;
  return ConsumeEvents(
      [&]() -> platform::Result<std::string_view> {
        if (ctx.Done()) {
          if (reader) reader->Stop();
          held.clear();
          taken = 0;
          auto n = resp.Read(held, kTakeAll);
          if (!n) return Fail(n.error());
        } else if (taken == held.size()) {
          taken = 0;
          if (reader) {
            auto more = reader->Next(held);
            if (!more) return Fail(more.error());
          } else {
            held.clear();
            auto n = resp.Read(held, kTakeAll);
            if (!n) return Fail(n.error());
          }
        }
        const std::string_view slice = std::string_view(held).substr(taken, kSlice);
        taken += slice.size();
        return slice;
      },
      on_delta);
}

platform::Result<Response> ConsumeEvents(const PieceReader& next, const DeltaFunc& on_delta) {
  StreamState state(on_delta);
  LineSplitter lines(kMaxLine);
  bool done = false;
  std::optional<Error> failure;
  const auto on_line = [&](std::string_view line) { return state.Line(line, failure, done) && !done; };
  auto read_failed = [](const Error& e) { return platform::Wrap("llm: reading the stream", e); };
  for (;;) {
    auto piece = next();
    if (!piece) return Fail(read_failed(piece.error()));
    if (piece->empty()) {
      if (!lines.Finish(on_line) && failure) return Fail(*failure);
      break;
    }
    const auto outcome = lines.Feed(*piece, on_line);
    if (outcome == LineSplitter::Outcome::kTooLong) {
      return Fail(read_failed(Error("bufio.Scanner: token too long")));
    }
    if (outcome == LineSplitter::Outcome::kStopped) {
      if (failure) return Fail(*failure);
      break;  // [DONE]
    }
  }
  return state.Finish();
}

}  // namespace detail

platform::Result<Response> HTTPProvider::Stream(const platform::Context& ctx, const wire::Request& req,
                                                const DeltaFunc& on_delta) {
  auto resp = SendChat(ctx, req, true);
  if (!resp) return Fail(resp.error());
  const std::string content_type = platform::utf8::ToLowerASCII(resp->header().Get("Content-Type"));
  if (content_type.find("text/event-stream") == std::string::npos) {
    auto body = detail::ReadAnswerBody(*resp);
    if (!body) return Fail(body.error());
    auto r = detail::ConsumeBufferedResponse(*body);
    if (!r) return Fail(r.error());
    if (on_delta) {
      for (const conversation::Block& b : r->Message.Content) {
        if (b.Type == "text" && !b.Text.empty()) on_delta(Delta{b.Text, ""});
      }
    }
    return r;
  }
  return detail::ConsumeStream(ctx, *resp, on_delta);
}

}  // namespace brevon::llm
