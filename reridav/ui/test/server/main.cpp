// The browser tests' server: the program's real root handler (the local API
// behind the first-run setup layer, and the embedded interface) on a
// loopback port, with a fake model gateway behind it. Test code only.
//
// It prints one JSON line {"url", "workspace", "control"} once it listens and
// runs until its standard input closes. The control server (a second
// loopback port) scripts the gateway: POST /gateway/chat with a list of
// steps queues one streamed chat reply.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/json.h"
#include "reridav/internal/api/reply.h"
#include "reridav/internal/api/setup.h"
#include "reridav/internal/uiv2/handler.h"
#include "reridav/launcher/root.h"
#include "testing/fake_gateway.h"
#include "testing/loopback_server.h"

namespace fs = std::filesystem;
namespace http = brevon::platform::http;
namespace json = brevon::platform::json;
using brevon::testkit::EventStream;
using brevon::testkit::FakeGateway;
using brevon::testkit::Reply;

namespace {

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A list of steps: {"text"}, {"reasoning"}, {"tool": {"id","name","arguments"}},
// {"finish"}, {"usage"}, {"stall": ms}, {"done": true}.
brevon::platform::Result<Reply> ChatReply(const json::Value& steps) {
  if (!steps.is_array()) return brevon::platform::Fail("steps must be a list");
  EventStream s;
  int tool_index = 0;
  for (const auto& step : steps) {
    if (step.contains("text")) s.Text(step["text"].get<std::string>());
    if (step.contains("reasoning")) s.Reasoning(step["reasoning"].get<std::string>());
    if (step.contains("tool")) {
      const auto& t = step["tool"];
      s.ToolCall(tool_index++, t.value("id", "call_1"), t.value("name", "read"), t.value("arguments", "{}"));
    }
    if (step.contains("finish")) s.Finish(step["finish"].get<std::string>());
    if (step.contains("usage")) s.Usage(step["usage"]);
    if (step.contains("stall")) s.Stall(std::chrono::milliseconds(step["stall"].get<int>()));
    if (step.value("done", false)) s.Done();
  }
  return Reply::Stream(s);
}

}  // namespace

int main(int argc, char** argv) {
  bool polling = false;
  for (int i = 1; i < argc; i++) polling = polling || std::string(argv[i]) == "--polling";
  (void)polling;

  fs::path root = fs::temp_directory_path() / ("brevon-ui-test-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::path store = root / "store";
  fs::path workspace = root / "workspace";
  fs::create_directories(store);
  WriteFile(workspace / "README.md", "# Sample project\n\nUsed by the interface's browser tests.\n");
  WriteFile(workspace / "src/app.txt", "first line\nsecond line\n");
  WriteFile(workspace / "data.bin", std::string("\x00\x01\x02binary", 9));

  FakeGateway gateway;
  gateway.SetModels(json::Value::array({{{"id", "pro"}}, {{"id", "worker"}}}));

  http::ServeMux api_routes;
  (void)api_routes.Handle("/", [](http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); });
  auto status = [] {
    return brevon::api::ReridavSetupStatus("", "worker", "", "", false, "");
  };
  http::Handler api = brevon::api::WithReridavSetup(api_routes.AsHandler(), status, nullptr, nullptr);
  brevon::testkit::LoopbackServer server(brevon::launcher::RootHandler(api, brevon::uiv2::Handler()));

  http::ServeMux control;
  (void)control.Handle("POST /gateway/chat", [&](http::ResponseWriter& w, http::Request& r) {
    auto steps = json::Parse(r.body);
    if (!steps) return brevon::api::WriteError(w, 400, steps.error().message());
    auto reply = ChatReply(*steps);
    if (!reply) return brevon::api::WriteError(w, 400, reply.error().message());
    gateway.PushChat(*reply);
    brevon::api::WriteJSON(w, 200, json::Value{{"ok", true}});
  });
  (void)control.Handle("GET /gateway/requests", [&](http::ResponseWriter& w, http::Request&) {
    json::Ordered list = json::Ordered::array();
    for (const auto& req : gateway.Requests("/chat/completions")) list.push_back(req.Json());
    brevon::api::WriteJSON(w, 200, list);
  });
  brevon::testkit::LoopbackServer control_server(control.AsHandler());

  json::Ordered hello;
  hello["url"] = server.url();
  hello["workspace"] = workspace.string();
  hello["control"] = control_server.url();
  std::cout << json::Encode(hello) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  fs::remove_all(root);
  return 0;
}
