/*
 * Fetches the gateway's model list and derives a model's token limits from it. Models takes its
 * request from the provider, or builds one from BaseURL and APIKey, and DecodeModelList turns the
 * reply into models. ModelLimits looks up one model in that list and keeps the result in limits_,
 * which is guarded by limits_mu_.
 */
#include <string>
#include <optional>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/fields.h"
#include "platform/http/client.h"
#include "desktop/runner/runner.h"

namespace brevon::runner {

namespace json = platform::json;

namespace {

platform::Result<turns::Model> DecodeModel(const json::Value& v) {
  turns::Model m;
  platform::Status s = json::ReadObject(v, "app.modelCard",
                                        {{"id", &m.ID},
                                         {"description", &m.Description},
                                         {"context_window", &m.ContextWindow},
                                         {"max_output_tokens", &m.MaxOutputTokens}});
  // Skipped once the card itself has failed to read, so that the first error is the one returned.
  if (const json::Value* caps = json::Find(v, "capabilities"); s && caps != nullptr) {
    s = json::ReadObject(*caps, "app.modelCapabilities", {{"reasoning", &m.Reasoning}});
  }
  if (!s) return platform::Fail(s.error());
  return m;
}

// Built on first use and shared by every runner without an HTTPClient of its own; C++ makes the
// initialisation of a local static thread-safe.
const platform::http::Client& SharedClient() {
  static const platform::http::Client client;
  return client;
}

}  // namespace

platform::Result<std::vector<turns::Model>> DecodeModelList(std::string_view body) {
  auto doc = json::ParseFirst(body);
  if (!doc) return platform::Fail(doc.error());
  std::vector<turns::Model> models;
  // A null document, like a missing or null "data" below, is an empty list and no error; a value
  // of another wrong type fails.
  if (doc->is_null()) return models;
  if (!doc->is_object()) return platform::Fail(json::ValueTypeError(*doc, "app.modelList"));
  const json::Value* data = json::Find(*doc, "data");
  if (data == nullptr || data->is_null()) return models;
  if (!data->is_array()) {
    return platform::Fail(json::FieldTypeError(*data, "modelList", "data", "[]app.modelCard"));
  }
  for (const auto& entry : *data) {
    auto m = DecodeModel(entry);
    // One unreadable card fails the whole list, so callers never get a partial one.
    if (!m) return platform::Fail(m.error());
    models.push_back(std::move(*m));
  }
  return models;
}

platform::Result<std::vector<turns::Model>> Runner::Models(const platform::Context& ctx) {
  platform::http::ClientRequest req;
  auto built = Provider ? Provider->EndpointRequest(ctx, "GET", "/models", std::nullopt)
                        : platform::Result<std::optional<platform::http::ClientRequest>>{};
  if (!built) return platform::Fail(platform::Wrap("building the model request", built.error()));
  // A request from the provider is used as it is; BaseURL and APIKey matter only when there is
  // none.
  if (built->has_value()) {
    req = std::move(**built);
  } else {
    // Trailing slashes go first, so a base ending in "/v1//" gives "/v1/models".
    std::string base = BaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.method = "GET";
    req.url = base + "/models";
    if (auto ok = platform::http::CheckURL(req.url); !ok) {
      return platform::Fail(platform::Wrap("building the model request", ok.error()));
    }
    // With an empty key no Authorization header is sent, which suits a server that needs none.
    if (!APIKey.empty()) req.header.Add("Authorization", "Bearer " + APIKey);
  }
  const platform::http::Client& client = HTTPClient ? *HTTPClient : SharedClient();
  auto resp = client.Send(ctx, req);
  if (!resp) return platform::Fail(platform::Wrap("reaching the gateway", resp.error()));
  if (resp->status() != 200)
    return platform::Fail(platform::Errorf("the gateway returned {} for its model list", resp->status()));
  auto body = resp->ReadAll();
  if (!body) return platform::Fail(platform::Wrap("reading the model list", body.error()));
  auto models = DecodeModelList(*body);
  if (!models) return platform::Fail(platform::Wrap("reading the model list", models.error()));
  return models;
}

// The lock is released while the list is fetched, so lookups of other models don't wait on the
// network. Two threads may therefore both fetch for the same model, and the later one's result
// stays in limits_.
ModelLimit Runner::ModelLimits(const platform::Context& ctx, const std::string& model) {
  {
    std::scoped_lock lock(limits_mu_);
    if (auto it = limits_.find(model); it != limits_.end()) return it->second;
  }
  ModelLimit limit{kFallbackContextWindow, MaxTokens};
  if (auto models = Models(ctx)) {
    for (const auto& m : *models) {
      if (m.ID != model) continue;
      // Each limit is checked on its own: a card with window 0 and output 4096 keeps the fallback
      // window but takes 4096.
      if (m.ContextWindow >= 1) limit.context_window = m.ContextWindow;
      if (m.MaxOutputTokens >= 1) limit.max_output_tokens = m.MaxOutputTokens;
      break;
    }
  }
  std::scoped_lock lock(limits_mu_);
  limits_[model] = limit;
  return limit;
}

}  // namespace brevon::runner
