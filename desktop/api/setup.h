// First-run setup: the three requests the interface makes before anything
// else works (read the configured endpoints, save new ones for the next
// start, pick a project folder), answered in front of the API handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace brevon::api {

struct SetupInput {
  std::string BaseURL;
  std::string AuthURL;
  std::string PanelURL;
  std::string DefaultModel;
};

struct SetupStatus {
  bool Configured = false;
  bool GatewayConfigured = false;
  bool ModelConfigured = false;
  std::string DefaultModel;
  bool OAuthAvailable = false;
  bool SignedIn = false;
  bool APIKeyFallback = false;
  std::string BaseURL;
  std::string AuthURL;
  std::string PanelURL;
  // Whether the kernel fences in what runs without a person's approval
  // (Landlock); without it the command policy alone decides.
  bool CommandConfinement = false;
  // The settings an environment variable sets ("baseUrl", "authUrl",
  // "panelUrl", "defaultModel", "apiKey"): they win over saved ones.
  std::vector<std::string> FromEnvironment;
  // Whether such commands get the whole sandbox ("namespaces") or only
  // what remains where the system allows no namespaces ("reduced").
  std::string CommandIsolation = "reduced";

  platform::json::Ordered ToJson() const;
};

using SetupStatusSource = std::function<SetupStatus()>;
using SetupSaver = std::function<platform::Status(const SetupInput&)>;
using FolderPicker = std::function<platform::Result<std::string>(const platform::Context&)>;

// Answers GET and POST "/api/setup", POST "/api/folder" (the picker) and GET
// "/api/folder?path=" (whether a typed folder exists) (exact method and
// path); everything else goes to `next` unchanged. Any callback may be empty.
platform::http::Handler WithSetupRoutes(platform::http::Handler next, SetupStatusSource status, SetupSaver saver,
                                        FolderPicker picker);

platform::Status ValidateSetupInput(const SetupInput& in);
// The text when it is an http(s) URL with a host and without credentials,
// query or fragment; "" otherwise.
std::string SafePublicURL(const std::string& text);

SetupStatus DescribeSetup(const std::string& gateway_url, const std::string& model, const std::string& api_key,
                          const std::string& auth_url, bool signed_in, const std::string& panel_url);

// Writes the four values into the configuration file at `path`, keeping
// every other key, replacing the file atomically (0600, folder 0700).
platform::Status SaveSetupConfig(const std::string& path, const SetupInput& in);

}  // namespace brevon::api
