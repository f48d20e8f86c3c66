/*
 * Sends HTTP requests through libcurl and hands the reply back as a stream that the caller pulls.
 * Send checks the address, sets up one curl handle inside a multi handle of its own, and drives it
 * until the headers are in; Read then drives the same transfer whenever its buffer is empty. No
 * background thread does this work, so a transfer moves only while a caller is inside one of these
 * calls, and the curl callbacks run on that caller's thread. Other threads step in only through
 * cancellation or Interrupt, which wake a waiting poll. Fetch builds on both to collect a whole
 * reply or feed a callback.
 */
#include "platform/http/client.h"

#include "platform/http/relay.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace brevon::platform::http {

namespace {

void GlobalInit() {
  // Clients may be constructed on several threads at once; call_once makes the later ones wait
  // until curl is ready.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The result is a view into the argument and lives no longer than it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "Post", "Get": how the client names the method in its errors (kept as stored texts show it).
std::string MethodLabel(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    // toupper and tolower are undefined for negative values, which a plain char above 127 can be.
    const auto c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

constexpr long kBufferSize = 64 * 1024;
// Body bytes a transfer takes in ahead of its reader.
constexpr size_t kMaxPending = 4 * kBufferSize;

}  // namespace

// The state of one request. It lives on the heap behind a unique_ptr because curl keeps raw
// pointers to it (callback data, error buffer, request body); moving a ClientResponse moves only
// the owner and leaves those pointers good. Copying is ruled out for the same reason.
struct ClientResponse::Transfer {
  Context ctx = Context::Background();
  std::string label;                   // `Post "http://..."`, the prefix of every error
  std::string body;                    // the request body; curl reads it in place
  std::unique_ptr<SocketRelay> relay;  // set when a Dialer made the connection

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // curl does not copy this list, so it must outlive the easy handle and is freed after it.
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  Header headers;
  // Set at the blank line that ends a final reply's headers; what OnHeader receives after that is
  // ignored.
  bool headers_done = false;
  std::string pending;  // body bytes received and not yet read
  // Bytes before this offset have been handed out. Advancing it avoids shifting the buffer on
  // every partial read.
  size_t pending_off = 0;
  // Once this is set, result holds the outcome; before that, its CURLE_OK means nothing.
  bool done = false;
  bool paused = false;  // OnBody refused a chunk until the caller reads
  // Atomic because another thread sets it; the other fields are touched only by the thread that
  // drives the transfer.
  std::atomic<bool> interrupted{false};
  CURLcode result = CURLE_OK;

  // Last member: destroyed first, so no wake-up reaches a dead multi handle.
  Registration cancel_reg;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    // The order matters: first no cancellation can reach the multi handle any more, then the easy
    // handle leaves it, and only then are both freed. The relay is a member, so it goes after this
    // body, when curl has finished with its connection.
    cancel_reg.Reset();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
  }

  size_t Available() const { return pending.size() - pending_off; }

  Error Failure(const Error& cause) const { return Error(fmt::format("{}: {}", label, cause.message()), cause); }

  Error TransferError() const {
    // curl's buffer holds the more specific text but may be left empty; the general text for the
    // code then stands in.
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Error(fmt::format("{}: {}", label, reason));
  }

  // Drives the transfer until `ready()` holds or the transfer ends.
  template <class Pred>
  Status Pump(Pred ready) {
    std::vector<curl_waitfd> wait_fds;
    for (;;) {
      // Readiness is tested before cancellation, so what has already arrived is not lost to a late
      // cancel.
      if (ready() || done) return Ok();
      if (auto err = ctx.Err()) return Fail(Failure(*err));
      if (interrupted.load(std::memory_order_acquire)) return Fail(Failure(Error("read interrupted")));
      // The relay has no thread of its own here: it advances one step per round, and its
      // descriptors join the poll below so that they can end the wait too.
      if (relay) relay->Step();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Fail(Error(fmt::format("{}: {}", label, curl_multi_strerror(mc))));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          // The multi handle holds a single transfer, so a DONE message can only be about this
          // one.
          done = true;
          result = msg->data.result;
        }
      }
      // curl_multi_perform may just have delivered what was wanted; without this second test the
      // loop could sleep for up to a second with the data in hand.
      if (ready() || done) return Ok();
      if (auto err = ctx.Err()) return Fail(Failure(*err));
      if (interrupted.load(std::memory_order_acquire)) return Fail(Failure(Error("read interrupted")));
      wait_fds.clear();
      if (relay) relay->WaitFds(wait_fds);
      // A wake-up sent between the checks above and this call is not lost: curl remembers it and
      // the poll returns at once.
      mc = curl_multi_poll(multi, wait_fds.data(), static_cast<unsigned>(wait_fds.size()), 1000, nullptr);
      if (mc != CURLM_OK) return Fail(Error(fmt::format("{}: {}", label, curl_multi_strerror(mc))));
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // curl takes any return value other than this length as an error and aborts the transfer, so
    // lines that are skipped still report it.
    const size_t len = size * n;
    std::string_view line(data, len);
    if (t->headers_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) reply's headers are dropped.
      t->headers = Header();
      t->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" gives 4, 40,
        // 404. Anything that is not a digit ends the number.
        for (char c : rest.substr(0, 3)) {
          if (c < '0' || c > '9') break;
          code = code * 10 + (c - '0');
        }
        t->status = code;
      }
      return len;
    }
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      // The blank line after a 1xx reply does not end the headers, since the final reply is still
      // to come.
      if (t->status >= 200) t->headers_done = true;
      return len;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return len;
    t->headers.Add(TrimSpace(trimmed.substr(0, colon)), std::string(TrimSpace(trimmed.substr(colon + 1))));
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // Everything has been read, so the space is reused instead of growing behind a consumed
    // prefix.
    if (t->pending_off == t->pending.size()) {
      t->pending.clear();
      t->pending_off = 0;
    }
    // A peer that sends faster than the caller reads waits in its socket
    // (curl keeps this chunk), not in our memory.
    if (t->Available() >= kMaxPending) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The limit is tested before the append, so one chunk may pass it: with 262,143 bytes waiting,
    // a chunk of 1,000 is still taken and 263,143 are held.
    t->pending.append(data, len);
    return len;
  }

  // Lets a paused transfer deliver again once the caller has read.
  void Resume() {
    if (!paused) return;
    // Cleared before the call, because curl_easy_pause may run OnBody before it returns; a new
    // pause recorded there must not be overwritten.
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }
};

ClientResponse::ClientResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
// The destructor and the moves are defined here, where Transfer is complete, because unique_ptr
// needs the full type to delete it.
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return t_->status; }
const Header& ClientResponse::header() const { return t_->headers; }
// May be called from another thread while a Read waits. The flag stays set: bytes already buffered
// can still be read, but a Read that has to wait for more fails.
void ClientResponse::Interrupt() {
  t_->interrupted.store(true, std::memory_order_release);
  // Wakes a poll already waiting; a later one sees the flag first.
  if (t_->multi) curl_multi_wakeup(t_->multi);
}

// Answers from what is already known, without touching the network. It is false after a failed
// transfer, even once its last bytes are read.
bool ClientResponse::AtEnd() const { return t_->done && t_->result == CURLE_OK && t_->Available() == 0; }

// Appends up to max bytes to out and returns how many. 0 means the end of the body, or a max of 0.
Result<size_t> ClientResponse::Read(std::string& out, size_t max) {
  Transfer& t = *t_;
  if (max == 0) return 0;
  // A cancelled caller stops at once, even while the peer keeps sending;
  // dropping the response then closes the connection.
  if (auto err = t.ctx.Err()) return Fail(t.Failure(*err));
  if (t.Available() == 0) {
    t.Resume();
    auto st = t.Pump([&] { return t.Available() > 0; });
    if (!st) return Fail(st.error());
  }
  // Pump returned with nothing buffered, so the transfer is over. A failure is reported only now,
  // after the bytes that came before it were handed out.
  if (t.Available() == 0) {
    if (t.result != CURLE_OK) return Fail(t.TransferError());
    return 0;
  }
  const size_t n = std::min(max, t.Available());
  // When the whole buffer fits an empty out, the strings trade places and nothing is copied.
  // Otherwise, with 100,000 bytes waiting and a max of 65,536, that many are copied and the next
  // call returns the remaining 34,464.
  if (out.empty() && t.pending_off == 0 && n == t.pending.size()) {
    out.swap(t.pending);
    t.pending.clear();
  } else {
    out.append(t.pending, t.pending_off, n);
    t.pending_off += n;
  }
  return n;
}

Result<std::string> ClientResponse::ReadAll(size_t limit) {
  std::string out;
  // Stops at the limit or at the end of the body, and the result does not say which. An error on
  // the way discards what was collected.
  while (out.size() < limit) {
    auto n = Read(out, std::min<size_t>(limit - out.size(), kBufferSize));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  return out;
}

Client::Client() : Client(Options{}) {}
Client::Client(Options options) : options_(options) { GlobalInit(); }

Result<ClientResponse> Client::Send(const Context& ctx, const ClientRequest& req) const {
  auto t = std::make_unique<ClientResponse::Transfer>();
  t->ctx = ctx;
  t->label = fmt::format("{} \"{}\"", MethodLabel(req.method), req.url);
  t->body = req.body;

  // Parse the address ourselves: the scheme is checked before anything is
  // sent, and a dialer needs the host and port.
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  std::string scheme, host;
  long port = 0;
  if (uc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
    part = nullptr;
    // The flag fills in the scheme's own port when the address names none, for example 443 for
    // https, so a dialer gets a usable number.
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) port = std::atol(part);
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return Fail(Error(fmt::format("parse \"{}\": {}", req.url, curl_url_strerror(uc))));
  if (scheme != "http" && scheme != "https") {
    return Fail(Error(fmt::format("{}: unsupported protocol scheme \"{}\"", t->label, scheme)));
  }

  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return Fail(Error(fmt::format("{}: out of memory", t->label)));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not be sound in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect is returned to the caller as an ordinary reply with its 3xx status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientResponse::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientResponse::Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // CUSTOMREQUEST changes only the method's name; setting the post fields is what makes curl
    // send a body. POST, PUT and PATCH do so even when empty and thus announce a length of 0,
    // while a DELETE without a body sends none.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // curl keeps this pointer and does not copy, hence the body held in the Transfer. The size
      // is given separately, so the data may contain NUL bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
  }

  // curl would add Accept, a form Content-Type and Expect on its own; the
  // caller's headers are the whole list.
  for (const auto& [name, value] : req.header.Entries()) {
    // curl reads "Name:" as an order to drop the header; a semicolon is its way to send one with
    // an empty value. The loop below uses the dropping form on purpose.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!req.header.Has(name)) {
      t->header_list = curl_slist_append(t->header_list, (std::string(name) + ":").c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  // The request's own timeout wins over the client's, and if neither is positive there is none. It
  // covers the whole transfer, including the time a caller takes to read the body.
  auto timeout = req.timeout.count() > 0 ? req.timeout : options_.timeout;
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  if (!req.accept_encoding.empty()) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, req.accept_encoding.c_str());
  // A dialer has already chosen the connection, so proxy settings from the environment must not
  // send curl elsewhere. The star exempts every host.
  if (req.ignore_proxy_env || req.dialer) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (req.dialer) {
    std::string dial_host = host;
    // The address parser keeps the brackets of an IPv6 host; a dialer gets "::1" rather than
    // "[::1]".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') dial_host = host.substr(1, host.size() - 2);
    auto fd = req.dialer(ctx, dial_host, static_cast<int>(port));
    if (!fd) return Fail(t->Failure(fd.error()));
    if (*fd < 0) return Fail(Error(fmt::format("{}: dialer gave no socket", t->label)));
    t->relay = std::make_unique<SocketRelay>(*fd);
    auto st = t->relay->Listen();
    if (!st) return Fail(t->Failure(st.error()));
    // curl connects to the relay's local socket instead of the host, while the Host header and the
    // TLS name still come from the address.
    curl_easy_setopt(e, CURLOPT_ABSTRACT_UNIX_SOCKET, t->relay->abstract_name().c_str());
  }

  curl_multi_add_handle(t->multi, e);
  CURLM* multi = t->multi;
  // Captures only the multi handle, which lives until the destructor has dropped this
  // registration. A context cancelled before this point is caught by the first check in Pump.
  t->cancel_reg = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  ClientResponse::Transfer& tr = *t;
  auto st = tr.Pump([&] { return tr.headers_done; });
  if (!st) return Fail(st.error());
  // With the headers in, a failure that followed them belongs to the body
  // and surfaces from Read once the bytes before it are consumed.
  if (!tr.headers_done) {
    if (tr.result != CURLE_OK) return Fail(tr.TransferError());
    if (tr.status == 0) return Fail(Error(fmt::format("{}: malformed HTTP response", tr.label)));
  }
  return ClientResponse(std::move(t));
}

Result<Reply> Client::Fetch(const Context& ctx, const ClientRequest& req, const BodyFunc& on_body, size_t limit) const {
  auto resp = Send(ctx, req);
  if (!resp) return Fail(resp.error());
  Reply reply;
  reply.status = resp->status();
  reply.header = resp->header();
  if (on_body) {
    std::string chunk;
    for (;;) {
      // Read appends, so the last piece has to go first; an empty string also lets Read swap
      // instead of copy.
      chunk.clear();
      auto n = resp->Read(chunk, kBufferSize);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (!on_body(chunk)) {
        reply.truncated = !resp->AtEnd();
        break;
      }
    }
    return reply;
  }
  // One byte past the limit tells a body that ends exactly there from one
  // that goes on.
  const size_t want = limit == SIZE_MAX ? limit : limit + 1;
  // With a limit of 10, want is 11: a body of 10 bytes comes back whole, and one of 25 stops at 11
  // and is cut to 10 and marked truncated. SIZE_MAX is left as it is, because adding one would
  // wrap to 0.
  auto body = resp->ReadAll(want);
  if (!body) return Fail(body.error());
  if (body->size() > limit) {
    body->resize(limit);
    reply.truncated = true;
  }
  reply.body = std::move(*body);
  return reply;
}

// Applies the same parse and scheme test as Send without opening a connection, so an address can
// be refused early.
Status CheckURL(std::string_view url) {
  CURLU* u = curl_url();
  // curl needs a NUL-terminated string, which a view does not promise.
  const std::string text(url);
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  std::string scheme;
  if (uc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return Fail(Error(fmt::format("parse \"{}\": {}", text, curl_url_strerror(uc))));
  if (scheme != "http" && scheme != "https") {
    return Fail(Error(fmt::format("parse \"{}\": unsupported protocol scheme \"{}\"", text, scheme)));
  }
  return Ok();
}

// The views point to string literals and stay valid for the life of the program. A code not listed
// gives an empty text.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace brevon::platform::http
