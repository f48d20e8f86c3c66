// A skills service with a personal skill store and a real account session
// signed in as "7|acct_a" (and "8|acct_b" stored) against the fake account
// service with its cloud workspace, for the skill sync tests; its routes on a
// router of their own, behind the API's plain 404.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/fs/path.h"
#include "desktop/routes/checks.h"
#include "desktop/skills/service.h"
#include "desktop/skills/test_util.h"
#include "desktop/accounts/session.h"
#include "desktop/accounts/test_util.h"
#include "testkit/api_request.h"
#include "testkit/fake_account.h"
#include "testkit/fake_workspace.h"
#include "testkit/temp_dir.h"

namespace brevon::skills::testing {

inline constexpr std::string_view kMe = "7|acct_a";

using testkit::RequestTo;

// The skills' routes as the API serves them: anything else is its plain 404.
inline platform::http::Handler SkillRoutes(SkillService& service) {
  platform::http::ServeMux mux;
  EXPECT_TRUE(RegisterSkillRoutes(mux, service).has_value());
  (void)mux.Handle("/", platform::http::NotFound);
  return mux.AsHandler();
}

// The session's active account key: profile id, "|", account id; empty when
// no one is signed in.
inline std::string SessionKey(accounts::Session& session) {
  if (!session.SignedIn()) return "";
  auto profile = session.Profile();
  if (!profile) return "";
  return profile->value("id", "") + "|" + profile->value("accountId", "");
}

inline std::string SkillDoc(std::string_view name, std::string_view body = "Steps") {
  return "---\nname: " + std::string(name) + "\ndescription: About " + std::string(name) + "\n---\n\n" +
         std::string(body) + "\n";
}

struct SyncFixture {
  testkit::FakeAccountService svc;
  std::shared_ptr<testkit::FakeCloudWorkspace> ws = std::make_shared<testkit::FakeCloudWorkspace>();
  testkit::TempDir dir{"brevon-skill-sync"};
  std::shared_ptr<accounts::Session> session =
      accounts::NewSession(std::make_shared<accounts::FileStore>(dir / "session.json"), svc.base_url());
  std::shared_ptr<SkillService> service =
      std::make_shared<SkillService>([s = session] { return SessionKey(*s); }, accounts::AccountOf(session));
  platform::http::Handler handler;

  SyncFixture() {
    svc.Mount(ws);
    SignIn("8", "acct_b");
    SignIn("7", "acct_a");
    EXPECT_TRUE(service->Open(Root()).has_value());
    handler = SkillRoutes(*service);
  }
  ~SyncFixture() { service->CloseSkills(); }

  void SignIn(const std::string& subject, const std::string& account) {
    ASSERT_TRUE(session->Save(accounts::testing::IssuedTokens(svc, subject, account)).has_value());
  }

  std::string Root() const { return dir / "skills"; }
  LocalSkills& Store() { return *service->Store(); }

  // A copy of the stored record with the slug; an empty record when none.
  LocalSkill Record(const std::string& slug) {
    auto held = Store().Lock();
    const LocalSkill* rec = held.Find(slug);
    return rec ? *rec : LocalSkill{};
  }
  bool Has(const std::string& slug) { return Store().Lock().Find(slug) != nullptr; }
  std::map<std::string, std::string> States() { return Store().Lock().SyncStatesFor(std::string(kMe)); }
  // The slugs in index.json as saved.
  std::vector<std::string> SavedSlugs() const {
    std::vector<std::string> out;
    auto v = platform::json::Parse(*platform::fs::ReadFile(Root() + "/index.json"));
    for (const auto& s : (*v)["skills"]) out.push_back(s["slug"].get<std::string>());
    return out;
  }
  void WriteSkillFile(const std::string& slug, const std::string& rel, const std::string& text) {
    std::string p = platform::path::Join(Root(), slug + "/" + rel);
    ASSERT_TRUE(platform::fs::MkdirAll(platform::path::Dir(p)).has_value());
    ASSERT_TRUE(platform::fs::WriteFile(p, text).has_value());
  }

  // A live personal cloud skill with a document of its own name.
  static testkit::FakeCloudWorkspace::Skill CloudRecord(const std::string& slug, std::string body = "Steps") {
    testkit::FakeCloudWorkspace::Skill s;
    s.slug = slug;
    s.name = slug;
    s.description = "About " + slug;
    s.body = body;
    s.document = SkillDoc(slug, body);
    return s;
  }
  // Puts one, replacing the one of the same slug; gives its id.
  std::string Cloud(const std::string& slug, int64_t revision = 1, std::string body = "Steps") {
    testkit::FakeCloudWorkspace::Skill s = CloudRecord(slug, std::move(body));
    for (const auto& existing : ws->Skills()) {
      if (existing.slug == slug) s.id = existing.id;
    }
    s.revision = revision;
    return ws->PutSkill(s);
  }

  // A new personal skill made through its route: dirty, without cloud id.
  void NewLocal(const std::string& name) {
    auto w = Call("POST", "/api/local-skills",
                  platform::json::Encode(platform::json::Value{{"name", name}, {"description", "d"}, {"body", "b"}}));
    ASSERT_EQ(w.status(), 201) << w.body();
  }

  platform::Status Sync(SkillSyncResult& out, const std::string& project = "") {
    return service->SyncSkills(platform::Context::Background(), std::string(kMe), project, out);
  }

  platform::http::RecordingWriter Call(std::string method, std::string target, std::string body = "",
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::http::RecordingWriter w;
    platform::http::Request r = RequestTo(std::move(method), target, std::move(body));
    r.header.Set(routes::kAccountHeader, std::string(kMe));
    for (auto& [k, v] : headers) r.header.Set(k, v);
    handler(w, r);
    return w;
  }
};

}  // namespace brevon::skills::testing
