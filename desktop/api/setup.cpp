/*
 * Answers the setup requests ahead of the API handler and reads and writes the configuration
 * behind them. A save passes through strict decoding and validation before the saver callback gets
 * it, and SaveSetupConfig validates again before merging the values into the file on disk.
 * DescribeSetup works out the status from the active settings, and the URLs it reports pass the
 * same check that saved ones must pass. WithSetupRoutes ties the handlers to their callbacks and
 * hands other requests to the next handler.
 */
#include "desktop/api/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/confine.h"
#include "platform/sandbox.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/json/fields.h"
#include "platform/log.h"
#include "platform/fs/path.h"
#include "platform/net/url.h"
#include "platform/text/utf8.h"
#include "desktop/routes/reply.h"
#include "desktop/routes/table.h"

namespace brevon::api {

namespace json = platform::json;
namespace http = platform::http;
using platform::Fail;
using platform::Wrap;

// Flags are written even when false, while empty strings and an empty environment list are left
// out. A reader must therefore treat a missing "baseUrl" as not set or not fit to show.
json::Ordered SetupStatus::ToJson() const {
  json::Ordered o;
  o["configured"] = Configured;
  o["gatewayConfigured"] = GatewayConfigured;
  o["modelConfigured"] = ModelConfigured;
  if (!DefaultModel.empty()) o["defaultModel"] = DefaultModel;
  o["oauthAvailable"] = OAuthAvailable;
  o["signedIn"] = SignedIn;
  o["apiKeyFallback"] = APIKeyFallback;
  if (!BaseURL.empty()) o["baseUrl"] = BaseURL;
  if (!AuthURL.empty()) o["authUrl"] = AuthURL;
  if (!PanelURL.empty()) o["panelUrl"] = PanelURL;
  o["commandConfinement"] = CommandConfinement;
  o["commandIsolation"] = CommandIsolation;
  if (!FromEnvironment.empty()) o["fromEnvironment"] = FromEnvironment;
  return o;
}

namespace {

bool PublicURL(const std::string& text) {
  auto u = platform::url::Parse(text);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  if (u->host.empty() || u->user.has_value()) return false;
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty()) return false;
  // A trailing "#" parses to an empty fragment; it is still a fragment.
  return text.find('#') == std::string::npos;
}

// The setup body is read strictly: an unknown field is refused.
platform::Result<SetupInput> DecodeSetupInput(std::string_view body) {
  auto v = routes::DecodeOne(body);
  if (!v) return Fail(v.error());
  SetupInput in;
  // A null body yields an input with empty fields, which validation then refuses for lack of a
  // default model.
  if (v->is_null()) return in;
  if (!v->is_object()) {
    return Fail(json::ValueTypeError(*v, "api.SetupInput"));
  }
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"baseUrl", &in.BaseURL},
                {"authUrl", &in.AuthURL},
                {"panelUrl", &in.PanelURL},
                {"defaultModel", &in.DefaultModel}};
  for (auto it = v->begin(); it != v->end(); ++it) {
    // An exact key wins, and only without one is case ignored, so "BASEURL" also fills baseUrl. If
    // a body holds both spellings, the one visited later overwrites the earlier.
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (it.key() == f.key) match = &f;
    }
    for (const auto& f : fields) {
      if (!match && platform::utf8::EqualFold(it.key(), f.key)) match = &f;
    }
    if (!match) return Fail("json: unknown field " + json::QuoteString(it.key()));
    // Null leaves the field as it was. The unknown-key check comes first, so an unknown key is
    // refused even when its value is null.
    if (it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(json::FieldTypeError(*it, "SetupInput", match->key, "string"));
    }
    *match->out = it->get<std::string>();
  }
  return in;
}

}  // namespace

platform::Status ValidateSetupInput(const SetupInput& in) {
  std::string_view trimmed = platform::utf8::TrimSpace(in.DefaultModel);
  if (trimmed.empty()) return Fail("defaultModel is required");
  if (in.DefaultModel.size() > 200 || trimmed != in.DefaultModel) {
    // The literal is split because a hex escape takes in every hex digit after it: joined, the
    // "200" would become part of \x93. The three bytes are an en dash in UTF-8.
    return Fail(
        "defaultModel must be 1\xE2\x80\x93"
        "200 characters without surrounding whitespace");
  }
  struct Named {
    const char* key;
    const std::string& value;
  } urls[] = {{"baseUrl", in.BaseURL}, {"authUrl", in.AuthURL}, {"panelUrl", in.PanelURL}};
  for (const auto& u : urls) {
    // An empty URL is allowed, so the three addresses are optional and only the model is required.
    if (!u.value.empty() && !PublicURL(u.value)) {
      return Fail(std::string(u.key) + " must be an http or https URL without credentials, query, or fragment");
    }
  }
  return platform::Ok();
}

std::string SafePublicURL(const std::string& text) { return !text.empty() && PublicURL(text) ? text : ""; }

// Two ways lead to Configured: a gateway URL, model and API key together, or an auth URL with a
// signed-in user. The flags look at the raw settings, while the reported URLs are filtered. A
// gateway URL containing credentials thus still counts as configured, yet BaseURL stays empty and
// the credentials are not sent out. FromEnvironment is not filled in here.
SetupStatus DescribeSetup(const std::string& gateway_url, const std::string& model, const std::string& api_key,
                          const std::string& auth_url, bool signed_in, const std::string& panel_url) {
  SetupStatus s;
  s.GatewayConfigured = !gateway_url.empty() || !auth_url.empty();
  s.ModelConfigured = !model.empty();
  s.DefaultModel = model;
  s.OAuthAvailable = !auth_url.empty();
  s.SignedIn = signed_in;
  s.APIKeyFallback = !gateway_url.empty() && !model.empty() && !api_key.empty();
  s.Configured = s.APIKeyFallback || (s.OAuthAvailable && s.SignedIn);
  s.BaseURL = SafePublicURL(gateway_url);
  s.AuthURL = SafePublicURL(auth_url);
  s.PanelURL = SafePublicURL(panel_url);
  s.CommandConfinement = platform::confine::Available();
  // Any result other than full namespaces is reported as "reduced".
  s.CommandIsolation =
      platform::sandbox::MachineIsolation() == platform::sandbox::Isolation::kNamespaces ? "namespaces" : "reduced";
  return s;
}

// Reads the old file, changes four keys and writes the whole document back. Every error before the
// write leaves the existing file as it was.
platform::Status SaveSetupConfig(const std::string& path, const SetupInput& in) {
  if (auto st = ValidateSetupInput(in); !st) return st;
  json::Value doc = json::Value::object();
  auto existing = platform::fs::ReadFile(path);
  // A missing file or one holding just null starts from an empty object. Unparsable text, an array
  // or an unreadable file stops the save instead, since going on would replace settings that could
  // not be read and so could not be kept.
  if (existing) {
    auto parsed = json::Parse(*existing);
    if (!parsed) return Fail(Wrap("reading existing config", parsed.error()));
    if (parsed->is_object()) {
      doc = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return Fail(Wrap("reading existing config", json::ValueTypeError(*parsed, "map[string]json.RawMessage")));
    }
  } else if (!platform::fs::IsNotExist(existing.error())) {
    return Fail(Wrap("reading existing config", existing.error()));
  }
  // Empty values are written too, so saving with a blank URL clears the earlier one. The model is
  // stored under "model", although the request calls it "defaultModel".
  doc["baseUrl"] = in.BaseURL;
  doc["authUrl"] = in.AuthURL;
  doc["panelUrl"] = in.PanelURL;
  doc["model"] = in.DefaultModel;
  std::string data = json::EncodeIndent(doc, "  ") + "\n";

  std::string dir = platform::path::Dir(path);
  if (auto st = platform::fs::MkdirAll(dir, 0700); !st) return Fail(Wrap("creating config directory", st.error()));
  namespace fs = platform::fs;
  // The new content goes to a temporary file first and takes the place of the old one by rename,
  // so a reader sees either the old or the new document. Failing to sync the folder is tolerated.
  auto written = fs::WriteFileAtomic(
      path, data,
      fs::AtomicWriteOptions{
          .mode = 0600, .folder_sync = fs::FolderSync::kBestEffort, .temp_name = fs::HexTempNames(".config-", ".tmp")});
  if (!written) {
    const auto step = fs::FailedStep(written.error());
    std::string_view what = "creating config file";
    // Names the stage that failed in the message. An error that carries no step is reported as a
    // failure to create the file.
    switch (step.value_or(fs::AtomicStep::kCreate)) {
      case fs::AtomicStep::kCreate: what = "creating config file"; break;
      case fs::AtomicStep::kChmod: what = "protecting config file"; break;
      case fs::AtomicStep::kWrite: what = "writing config file"; break;
      case fs::AtomicStep::kSync: what = "syncing config file"; break;
      case fs::AtomicStep::kClose: what = "closing config file"; break;
      case fs::AtomicStep::kRename:
      case fs::AtomicStep::kSyncFolder: what = "installing config file"; break;
    }
    return Fail(Wrap(what, written.error()));
  }
  return platform::Ok();
}

namespace {

void SetupStatusRoute(const SetupStatusSource& status, http::ResponseWriter& w) {
  if (!status) return routes::WriteError(w, 503, "setup status is unavailable");
  // The source is called for each request, so the reply reflects the state at that moment.
  routes::WriteJSON(w, 200, status().ToJson());
}

void SaveSetupRoute(const SetupSaver& saver, http::ResponseWriter& w, const http::Request& r) {
  if (!saver) return routes::WriteError(w, 503, "setup saving is unavailable");
  // Only the first 16384 bytes are decoded. An object running past that point is cut off, fails to
  // parse and is answered with 400.
  auto in = DecodeSetupInput(std::string_view(r.body).substr(0, 16384));
  if (!in) return routes::WriteError(w, 400, Wrap("invalid setup", in.error()).message());
  // Checking before the saver runs separates the caller's mistakes, answered with 400, from
  // failures to save, answered with 500.
  if (auto st = ValidateSetupInput(*in); !st) return routes::WriteError(w, 400, st.error().message());
  if (auto st = saver(*in); !st) return routes::WriteError(w, 500, st.error().message());
  json::Ordered ok;
  ok["restartRequired"] = true;
  routes::WriteJSON(w, 200, ok);
}

// A typed path is checked before it becomes a project: a mistyped one would
// otherwise turn into a project that no turn can work in.
void CheckFolderRoute(http::ResponseWriter& w, const http::Request& r) {
  // Trailing slashes are dropped, so "/home/u//" becomes "/home/u", and the reply carries this
  // shortened form. The length test keeps "/" itself from becoming empty.
  std::string path = r.Query("path");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return routes::WriteError(w, 400, "path is required");
  if (path.front() != '/') return routes::WriteError(w, 400, "Type the folder's full path, starting with /.");
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted as a folder.
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, as in "/etc/passwd/x", so the folder
    // cannot exist either. Other errors, such as a denied permission, say nothing about existence
    // and get 400.
    if (errno == ENOENT || errno == ENOTDIR)
      return routes::WriteError(w, 404, "The folder " + path + " does not exist.");
    return routes::WriteError(w, 400,
                              "The folder " + path + " cannot be opened: " + platform::fs::ErrnoText(errno) + ".");
  }
  if (!S_ISDIR(st.st_mode)) return routes::WriteError(w, 400, path + " is a file, not a folder.");
  json::Ordered out;
  out["path"] = path;
  routes::WriteJSON(w, 200, out);
}

void PickFolderRoute(const FolderPicker& picker, http::ResponseWriter& w, const http::Request& r) {
  if (!picker) return routes::WriteError(w, 503, "native folder picker is unavailable");
  auto chosen = picker(r.ctx);
  if (!chosen) return routes::WriteError(w, 500, chosen.error().message());
  json::Ordered out;
  out["path"] = *chosen;
  routes::WriteJSON(w, 200, out);
}

}  // namespace

// Each callback is copied into its route's closure, so the handler does not depend on the caller's
// variables. Empty callbacks are accepted here and answered with 503 when a request arrives. The
// "/" row passes on whatever is left, such as PUT /api/setup.
http::Handler WithSetupRoutes(http::Handler next, SetupStatusSource status, SetupSaver saver, FolderPicker picker) {
  using Check = routes::Check;
  // Every request these rows do not name, HEAD included, is the API's.
  const routes::Route rows[] = {
      {"HEAD /api/setup", Check::kNone, {}, next},
      {"GET /api/setup",
       Check::kNone,
       {},
       [status](http::ResponseWriter& w, http::Request&) { SetupStatusRoute(status, w); }},
      {"POST /api/setup",
       Check::kNone,
       {},
       [saver](http::ResponseWriter& w, http::Request& r) { SaveSetupRoute(saver, w, r); }},
      {"HEAD /api/folder", Check::kNone, {}, next},
      {"GET /api/folder", Check::kNone, {}, CheckFolderRoute},
      {"POST /api/folder",
       Check::kNone,
       {},
       [picker](http::ResponseWriter& w, http::Request& r) { PickFolderRoute(picker, w, r); }},
      {"/", Check::kNone, {}, next},
  };
  http::ServeMux mux;
  if (auto added = routes::Register(mux, rows); !added) {
    // The rows are fixed here; a bad one is a programming error.
    platform::LogLine("setup: " + added.error().message());
    std::abort();
  }
  return mux.AsHandler();
}

}  // namespace brevon::api
