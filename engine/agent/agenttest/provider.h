// A test double of the outside model service, shared by the tests of the
// agent, the delegation tool and the context-pressure manager. Header-only;
// tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/llm/provider.h"
#include "engine/conversation/message.h"
#include "engine/model/wire/request.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::agenttest {

// One scripted answer of the model: a response or a failure, with the deltas
// streamed before it and an action run when the request arrives.
struct Reply {
  std::optional<llm::Response> response;
  std::optional<platform::Error> error;
  std::vector<llm::Delta> deltas;
  std::function<void()> on_request;
};

inline llm::Response Answer(std::string text, llm::Usage usage = {}) {
  llm::Response r;
  r.Message.Role = "assistant";
  r.Message.Content.push_back(conversation::Text(std::move(text)));
  r.Usage = usage;
  return r;
}

struct CallSpec {
  std::string id;
  std::string name;
  std::string arguments = "{}";
};

inline llm::Response Calls(const std::vector<CallSpec>& calls, llm::Usage usage = {}) {
  llm::Response r;
  r.Message.Role = "assistant";
  for (const CallSpec& c : calls) r.Message.Content.push_back(conversation::ToolCall(c.id, c.name, c.arguments));
  r.Usage = usage;
  return r;
}

inline Reply Ok(llm::Response r) { return Reply{std::move(r), std::nullopt, {}, nullptr}; }
inline Reply Err(platform::Error e) { return Reply{std::nullopt, std::move(e), {}, nullptr}; }

// A model service that answers from a script (in order) or, when a responder
// is set, by looking at each request. Thread-safe: parallel child agents
// share one. Records every request with the time it arrived.
class ScriptedProvider : public llm::Provider {
 public:
  using Responder = std::function<Reply(const wire::Request&)>;

  explicit ScriptedProvider(std::vector<Reply> script = {}, bool streams = true)
      : script_(script.begin(), script.end()), streams_(streams) {}
  void SetResponder(Responder r) { responder_ = std::move(r); }

  platform::Result<llm::Response> Complete(const platform::Context& ctx, const wire::Request& req) override {
    return Next(ctx, req, nullptr);
  }
  platform::Result<llm::Response> Stream(const platform::Context& ctx, const wire::Request& req,
                                         const llm::DeltaFunc& on_delta) override {
    if (!streams_) return Next(ctx, req, nullptr);
    ++streamed;
    return Next(ctx, req, on_delta);
  }

  std::vector<wire::Request> Requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> Times() const {
    std::scoped_lock lock(mu_);
    return times_;
  }
  std::atomic<int> streamed{0};

 private:
  platform::Result<llm::Response> Next(const platform::Context& ctx, const wire::Request& req,
                                       const llm::DeltaFunc& on_delta) {
    Reply reply;
    {
      std::scoped_lock lock(mu_);
      requests_.push_back(req);
      times_.push_back(std::chrono::steady_clock::now());
      if (!responder_) {
        if (script_.empty()) return platform::Fail("scripted provider: script exhausted");
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (responder_) reply = responder_(req);
    if (reply.on_request) reply.on_request();
    if (ctx.Done()) return platform::Fail(*ctx.Err());
    if (on_delta) {
      for (const llm::Delta& d : reply.deltas) on_delta(d);
    }
    if (reply.error) return platform::Fail(*reply.error);
    return *reply.response;
  }

  mutable std::mutex mu_;  // guards script_, requests_ and times_
  std::deque<Reply> script_;
  std::vector<wire::Request> requests_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  Responder responder_;
  bool streams_;
};

}  // namespace brevon::agenttest
