// The webfetch tool: one public page, its text framed as untrusted content.
#pragma once

#include "engine/tools/tool.h"
#include "engine/webfetch/fetch.h"

namespace brevon::webfetch {

// Holds only how it fetches (fixed at construction), so one object serves
// every call of a turn on any thread.
class WebFetchTool : public tools::Tool {
 public:
  // The system resolver and direct connections.
  WebFetchTool() = default;
  // Another resolver or connector (tests reach a loopback server this way).
  explicit WebFetchTool(FetchOptions options) : options_(std::move(options)) {}

  tools::Definition Definition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  FetchOptions options_;
};

}  // namespace brevon::webfetch
