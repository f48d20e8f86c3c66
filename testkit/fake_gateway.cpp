#include "testkit/fake_gateway.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "testkit/httplib_server.h"
#include "testkit/reply_writer.h"

namespace brevon::testkit {

namespace {

using Ordered = nlohmann::ordered_json;

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

Ordered DeltaFrame(Ordered delta) {
  Ordered choice;
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  Ordered frame;
  frame["choices"] = Ordered::array({std::move(choice)});
  return frame;
}

// The text of a chat message's content: a string, or the "text" of its
// parts joined.
std::string ContentText(const Ordered& message) {
  auto it = message.find("content");
  if (it == message.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  std::string out;
  if (it->is_array()) {
    for (const auto& part : *it) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
    }
  }
  return out;
}

// What a lane looks at in one chat request.
struct LaneView {
  std::vector<std::string> tools;
  std::string system;
  std::string first_user;
  int assistants = 0;
};

LaneView ViewOf(const Ordered& body) {
  LaneView v;
  if (!body.is_object()) return v;
  if (auto t = body.find("tools"); t != body.end() && t->is_array()) {
    for (const auto& tool : *t) {
      if (tool.is_object() && tool.contains("function") && tool["function"].is_object()) {
        const auto& fn = tool["function"];
        if (fn.contains("name") && fn["name"].is_string()) v.tools.push_back(fn["name"].get<std::string>());
      }
    }
  }
  bool seen_user = false;
  if (auto m = body.find("messages"); m != body.end() && m->is_array()) {
    for (const auto& msg : *m) {
      if (!msg.is_object()) continue;
      const std::string role = msg.value("role", "");
      if (role == "system") v.system += ContentText(msg);
      if (role == "user" && !seen_user) {
        v.first_user = ContentText(msg);
        seen_user = true;
      }
      if (role == "assistant") ++v.assistants;
    }
  }
  return v;
}

bool Takes(const Lane& lane, const LaneView& v) {
  if (!lane.offers_tool.empty() && std::ranges::find(v.tools, lane.offers_tool) == v.tools.end()) return false;
  if (!lane.first_user.empty() && v.first_user.find(lane.first_user) == std::string::npos) return false;
  if (!lane.system_marker.empty() && v.system.find(lane.system_marker) == std::string::npos) return false;
  return true;
}

}  // namespace

// --- EventStream -----------------------------------------------------------

EventStream& EventStream::Frame(const Ordered& frame) { return Data(platform::json::Encode(frame)); }

EventStream& EventStream::Text(std::string_view text) {
  Ordered delta;
  delta["content"] = std::string(text);
  return Frame(DeltaFrame(std::move(delta)));
}

EventStream& EventStream::Reasoning(std::string_view text, bool as_reasoning_content) {
  Ordered delta;
  delta[as_reasoning_content ? "reasoning_content" : "reasoning"] = std::string(text);
  return Frame(DeltaFrame(std::move(delta)));
}

EventStream& EventStream::ToolCallFragment(int index, std::string_view id, std::string_view name,
                                           std::string_view arguments) {
  Ordered call;
  call["index"] = index;
  if (!id.empty()) {
    call["id"] = std::string(id);
    call["type"] = "function";
  }
  Ordered fn = Ordered::object();
  if (!name.empty()) fn["name"] = std::string(name);
  if (!arguments.empty()) fn["arguments"] = std::string(arguments);
  call["function"] = std::move(fn);
  Ordered delta;
  delta["tool_calls"] = Ordered::array({std::move(call)});
  return Frame(DeltaFrame(std::move(delta)));
}

EventStream& EventStream::ToolCall(int index, std::string_view id, std::string_view name, std::string_view arguments,
                                   int parts) {
  parts = std::max(parts, 1);
  const size_t step = (arguments.size() + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
  for (int i = 0; i < parts; ++i) {
    const size_t from = std::min(arguments.size(), static_cast<size_t>(i) * step);
    std::string_view piece = arguments.substr(from, step);
    ToolCallFragment(index, i == 0 ? id : "", i == 0 ? name : "", piece);
  }
  return *this;
}

EventStream& EventStream::Finish(std::string_view reason) {
  Ordered choice;
  choice["index"] = 0;
  choice["delta"] = Ordered::object();
  choice["finish_reason"] = std::string(reason);
  Ordered frame;
  frame["choices"] = Ordered::array({std::move(choice)});
  return Frame(frame);
}

EventStream& EventStream::Usage(const nlohmann::json& usage) {
  Ordered frame;
  frame["choices"] = Ordered::array();
  frame["usage"] = Ordered::parse(usage.dump());
  return Frame(frame);
}

EventStream& EventStream::Data(std::string_view payload) { return Raw(fmt::format("data: {}\n\n", payload)); }
EventStream& EventStream::Event(std::string_view name) { return Raw(fmt::format("event: {}\n", name)); }
EventStream& EventStream::Done() { return Data("[DONE]"); }

EventStream& EventStream::Raw(std::string_view bytes) {
  chunks_.push_back(Chunk{Chunk::Kind::kWrite, std::string(bytes), {}});
  return *this;
}

EventStream& EventStream::Repeat(std::string_view bytes, size_t times) {
  chunks_.push_back(Chunk{Chunk::Kind::kWrite, std::string(bytes), {}, times});
  return *this;
}

EventStream& EventStream::Stall(std::chrono::milliseconds d) {
  chunks_.push_back(Chunk{Chunk::Kind::kStall, {}, d});
  return *this;
}

EventStream& EventStream::Drop() {
  chunks_.push_back(Chunk{Chunk::Kind::kDrop, {}, {}});
  return *this;
}

// --- Reply -----------------------------------------------------------------

Reply Reply::Json(const nlohmann::json& body, int status) {
  Reply r;
  r.status = status;
  r.body = platform::json::Encode(body);
  return r;
}

Reply Reply::Text(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Reply Reply::Stream(const EventStream& events) {
  Reply r;
  r.content_type = "text/event-stream";
  r.chunks = events.chunks();
  return r;
}

Reply Reply::Completion(std::string_view text, std::vector<ToolCallSpec> calls, const nlohmann::json& usage,
                        std::string_view finish_reason) {
  Ordered message;
  message["role"] = "assistant";
  message["content"] = text.empty() ? Ordered(nullptr) : Ordered(std::string(text));
  if (!calls.empty()) {
    Ordered list = Ordered::array();
    for (auto& c : calls) {
      Ordered fn;
      fn["name"] = c.name;
      fn["arguments"] = c.arguments;
      Ordered call;
      call["id"] = c.id;
      call["type"] = "function";
      call["function"] = std::move(fn);
      list.push_back(std::move(call));
    }
    message["tool_calls"] = std::move(list);
  }
  Ordered choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = std::string(finish_reason);
  Ordered body;
  body["id"] = "chatcmpl-fake";
  body["object"] = "chat.completion";
  body["choices"] = Ordered::array({std::move(choice)});
  if (!usage.is_null()) body["usage"] = Ordered::parse(usage.dump());
  Reply r;
  r.body = platform::json::Encode(body);
  return r;
}

// --- RecordedRequest -------------------------------------------------------

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

nlohmann::ordered_json RecordedRequest::Json() const { return Ordered::parse(body, nullptr, false); }

// --- FakeGateway -----------------------------------------------------------

struct FakeGateway::Impl {
  HttplibServer server;
  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable recorded;
  std::map<std::string, std::deque<Reply>, std::less<>> queues;
  // Shared with the replies being sent: a large fallback (a 10 MB stream)
  // is not copied for every request that takes it.
  std::map<std::string, std::shared_ptr<const Reply>, std::less<>> fallbacks;
  std::vector<RecordedRequest> requests;
  std::vector<Lane> lanes;
  size_t closed_streams = 0;

  // The reply of the first lane that takes the request, noting lane and
  // step in `rec`; null when no lane takes it. Called with `mu` held.
  std::shared_ptr<const Reply> LaneReply(RecordedRequest& rec) const {
    if (lanes.empty() || !std::string_view(rec.path).ends_with("/chat/completions")) return nullptr;
    const LaneView view = ViewOf(rec.Json());
    for (const Lane& lane : lanes) {
      if (!Takes(lane, view)) continue;
      rec.lane = lane.name;
      rec.step = view.assistants;
      if (static_cast<size_t>(view.assistants) < lane.steps.size()) {
        return std::make_shared<const Reply>(lane.steps[static_cast<size_t>(view.assistants)]);
      }
      return std::make_shared<const Reply>(Reply::Text(
          500, "text/plain", fmt::format("fake gateway: lane {} has no step {}", lane.name, view.assistants)));
    }
    return nullptr;
  }

  // The longest endpoint that `path` ends with, among those known.
  std::string EndpointFor(std::string_view path) const {
    std::string best;
    auto consider = [&](const std::string& ep) {
      if (path.ends_with(ep) && ep.size() > best.size()) best = ep;
    };
    for (const auto& [ep, q] : queues) consider(ep);
    for (const auto& [ep, r] : fallbacks) consider(ep);
    return best;
  }

  std::shared_ptr<const Reply> Take(std::string_view path) {
    std::scoped_lock lock(mu);
    std::string ep = EndpointFor(path);
    if (!ep.empty()) {
      if (auto it = queues.find(ep); it != queues.end() && !it->second.empty()) {
        auto r = std::make_shared<const Reply>(std::move(it->second.front()));
        it->second.pop_front();
        return r;
      }
      if (auto it = fallbacks.find(ep); it != fallbacks.end()) return it->second;
    }
    return std::make_shared<const Reply>(
        Reply::Text(500, "text/plain", fmt::format("fake gateway: nothing scripted for {}", path)));
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = Record(req);
    std::shared_ptr<const Reply> reply;
    {
      std::scoped_lock lock(mu);
      reply = LaneReply(rec);
      requests.push_back(rec);
    }
    recorded.notify_all();
    if (!reply) reply = Take(req.path);
    ServeReply(server, std::move(reply), res, [this] {
      {
        std::scoped_lock lock(mu);
        ++closed_streams;
      }
      recorded.notify_all();
    });
  }
};

RecordedRequest Record(const httplib::Request& req) {
  RecordedRequest rec;
  rec.received = platform::Clock::now();
  rec.method = req.method;
  rec.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these for its own bookkeeping; they never came over the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;
  return rec;
}

void ServeReply(HttplibServer& server, Reply reply, httplib::Response& res, std::function<void()> on_closed) {
  ServeReply(server, std::make_shared<const Reply>(std::move(reply)), res, std::move(on_closed));
}

void ServeReply(HttplibServer& server, std::shared_ptr<const Reply> reply, httplib::Response& res,
                std::function<void()> on_closed) {
  if (reply->delay.count() > 0) server.Sleep(reply->delay);
  res.status = reply->status;
  for (const auto& [k, v] : reply->headers) res.set_header(k, v);
  if (reply->chunks.empty()) {
    res.set_content(reply->body, reply->content_type);
    return;
  }
  HttplibServer* srv = &server;
  res.set_chunked_content_provider(reply->content_type, [reply, srv, on_closed](size_t, httplib::DataSink& sink) {
    for (const Chunk& c : reply->chunks) {
      switch (c.kind) {
        case Chunk::Kind::kWrite:
          for (size_t i = 0; i < c.times; ++i) {
            if (!sink.write(c.bytes.data(), c.bytes.size())) {
              if (on_closed) on_closed();
              return false;
            }
          }
          break;
        case Chunk::Kind::kStall:
          if (!srv->Sleep(c.stall)) return false;
          break;
        case Chunk::Kind::kDrop: return false;  // httplib closes the connection mid-body
      }
    }
    sink.done();
    return true;
  });
}

FakeGateway::FakeGateway() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  impl_->server.HandleAll(handler);
  impl_->server.Start();
}

FakeGateway::~FakeGateway() { impl_->server.Stop(); }

std::string FakeGateway::base_url() const { return impl_->server.base_url(); }
int FakeGateway::port() const { return impl_->server.port(); }

void FakeGateway::Push(std::string endpoint, Reply reply) {
  std::scoped_lock lock(impl_->mu);
  impl_->queues[std::move(endpoint)].push_back(std::move(reply));
}

void FakeGateway::SetFallback(std::string endpoint, Reply reply) {
  std::scoped_lock lock(impl_->mu);
  impl_->fallbacks[std::move(endpoint)] = std::make_shared<const Reply>(std::move(reply));
}

void FakeGateway::ClearFallback(std::string_view endpoint) {
  std::scoped_lock lock(impl_->mu);
  if (auto it = impl_->fallbacks.find(endpoint); it != impl_->fallbacks.end()) impl_->fallbacks.erase(it);
}

void FakeGateway::SetModels(const nlohmann::json& cards) {
  SetFallback("/models", Reply::Json(nlohmann::json{{"data", cards}}));
}

void FakeGateway::AddLane(Lane lane) {
  std::scoped_lock lock(impl_->mu);
  impl_->lanes.push_back(std::move(lane));
}

std::vector<RecordedRequest> FakeGateway::LaneRequests(std::string_view lane) const {
  std::scoped_lock lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.lane == lane) out.push_back(r);
  }
  return out;
}

size_t FakeGateway::Pending(std::string_view endpoint) const {
  std::scoped_lock lock(impl_->mu);
  auto it = impl_->queues.find(endpoint);
  return it == impl_->queues.end() ? 0 : it->second.size();
}

std::vector<RecordedRequest> FakeGateway::Requests() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeGateway::Requests(std::string_view endpoint) const {
  std::scoped_lock lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (std::string_view(r.path).ends_with(endpoint)) out.push_back(r);
  }
  return out;
}

bool FakeGateway::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool FakeGateway::WaitForClosedStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->closed_streams >= n; });
}

}  // namespace brevon::testkit
