/*
 * Turns each httplib request into a platform request, runs the handler on a worker thread and
 * passes what it writes back through a shared Exchange. The connection thread waits for the
 * header, then either collects the whole body of a handler that finished without flushing, or
 * gives httplib a provider that drains the chunk queue as it fills. Whichever path ends the
 * exchange joins the worker. The constructor returns only once the listener runs.
 */
#include "testkit/loopback_server.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace brevon::testkit {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// What one request's handler thread and the connection thread share.
struct Exchange {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  int status = 0;
  http::Header header;
  bool header_ready = false;
  // Stays true once set: it commits the reply to streaming, even if the handler is done by the
  // time Serve looks.
  bool flushed = false;
  bool done = false;
  bool client_gone = false;
  std::deque<std::string> chunks;
  platform::CancelFunc cancel;
  std::thread worker;  // joined by whoever finishes the exchange
};

class StreamWriter : public http::ResponseWriter {
 public:
  explicit StreamWriter(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  http::Header& header() override { return header_; }
  // The first call wins: after a handler's 201, the WriteHeader(200) inside Write and Flush does
  // nothing. The header is copied here, so later changes through header() do not reach the client.
  void WriteHeader(int status) override {
    std::scoped_lock lock(ex_->mu);
    if (ex_->header_ready) return;
    ex_->status = status;
    ex_->header = header_;
    ex_->header_ready = true;
    ex_->cv.notify_all();
  }
  bool Write(std::string_view data) override {
    // Must come before the lock below: WriteHeader locks the same mutex, which is not recursive.
    WriteHeader(200);
    std::scoped_lock lock(ex_->mu);
    if (ex_->client_gone) return false;
    if (!data.empty()) ex_->chunks.emplace_back(data);
    ex_->cv.notify_all();
    return true;
  }
  bool Flush() override {
    WriteHeader(200);
    std::scoped_lock lock(ex_->mu);
    ex_->flushed = true;
    ex_->cv.notify_all();
    return !ex_->client_gone;
  }
  bool CanFlush() const override { return true; }

 private:
  std::shared_ptr<Exchange> ex_;
  http::Header header_;
};

// Call without holding the mutex: the worker needs it to write and to set done, so the join would
// never return. A second call finds nothing to join.
void Finish(const std::shared_ptr<Exchange>& ex) {
  if (ex->worker.joinable()) ex->worker.join();
}

// httplib hands a form over parsed into its parts, never as the bytes that
// came: the parts are put back into one multipart body (in name order, with a
// boundary of our own) so handlers read a form as the window hands it over.
std::string FormBody(const httplib::Request& req, http::Header& header) {
  constexpr std::string_view kBoundary = "loopback-form-boundary-7d1f";
  std::string body;
  for (const auto& [name, part] : req.files) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  body += "--" + std::string(kBoundary) + "--\r\n";
  // The client's boundary and length belong to the bytes it sent, not to the body rebuilt here, so
  // both are replaced.
  header.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  header.Set("Content-Length", std::to_string(body.size()));
  return body;
}

}  // namespace

struct LoopbackServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread listener;
  http::Handler handler;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    auto ex = std::make_shared<Exchange>();
    http::Request r;
    r.method = req.method;
    std::string target = req.target.empty() ? req.path : req.target;
    // "/a?x=1" splits into "/a" and "x=1". Without a '?', q is npos, substr takes the whole target
    // and the query stays empty.
    size_t q = target.find('?');
    r.raw_path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.header.Add(k, v);
    r.host = req.get_header_value("Host");
    r.body = req.is_multipart_form_data() ? FormBody(req, r.header) : req.body;
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    r.ctx = ctx;
    ex->cancel = cancel;
    // The thread holds its own reference to the exchange, so the state outlives Serve when the
    // reply is streamed.
    ex->worker = std::thread([this, ex, r = std::move(r)]() mutable {
      StreamWriter w(ex);
      handler(w, r);
      // A handler that wrote nothing still has to release the wait for header_ready in Serve; it
      // gets an empty 200.
      w.WriteHeader(200);
      std::scoped_lock lock(ex->mu);
      ex->done = true;
      ex->cv.notify_all();
    });

    std::unique_lock lock(ex->mu);
    ex->cv.wait(lock, [&] { return ex->header_ready; });
    res.status = ex->status;
    std::string content_type = ex->header.Get("Content-Type");
    for (const auto& [k, v] : ex->header.Entries()) {
      // The content calls below set the type, and httplib works out the length or chunking itself.
      if (k == "Content-Length" || k == "Content-Type") continue;
      res.set_header(k, v);
    }
    // Wait briefly for the handler to finish: a reply without flushes goes
    // out whole with its length, as a plain server would send it.
    ex->cv.wait(lock, [&] { return ex->done || ex->flushed; });
    // A handler that flushed and has already finished goes on to the streaming path too; its
    // queued chunks are sent from there.
    if (ex->done && !ex->flushed) {
      std::string body;
      for (auto& c : ex->chunks) body += c;
      lock.unlock();
      Finish(ex);
      if (req.method == "HEAD") body.clear();
      res.set_content(body, content_type.empty() ? "text/plain" : content_type);
      if (content_type.empty()) res.headers.erase("Content-Type");
      return;
    }
    lock.unlock();
    res.set_chunked_content_provider(
        content_type.empty() ? "text/plain" : content_type,
        [ex](size_t, httplib::DataSink& sink) {
          std::unique_lock lk(ex->mu);
          while (ex->chunks.empty() && !ex->done) {
            // A client that leaves does not signal the condition variable, so the wait wakes every
            // 100 ms to look at the connection. A new chunk or the end of the handler wakes it
            // sooner.
            ex->cv.wait_for(lk, 100ms);
            if (!sink.is_writable()) {
              ex->client_gone = true;
              lk.unlock();
              // Cancelled after unlocking, so a handler woken by it can go straight into Write,
              // which now returns false.
              ex->cancel();
              return false;
            }
          }
          while (!ex->chunks.empty()) {
            std::string chunk = std::move(ex->chunks.front());
            ex->chunks.pop_front();
            // Sending may block on a slow client; without the lock the handler can go on queueing
            // meanwhile. The loop looks at the queue again once the lock is back.
            lk.unlock();
            if (!sink.write(chunk.data(), chunk.size())) {
              lk.lock();
              ex->client_gone = true;
              lk.unlock();
              ex->cancel();
              return false;
            }
            lk.lock();
          }
          // The queue is empty and the lock is held, so done means nothing is left to send.
          // Otherwise httplib calls the provider again for more.
          if (ex->done) {
            lk.unlock();
            sink.done();
          }
          return true;
        },
        [ex](bool success) {
          if (!success) {
            {
              std::scoped_lock lk(ex->mu);
              ex->client_gone = true;
            }
            // Cancel has to come before the join in Finish: a handler waiting on its context would
            // otherwise keep this thread waiting too.
            ex->cancel();
          }
          Finish(ex);
        });
  }
};

LoopbackServer::LoopbackServer(platform::http::Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  impl_->server.Get(".*", serve);
  impl_->server.Post(".*", serve);
  impl_->server.Put(".*", serve);
  impl_->server.Patch(".*", serve);
  impl_->server.Delete(".*", serve);
  impl_->server.Options(".*", serve);
  // Longer bodies are refused (413) before they are read, as the window does.
  impl_->server.set_payload_max_length(http::kMaxRequestBody + 1);
  // Binding happens before the listener starts, so the port is known here.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->listener = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(1ms);
}

LoopbackServer::~LoopbackServer() {
  // Stopping makes listen_after_bind return; joining first would wait forever.
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

int LoopbackServer::port() const { return impl_->port; }
std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace brevon::testkit
