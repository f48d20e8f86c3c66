/*
 * Runs the setup API through its inputs: table cases for the validator, status values encoded to
 * JSON, saves into temporary folders, and HTTP requests played into a handler with a recording
 * writer. The save tests write a config file first, call the save, then read the bytes or the
 * parsed JSON back, so they pin the file format as well as the values. One test kills saves
 * repeatedly and carries the number found on disk into the next trial. The route tests put a
 * fallback handler behind the setup routes, so a body of "next" shows that a request was passed
 * on. The last test pins how replies are escaped.
 */
#include "desktop/api/setup.h"

#include <gtest/gtest.h>

#include "platform/confine.h"
#include "platform/sandbox.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "desktop/routes/reply.h"
#include "platform/json/json.h"
#include "testkit/kill_trials.h"

namespace brevon::api {
namespace {

namespace http = platform::http;

// Plays one request into the handler and returns what it wrote. The path is split at the first
// '?', so "/api/folder?path=/x" gives raw_path "/api/folder" and raw_query "path=/x". Without a
// '?', q is npos and substr(0, npos) keeps the whole path. The query is passed as written, so
// callers must supply text that needs no escaping.
http::RecordingWriter CallSetup(const http::Handler& h, std::string method, std::string path, std::string body = "") {
  http::RecordingWriter w;
  http::Request r;
  r.method = std::move(method);
  const size_t q = path.find('?');
  if (q != std::string::npos) r.raw_query = path.substr(q + 1);
  r.raw_path = path.substr(0, q);
  r.body = std::move(body);
  h(w, r);
  return w;
}

TEST(SetupInputValidation, Table) {
  // Exactly 200 characters is the longest accepted model name; the table also tries 201.
  std::string m200(200, 'm');
  // The initialisers fill baseUrl, authUrl, panelUrl and defaultModel in that order. Empty URLs
  // pass, but a blank model counts as missing, while "gpt " gets the length and whitespace
  // message. In the expected texts the literal is split after \x93 because a hex escape takes
  // every hex digit that follows, and "200" would otherwise be read as part of it.
  struct Case {
    SetupInput in;
    std::string error;  // "" = valid
  } cases[] = {
      {{"", "", "", "gpt"}, ""},
      {{"https://gw.example/v1", "https://acct.example", "http://panel.example:8080", "gpt"}, ""},
      {{"", "", "", "  "}, "defaultModel is required"},
      {{"", "", "", "gpt "},
       "defaultModel must be 1\xE2\x80\x93"
       "200 characters without surrounding whitespace"},
      {{"", "", "", m200}, ""},
      {{"", "", "", m200 + "m"},
       "defaultModel must be 1\xE2\x80\x93"
       "200 characters without surrounding whitespace"},
      {{"https://u:p@gw.example", "", "", "gpt"},
       "baseUrl must be an http or https URL without credentials, query, or fragment"},
      {{"https://gw.example/?q=1", "", "", "gpt"},
       "baseUrl must be an http or https URL without credentials, query, or fragment"},
      {{"https://gw.example/#top", "", "", "gpt"},
       "baseUrl must be an http or https URL without credentials, query, or fragment"},
      {{"gw.example", "", "", "gpt"}, "baseUrl must be an http or https URL without credentials, query, or fragment"},
      {{"", "ftp://acct.example", "", "gpt"},
       "authUrl must be an http or https URL without credentials, query, or fragment"},
      {{"", "", "https://", "gpt"}, "panelUrl must be an http or https URL without credentials, query, or fragment"},
  };
  for (const auto& c : cases) {
    auto st = ValidateSetupInput(c.in);
    // The URL and model are printed on failure because every case runs on this same line.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.in.BaseURL << "|" << c.in.DefaultModel;
  }
}

// Checks which inputs make setup count as configured, and that neither the API key nor the gateway
// URL appears in the encoded status.
TEST(SetupStatus, FlagsAndHiddenKey) {
  auto s = DescribeSetup("https://gw.example/v1?x=1", "gpt", "secret-key", "", false, "");
  EXPECT_TRUE(s.GatewayConfigured);
  EXPECT_TRUE(s.APIKeyFallback);
  EXPECT_TRUE(s.Configured);
  std::string body = platform::json::Encode(s.ToJson());
  EXPECT_EQ(body.find("secret-key"), std::string::npos);
  // Both values depend on the machine running the test, so the expected text is built from the
  // same platform calls instead of being fixed.
  const std::string fenced = platform::confine::Available() ? "true" : "false";
  const std::string isolation =
      platform::sandbox::MachineIsolation() == platform::sandbox::Isolation::kNamespaces ? "namespaces" : "reduced";
  // Comparing the whole body also pins the key order and shows that fromEnvironment is left out
  // while its list is empty.
  EXPECT_EQ(body, R"({"configured":true,"gatewayConfigured":true,"modelConfigured":true,"defaultModel":"gpt",)"
                  R"("oauthAvailable":false,"signedIn":false,"apiKeyFallback":true,"commandConfinement":)" +
                      fenced + R"(,"commandIsolation":")" + isolation + "\"}");
  // Sets the machine-dependent fields by hand, so the false and "reduced" forms are encoded on
  // every host, whatever it supports.
  s.CommandConfinement = false;
  s.CommandIsolation = "reduced";
  EXPECT_NE(platform::json::Encode(s.ToJson()).find(R"("commandConfinement":false,"commandIsolation":"reduced")"),
            std::string::npos);
  EXPECT_NE(platform::json::Encode(s.ToJson()).find(R"("commandConfinement":false)"), std::string::npos);
  s.FromEnvironment = {"baseUrl", "apiKey"};
  EXPECT_NE(platform::json::Encode(s.ToJson()).find(R"("fromEnvironment":["baseUrl","apiKey"])"), std::string::npos);

  // A signed-in account is enough by itself: gateway, model and key are all empty here, yet
  // Configured is true. The next case is the reverse, with a gateway and a model but neither key
  // nor sign-in, and is not configured.
  auto signed_in = DescribeSetup("", "", "", "https://acct.example", true, "https://acct.example");
  EXPECT_TRUE(signed_in.Configured);
  EXPECT_EQ(signed_in.AuthURL, "https://acct.example");
  auto url_and_model = DescribeSetup("https://gw.example/v1", "gpt", "", "", false, "");
  EXPECT_FALSE(url_and_model.Configured);
}

class SetupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/brevon-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// A save merges into the existing file. "model" is replaced, the URLs are added even when empty,
// and keys that setup does not own ("verify", "maxSteps", "nested") keep their values. Keys come
// out sorted at each level, which is why "a" precedes "b" inside "nested".
TEST_F(SetupFiles, SaveKeepsOtherKeysSortedAndPrivate) {
  std::string path = dir_ + "/new/.velto/config.json";
  ASSERT_TRUE(platform::fs::MkdirAll(dir_ + "/new/.velto").has_value());
  ASSERT_TRUE(
      platform::fs::WriteFile(path, R"({"verify":"make test","maxSteps":50,"model":"old","nested":{"b":1,"a":[true]}})")
          .has_value());
  ASSERT_TRUE(SaveSetupConfig(path, {"https://gw.example/v1", "", "https://panel.example", "gpt-x"}).has_value());
  EXPECT_EQ(*platform::fs::ReadFile(path),
            "{\n  \"authUrl\": \"\",\n  \"baseUrl\": \"https://gw.example/v1\",\n  \"maxSteps\": 50,\n"
            "  \"model\": \"gpt-x\",\n  \"nested\": {\n    \"a\": [\n      true\n    ],\n    \"b\": 1\n  },\n"
            "  \"panelUrl\": \"https://panel.example\",\n  \"verify\": \"make test\"\n}\n");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The config must be the folder's only entry, so a save may not leave a temporary file beside
  // it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/new/.velto"), {}), 1);
}

TEST_F(SetupFiles, SaveCreatesFolderAndRefusesBadExistingFile) {
  // Neither "a" nor "b" exists yet; the save has to create them, and the innermost folder must be
  // open to its owner only.
  std::string path = dir_ + "/a/b/config.json";
  ASSERT_TRUE(SaveSetupConfig(path, {"", "", "", "m"}).has_value());
  struct stat st {};
  ::stat((dir_ + "/a/b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Valid JSON that is not an object cannot be merged into. The save must fail and leave the bytes
  // as they were, whereas a file holding null is accepted like an empty configuration.
  ASSERT_TRUE(platform::fs::WriteFile(path, "[1,2]").has_value());
  auto bad = SaveSetupConfig(path, {"", "", "", "m"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("reading existing config: "));
  EXPECT_EQ(*platform::fs::ReadFile(path), "[1,2]");
  ASSERT_TRUE(platform::fs::WriteFile(path, "null").has_value());
  EXPECT_TRUE(SaveSetupConfig(path, {"", "", "", "m"}).has_value());
}

// A save killed at any moment leaves the configuration as it was or as it
// was being saved, with the keys the program does not own still there.
TEST(SetupCrash, ConfigSurvivesAKilledSave) {
  const std::string dir = testkit::InMemoryDir("brevon-setup-crash");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/config.json";
  // A large key of someone else's makes each save long enough that kills
  // land inside the write as well as around it.
  const std::string padding(40000, 'p');
  ASSERT_TRUE(platform::fs::WriteFile(path, R"({"verify":"make test","padding":")" + padding + "\"}").has_value());
  testkit::KillTrials kills(20261218);
  // The number in the model name last found on disk. Each trial goes on from saved + 1, so a name
  // is never reused and the number tells which save reached the file.
  int64_t saved = 0;
  for (int trial = 0; trial < 60; ++trial) {
    auto killed = kills.Run(saved, [&](const testkit::KillTrials::Report& report) {
      for (int64_t k = saved + 1;; ++k) {
        if (!SaveSetupConfig(path, {"https://gw.example/v1", "", "", "model-" + std::to_string(k)})) return;
        // Reported only after the save has returned, so a reported number must already be on disk.
        report(k);
      }
    });
    ASSERT_TRUE(killed.has_value()) << killed.error().message();
    auto text = platform::fs::ReadFile(path);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    // A partly written file would fail to parse here, or fail the comparison with the full padding
    // below.
    auto doc = platform::json::Parse(*text);
    ASSERT_TRUE(doc.has_value() && doc->is_object()) << "trial " << trial << ": " << text->substr(0, 200);
    ASSERT_EQ(doc->value("verify", ""), "make test");
    ASSERT_EQ(doc->value("padding", ""), padding);
    const std::string model = doc->value("model", "");
    ASSERT_TRUE(model.starts_with("model-")) << model;
    // Skips the six characters of "model-" to read the number.
    const int64_t found = std::stoll(model.substr(6));
    // The kill can land after a save has finished but before its report. If 7 was the last number
    // reported, the file may hold model-7 or model-8; a lower number means a finished save was
    // lost, and a higher one cannot have been reached.
    ASSERT_GE(found, *killed) << "trial " << trial;
    ASSERT_LE(found, *killed + 1) << "trial " << trial;
    saved = found;
  }
  std::filesystem::remove_all(dir);
}

TEST(SetupRoutes, AnswersItsThreeRequestsAndPassesTheRest) {
  SetupInput saved;
  // The handlers stand in for the real status, save and folder picker. The save only records its
  // input, so the test can see what the route decoded.
  auto h = WithSetupRoutes([](http::ResponseWriter& w, http::Request&) { w.Write("next"); },
                           [] { return DescribeSetup("https://gw.example/v1", "gpt", "k", "", false, ""); },
                           [&](const SetupInput& in) {
                             saved = in;
                             return platform::Ok();
                           },
                           [](const platform::Context&) -> platform::Result<std::string> { return std::string(); });
  EXPECT_EQ(CallSetup(h, "GET", "/api/setup").status(), 200);
  auto ok = CallSetup(h, "POST", "/api/setup", R"({"baseUrl":"https://gw.example/v1","defaultModel":"m"})");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"restartRequired\":true}\n");
  EXPECT_EQ(saved.BaseURL, "https://gw.example/v1");
  // Unknown fields are refused instead of ignored, so a client learns that an API key cannot be
  // set through this route.
  auto unknown = CallSetup(h, "POST", "/api/setup", R"({"defaultModel":"m","apiKey":"x"})");
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_EQ(unknown.body(), "{\"error\":\"invalid setup: json: unknown field \\\"apiKey\\\"\"}\n");
  // This body is longer than the route reads. It is treated as JSON that was cut off, hence
  // "unexpected EOF" and not a message about size.
  auto cut = CallSetup(h, "POST", "/api/setup", R"({"defaultModel":")" + std::string(20000, 'm') + "\"}");
  EXPECT_EQ(cut.status(), 400);
  EXPECT_EQ(cut.body(), "{\"error\":\"invalid setup: unexpected EOF\"}\n");
  auto invalid = CallSetup(h, "POST", "/api/setup", R"({"defaultModel":" m"})");
  EXPECT_EQ(invalid.status(), 400);
  auto folder = CallSetup(h, "POST", "/api/folder");
  EXPECT_EQ(folder.body(), "{\"path\":\"\"}\n");
  // Matching is exact on method and path: HEAD is not answered as GET, and a trailing slash makes
  // a different path.
  EXPECT_EQ(CallSetup(h, "PUT", "/api/setup").body(), "next");
  EXPECT_EQ(CallSetup(h, "HEAD", "/api/setup").body(), "next");
  EXPECT_EQ(CallSetup(h, "HEAD", "/api/folder").body(), "next");
  EXPECT_EQ(CallSetup(h, "GET", "/api/sessions").body(), "next");
  EXPECT_EQ(CallSetup(h, "GET", "/api/setup/").body(), "next");
  EXPECT_EQ(CallSetup(h, "POST", "/api/folder/").body(), "next");

  // With no callbacks the routes still answer for their paths instead of passing them on. The
  // empty POST gets 503, not 400, so the missing callback is noticed before the body is decoded.
  auto bare = WithSetupRoutes([](http::ResponseWriter&, http::Request&) {}, nullptr, nullptr, nullptr);
  EXPECT_EQ(CallSetup(bare, "GET", "/api/setup").body(), "{\"error\":\"setup status is unavailable\"}\n");
  EXPECT_EQ(CallSetup(bare, "POST", "/api/setup").status(), 503);
  EXPECT_EQ(CallSetup(bare, "POST", "/api/folder").body(), "{\"error\":\"native folder picker is unavailable\"}\n");
}

// A typed folder is taken only when it exists and is a folder.
TEST(SetupRoutes, TypedFolderMustExist) {
  // Checking a typed folder needs none of the callbacks, so all three are null.
  auto h = WithSetupRoutes([](http::ResponseWriter& w, http::Request&) { w.Write("next"); }, nullptr, nullptr, nullptr);
  const std::string dir = platform::fs::TempDir() + "/brevon-folder-check-" + std::to_string(::getpid());
  ASSERT_TRUE(platform::fs::MkdirAll(dir).has_value());
  ASSERT_TRUE(platform::fs::WriteFile(dir + "/file.txt", "x").has_value());
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Trailing slashes are trimmed from the returned path. A path below a file counts as not
  // existing (404), while the file itself gets 400 with its own message. Relative paths and a
  // missing query are refused before any folder is accepted.
  const std::vector<Case> cases = {
      {"?path=" + dir + "//", 200, "{\"path\":\"" + dir + "\"}\n"},
      {"?path=" + dir + "/gone", 404, "{\"error\":\"The folder " + dir + "/gone does not exist.\"}\n"},
      {"?path=" + dir + "/file.txt/x", 404, "{\"error\":\"The folder " + dir + "/file.txt/x does not exist.\"}\n"},
      {"?path=" + dir + "/file.txt", 400, "{\"error\":\"" + dir + "/file.txt is a file, not a folder.\"}\n"},
      {"?path=projects/app", 400, "{\"error\":\"Type the folder's full path, starting with /.\"}\n"},
      {"", 400, "{\"error\":\"path is required\"}\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto reply = CallSetup(h, "GET", "/api/folder" + tc.query);
    EXPECT_EQ(reply.status(), tc.status);
    EXPECT_EQ(reply.body(), tc.body);
  }
  std::filesystem::remove_all(dir);
}

TEST(Reply, WriteJSONEscapesLikeGo) {
  http::RecordingWriter w;
  platform::json::Ordered v;
  // Holds the characters that need care: HTML-sensitive ones, the line separator U+2028, and the
  // byte FF, which is never valid UTF-8 and must come out as U+FFFD.
  v["t"] = std::string("<b>&\xE2\x80\xA8\xFF");
  routes::WriteJSON(w, 200, v);
  EXPECT_EQ(w.body(), "{\"t\":\"\\u003cb\\u003e\\u0026\\u2028\\ufffd\"}\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace brevon::api
