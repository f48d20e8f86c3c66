#include "engine/webfetch/fetch.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/webfetch/errors.h"
#include "engine/webfetch/text.h"
#include "platform/http/client.h"
#include "platform/lock.h"
#include "platform/net/dial.h"
#include "platform/text/quote.h"
#include "platform/thread_annotations.h"

namespace brevon::webfetch {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::WrapErrorf;
using platform::url::URL;

namespace {

constexpr std::string_view kAccept = "text/html,text/plain,application/json,application/xml,text/*;q=0.9,*/*;q=0.1";
constexpr std::string_view kUserAgent = "brevon-ai-cli/1.0 (+local agent)";
constexpr int kMaxRequests = 5;

// Cancels a request that connected but got no response headers in time.
// The clock starts when the dialer hands over the socket, so slow connects
// (which have their own limit) do not eat into it. Arm is called at most
// once, on the thread that sends; Stop is called by that thread when the
// headers are in or the send failed, and joins the watcher.
class HeaderWatch {
 public:
  explicit HeaderWatch(platform::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~HeaderWatch() { Stop(); }

  void Arm(std::chrono::milliseconds limit) {
    auto deadline = platform::Clock::now() + limit;
    thread_ = std::jthread([this, deadline] {
      platform::UniqueLock lock(mu_);
      if (cv_.wait_until(lock, deadline, [this]() REQUIRES(mu_) { return stopped_; })) return;
      fired_ = true;
      lock.unlock();
      cancel_();
    });
  }

  void Stop() {
    {
      std::scoped_lock lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Only meaningful after Stop.
  bool Fired() const { return fired_; }

 private:
  platform::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool fired_ = false;  // written by the watcher under mu_, read after join
  std::jthread thread_;
};

Error TimedOut(const Error& err) { return WrapErrorf(ErrTimedOut(), "{}: {}", ErrTimedOut().message(), err.message()); }

// Maps a failure of the exchange to the fetch's error kinds. `label` is the
// `Get "<url>"` prefix the HTTP client put on its errors ("" once removed).
Error Classify(const Error& err, std::string_view label) {
  if (platform::Is(err, ErrBlockedAddress()) || platform::Is(err, ErrBlockedRedirect())) return err;
  if (platform::Is(err, platform::ErrDeadlineExceeded())) return TimedOut(err);
  std::string prefix = std::string(label) + ": ";
  if (!label.empty() && err.message().starts_with(prefix)) {
    if (platform::Is(err, platform::net::ErrTimeout())) return TimedOut(err);
    Error cause = err.cause() != nullptr ? *err.cause() : Error(err.message().substr(prefix.size()));
    return Classify(cause, "");
  }
  return Error("webfetch: " + err.message(), err);
}

// A refusal of the redirect policy, prefixed like the client's own errors
// but naming the redirect's raw target.
Error RefusedRedirect(std::string_view location, std::string_view reason) {
  Error kind = WrapErrorf(ErrBlockedRedirect(), "{}: {}", ErrBlockedRedirect().message(), reason);
  return Error(fmt::format("Get {}: {}", platform::Quote(location), kind.message()), kind);
}

// Connects to the first pinned address that answers, whatever host the
// exchange named.
Result<int> DialPinned(const Context& ctx, const std::vector<IP>& pinned, int port, const FetchOptions& options) {
  const Error& blocked = ErrBlockedAddress();
  if (port <= 0 || port > 65535) return Fail(WrapErrorf(blocked, "{}: port {}", blocked.message(), port));
  std::optional<Error> last;
  for (const IP& ip : pinned) {
    auto fd = options.connector(ctx, ip, static_cast<uint16_t>(port), options.limits.connect);
    if (fd) return fd;
    // A cancelled or expired fetch is not an unreachable address.
    if (auto err = ctx.Err()) return Fail(*err);
    last = fd.error();
  }
  return Fail(WrapErrorf(blocked, "{}: no pinned address answered: {}", blocked.message(),
                         last ? last->message() : "no address"));
}

bool IsQuerySafe(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return false;
    default: return true;
  }
}

// The URL to put on the wire: no user information, no fragment, and a query
// whose stray bytes (spaces, quotes, non-ASCII) are percent-encoded as a
// browser would, since the wire format cannot carry them raw.
std::string RequestTarget(const URL& u) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = u.RequestURI();
  std::string out = u.scheme + "://" + u.host;
  out.reserve(out.size() + uri.size());
  size_t query = uri.find('?');
  for (size_t i = 0; i < uri.size(); ++i) {
    auto c = static_cast<unsigned char>(uri[i]);
    if (query != std::string::npos && i > query && !IsQuerySafe(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Connector DirectConnector() {
  return [](const Context& ctx, const IP& ip, uint16_t port, std::chrono::milliseconds limit) {
    return platform::net::DialTCP(ctx, ip, port, limit);
  };
}

std::string OriginOf(const URL& u) { return u.scheme + "://" + u.host; }

std::string Page::Text() const { return content_kind == "html" ? Collapse(StripMarkup(body)) : Collapse(body); }

std::string Page::Title() const { return ExtractTag(body, "title"); }

Result<Page> Fetch(const Context& ctx, std::string_view text, const FetchOptions& options) {
  auto parsed = ParseURL(text);
  if (!parsed) return Fail(parsed.error());
  auto pinned = Resolve(ctx, parsed->Hostname(), options.resolver);
  if (!pinned) return Fail(pinned.error());

  auto [exchange_ctx, cancel_exchange] = platform::WithTimeout(ctx, options.limits.exchange);
  struct CancelOnReturn {
    platform::CancelFunc& f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel_exchange};

  const std::string origin = OriginOf(*parsed);
  const platform::http::Client client;
  URL current = *parsed;
  for (int requests = 0;;) {
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = RequestTarget(current);
    req.header.Set("Accept", std::string(kAccept));
    req.header.Set("User-Agent", std::string(kUserAgent));
    req.ignore_proxy_env = true;
    const std::string label = fmt::format("Get \"{}\"", req.url);

    auto [hop_ctx, cancel_hop] = platform::WithCancel(exchange_ctx);
    HeaderWatch watch(cancel_hop);
    auto header_limit = options.limits.headers;
    if (current.scheme == "https") header_limit += options.limits.handshake;
    req.dialer = [&](const Context& c, const std::string&, int port) -> Result<int> {
      auto fd = DialPinned(c, *pinned, port, options);
      if (fd) watch.Arm(header_limit);
      return fd;
    };

    auto resp = client.Send(hop_ctx, req);
    watch.Stop();
    ++requests;
    if (!resp) {
      if (watch.Fired()) {
        return Fail(Classify(Error(label + ": timeout awaiting response headers", platform::net::ErrTimeout()), label));
      }
      return Fail(Classify(resp.error(), label));
    }

    const int status = resp->status();
    if (std::string location = resp->header().Get("Location"); IsRedirect(status) && !location.empty()) {
      auto next = current.Parse(location);
      if (!next) {
        return Fail(Classify(Error(fmt::format("{}: failed to parse Location header {}: {}", label,
                                               platform::Quote(location), next.error().message())),
                             label));
      }
      if (requests >= kMaxRequests) return Fail(RefusedRedirect(location, "too many redirects"));
      if (std::string to = OriginOf(*next); to != origin) {
        return Fail(RefusedRedirect(location, fmt::format("the page redirected to another origin ({})", to)));
      }
      current = std::move(*next);
      continue;
    }

    auto kind = KindOf(resp->header().Get("Content-Type"));
    if (!kind) return Fail(kind.error());
    std::string body;
    while (body.size() <= kMaxBody) {
      auto n = resp->Read(body, kMaxBody + 1 - body.size());
      if (!n) return Fail(Classify(n.error(), label));
      if (*n == 0) break;
    }
    Page page;
    page.url = current.String();
    page.status = status;
    page.content_kind = std::move(*kind);
    page.truncated = body.size() > kMaxBody;
    if (page.truncated) body.resize(kMaxBody);
    page.body = std::move(body);
    return page;
  }
}

}  // namespace brevon::webfetch
