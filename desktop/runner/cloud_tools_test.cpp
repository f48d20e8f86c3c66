/*
 * Runs the registration hook and the tools it registers through the real cloud client, over HTTP
 * against a fake account service with a mounted fake workspace. Each test sets the catalogue or
 * queues a reply, registers tools into a registry that stands for one turn, and calls them by
 * name. It then compares the result text with what the fakes recorded, which shows whether a call
 * really left the process. Queued replies stand in for service failures and must be pushed before
 * the call they are meant for.
 */
#include "desktop/runner/cloud_tools.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "engine/tools/registry.h"
#include "desktop/turns/scripted_runner.h"
#include "desktop/accounts/account.h"
#include "desktop/accounts/session.h"
#include "desktop/accounts/test_util.h"
#include "testkit/fake_account.h"
#include "testkit/fake_workspace.h"
#include "testkit/temp_dir.h"

namespace brevon::runner {
namespace {

using testkit::FakeAccountService;
using testkit::FakeCloudWorkspace;
using testkit::Reply;
using Json = nlohmann::json;

// Names run from tool_0 to tool_(n-1), so Catalogue(3) has tool_0, tool_1 and tool_2 and anything
// above is missing.
Json Catalogue(int n) {
  Json entries = Json::array();
  for (int i = 0; i < n; ++i) {
    entries.push_back({{"name", "tool_" + std::to_string(i)},
                       {"description", "Tool " + std::to_string(i)},
                       {"parameters", {{"type", "object"}, {"properties", Json::object()}}}});
  }
  return entries;
}

// The real cloud workspace client, signed in as "7|acct_a" against the fake
// account service with a cloud workspace holding project p1.
class CloudToolsTest : public ::testing::Test {
 protected:
  // Declared before the session, whose initializer needs the service's URL and the directory; the
  // order of these members matters.
  FakeAccountService svc;
  std::shared_ptr<FakeCloudWorkspace> ws = std::make_shared<FakeCloudWorkspace>();
  testkit::TempDir dir{"brevon-cloud-tools"};
  std::shared_ptr<accounts::Session> session =
      accounts::NewSession(std::make_shared<accounts::FileStore>(dir / "session.json"), svc.base_url());
  // The fixture holds the only lasting strong reference outside the tools; the hook keeps a weak
  // one, so the client must stay here while a test registers.
  std::shared_ptr<cloud::Service> client;
  turns::testing::QuietEvents sink;
  platform::Context ctx = platform::Context::Background();

  // The tokens are saved before the client is built, so it starts out signed in and no test has to
  // go through a sign-in.
  void SetUp() override {
    svc.Mount(ws);
    ws->AddProject("p1");
    ASSERT_TRUE(session->Save(accounts::testing::IssuedTokens(svc, "7", "acct_a")).has_value());
    client = std::make_shared<cloud::Service>(accounts::AccountOf(session));
  }

  // The account ID joins the subject and the account with a bar, and must match the tokens saved
  // in SetUp. Project p1 exists in the fake workspace.
  turns::TurnRequest Request(std::vector<std::string> connections, bool files = false) {
    turns::TurnRequest r;
    r.MCPConnectionIDs = std::move(connections);
    r.UseProjectFiles = files;
    r.CloudProjectID = "p1";
    r.CloudAccountID = "7|acct_a";
    return r;
  }

  // Builds a new hook each time, as nothing is kept between turns except the client.
  platform::Status Register(tools::Registry& registry, const turns::TurnRequest& r) {
    return RegisterCloudTools(client)(ctx, registry, r, sink);
  }

  // Goes through the registry as a turn does. A tool reports its problems as error results, so a
  // failed Result here is itself a test failure.
  tools::Result Call(const tools::Registry& registry, std::string_view name, std::string_view args) {
    auto r = registry.Execute(ctx, name, args);
    EXPECT_TRUE(r.has_value());
    return r ? *r : tools::ErrorResult("no result");
  }

  // Counts at the account service, where a call answered by a queued reply is recorded as well.
  size_t Posts(std::string_view tool) const {
    return svc.Requests("/app/v1/workspace/tools/" + std::string(tool)).size();
  }
};

std::string TextOf(const tools::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// Covers the limits and refusals of set-up. Where several checks could refuse, a case breaks only
// the one it names, so the message identifies the check.
TEST_F(CloudToolsTest, RegistersWhatTheTurnSelected) {
  struct Case {
    const char* name;
    int catalogue;
    // May be empty, in which case the request stays as Request built it, with the one connection
    // c1.
    std::function<void(turns::TurnRequest&)> change;
    std::string error;  // empty: registers
    // When left empty for a case that registers, only the number of tools is compared.
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {"nothing asked", 3, [](turns::TurnRequest& r) { r.MCPConnectionIDs.clear(); }, "", {}},
      {"40 tools", 40, {}, "", {}},
      {"41 tools", 41, {}, "select fewer connected tools", {}},
      {"no entries", 0, {}, "", {}},
      {"no account",
       3,
       [](turns::TurnRequest& r) { r.CloudAccountID.clear(); },
       "choose a signed-in account for this workspace",
       {}},
      {"files without project",
       0,
       [](turns::TurnRequest& r) {
         // Without connections the catalogue is never loaded, which leaves the missing project as
         // the only reason to refuse.
         r.MCPConnectionIDs.clear();
         r.UseProjectFiles = true;
         r.CloudProjectID.clear();
       },
       "choose a cloud project to use its shared files",
       {}},
      {"files",
       0,
       [](turns::TurnRequest& r) {
         r.MCPConnectionIDs.clear();
         r.UseProjectFiles = true;
       },
       "",
       {"project_files_list", "project_files_read", "project_files_write"}},
      {"scheduled without names",
       3,
       [](turns::TurnRequest& r) { r.ScheduledMCP = true; },
       "select individual MCP tools for this local task",
       {}},
      {"scheduled name gone",
       3,
       [](turns::TurnRequest& r) {
         r.ScheduledMCP = true;
         // The catalogue of three ends at tool_2, so one of the two names is found and tool_9 is
         // not.
         r.ScheduledMCPTools = {"tool_1", "tool_9"};
       },
       "a selected scheduled MCP tool is no longer available; review this task",
       {}},
      {"scheduled selects",
       3,
       [](turns::TurnRequest& r) {
         r.ScheduledMCP = true;
         // The repeated tool_2 must count once: two distinct names are found, and two tools are
         // registered.
         r.ScheduledMCPTools = {"tool_2", "tool_0", "tool_2"};
       },
       "",
       {"tool_0", "tool_2"}},
  };
  for (auto& c : cases) {
    ws->SetTools(Catalogue(c.catalogue));
    turns::TurnRequest r = Request({"c1"});
    if (c.change) c.change(r);
    // A new registry for each case, since the names repeat and would clash with those of the case
    // before.
    tools::Registry registry;
    auto st = Register(registry, r);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // These refusals all come before the first Register call, so nothing may be left behind.
      EXPECT_TRUE(registry.Names().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    if (!c.names.empty()) {
      EXPECT_EQ(registry.Names(), c.names) << c.name;
    } else {
      // Expects no tools if the case cleared the connections, otherwise the full catalogue, such
      // as 40.
      EXPECT_EQ(registry.Names().size(), r.MCPConnectionIDs.empty() ? 0u : static_cast<size_t>(c.catalogue)) << c.name;
    }
  }
}

TEST_F(CloudToolsTest, SetUpFailuresOfTheService) {
  tools::Registry registry;
  // A tool that clashes with one already registered.
  ws->SetTools(Json::array({Catalogue(1)[0], Catalogue(1)[0]}));
  // The catalogue lists tool_0 twice, so the registry refuses the second, and the hook puts its
  // own prefix before that error.
  auto st = Register(registry, Request({"c1"}));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("loading selected MCP tools: ")) << st.error().message();

  // The queued reply is used in place of the workspace's own answer. Its "data" is a string, which
  // DecodeCatalogue rejects.
  svc.Push("/app/v1/workspace/tools", Reply::Json(Json{{"data", "nope"}}));
  // Can be shared by the remaining failures, because each of them stops before anything is
  // registered.
  tools::Registry r2;
  st = Register(r2, Request({"c1"}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Brevon AI could not load connected tools");

  svc.Push("/app/v1/workspace/tools", Reply::Json(Json::object(), 403));
  st = Register(r2, Request({"c1"}));
  ASSERT_FALSE(st.has_value());
  // The client's own message comes through without a prefix, unlike a clash in the registry.
  EXPECT_EQ(st.error().message(), "Workspace access is unavailable. Sign in again to review the requested permissions");

  // An empty weak pointer locks to null, just as one does after its client has been destroyed.
  std::weak_ptr<cloud::CloudToolClient> gone;
  st = RegisterCloudTools(gone)(ctx, r2, Request({"c1"}), sink);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "sign in to Brevon AI to use cloud workspace tools");
}

TEST_F(CloudToolsTest, AConnectionToolActsOncePerArguments) {
  ws->SetTools(Catalogue(2));
  tools::Registry registry;
  ASSERT_TRUE(Register(registry, Request({"c1", "c2"})).has_value());

  auto first = Call(registry, "tool_0", R"({"b": {"y": 1, "x": 2}, "a": "v"})");
  EXPECT_FALSE(first.IsError) << TextOf(first);
  // Same values with the keys in another order, at both levels, and without spaces: the key is the
  // same, so the stored result comes back and the service sees one call.
  auto again = Call(registry, "tool_0", R"({"a":"v","b":{"x":2,"y":1}})");
  EXPECT_EQ(again, first);
  ASSERT_EQ(ws->ToolCalls().size(), 1u);
  const auto call = ws->ToolCalls()[0];
  EXPECT_EQ(call.name, "tool_0");
  EXPECT_EQ(call.body["connection_ids"], Json::array({"c1", "c2"}));
  EXPECT_EQ(call.body["project_id"], "p1");
  EXPECT_EQ(call.body["scheduled"], false);
  EXPECT_FALSE(call.body.contains("tool_names"));
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(
      RE2::FullMatch(call.idempotency_key, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << call.idempotency_key;

  // Other arguments, or another tool, reach the service again.
  EXPECT_FALSE(Call(registry, "tool_0", R"({"a":"w"})").IsError);
  // Uses the first call's arguments on another tool. Stored results belong to one tool, so this is
  // the third call to reach the service.
  EXPECT_FALSE(Call(registry, "tool_1", R"({"a":"v","b":{"x":2,"y":1}})").IsError);
  EXPECT_EQ(ws->ToolCalls().size(), 3u);
  EXPECT_NE(ws->ToolCalls()[1].idempotency_key, call.idempotency_key);

  // Fails at parsing, before anything is stored or sent; the final count of 4 confirms that it
  // added no call.
  auto bad = Call(registry, "tool_0", "{not json");
  EXPECT_TRUE(bad.IsError);
  EXPECT_EQ(TextOf(bad), "Invalid MCP tool arguments");

  // A new turn asks the service again.
  tools::Registry next;
  // Registering again creates new tool objects with no stored results, so the first arguments are
  // sent once more: 3 calls become 4.
  ASSERT_TRUE(Register(next, Request({"c1", "c2"})).has_value());
  EXPECT_FALSE(Call(next, "tool_0", R"({"a":"v","b":{"x":2,"y":1}})").IsError);
  EXPECT_EQ(ws->ToolCalls().size(), 4u);
}

TEST_F(CloudToolsTest, AFailedCallIsNotRepeatedInTheTurn) {
  ws->SetTools(Catalogue(1));
  tools::Registry registry;
  ASSERT_TRUE(Register(registry, Request({"c1"})).has_value());
  // Queued for a single call: the later call with other arguments gets the workspace's normal
  // answer.
  svc.Push("/app/v1/workspace/tools/tool_0", Reply::Json(Json::object(), 503));
  auto failed = Call(registry, "tool_0", R"({"q":1})");
  EXPECT_TRUE(failed.IsError);
  // The first half is the tool's own prefix, and the second is the client's message for the 503.
  EXPECT_EQ(TextOf(failed),
            "Brevon AI could not complete this workspace action: Brevon AI could not complete this workspace request");
  ASSERT_EQ(Posts("tool_0"), 1u);

  // Only the spacing differs, so the key matches and the error stored before the failed call comes
  // back. The post count stays at 1.
  auto repeated = Call(registry, "tool_0", R"({ "q" : 1 })");
  EXPECT_TRUE(repeated.IsError);
  EXPECT_EQ(TextOf(repeated),
            "This MCP action already started for these arguments. Check the connected service before retrying in a "
            "new turn.");
  EXPECT_EQ(Posts("tool_0"), 1u);
  // Another value makes another key, so an earlier failure does not block the tool for the rest of
  // the turn.
  EXPECT_FALSE(Call(registry, "tool_0", R"({"q":2})").IsError);
  EXPECT_EQ(Posts("tool_0"), 2u);
}

TEST_F(CloudToolsTest, ScheduledCallsNameTheirTools) {
  ws->SetTools(Catalogue(3));
  turns::TurnRequest r = Request({"c1"});
  r.ScheduledMCP = true;
  r.ScheduledMCPTools = {"tool_1"};
  tools::Registry registry;
  ASSERT_TRUE(Register(registry, r).has_value());
  // The brackets of the list parameters are percent-encoded as %5B%5D, and only the account part
  // of "7|acct_a" is sent.
  EXPECT_EQ(svc.Requests("/app/v1/workspace/tools").back().query,
            "account_id=acct_a&connection_ids%5B%5D=c1&project_id=p1&scheduled=1&tool_names%5B%5D=tool_1");
  EXPECT_FALSE(Call(registry, "tool_1", "{}").IsError);
  ASSERT_EQ(ws->ToolCalls().size(), 1u);
  EXPECT_EQ(ws->ToolCalls()[0].body["scheduled"], true);
  // The selection travels with the call too, not just with the catalogue request.
  EXPECT_EQ(ws->ToolCalls()[0].body["tool_names"], Json::array({"tool_1"}));
}

TEST_F(CloudToolsTest, SharedFiles) {
  tools::Registry registry;
  ASSERT_TRUE(Register(registry, Request({}, true)).has_value());
  EXPECT_TRUE(registry.Get("project_files_list")->Definition().ReadOnly);
  EXPECT_FALSE(registry.Get("project_files_write")->Definition().ReadOnly);

  auto created = Call(registry, "project_files_write", R"({"name":"notes.csv","content":"a,b"})");
  ASSERT_FALSE(created.IsError) << TextOf(created);
  auto post = svc.Requests("/app/v1/workspace/projects/p1/files").back();
  EXPECT_EQ(post.method, "POST");
  // Compares the exact text: with no ID and a revision of 0, both fields are left out, and name
  // comes before content.
  EXPECT_EQ(post.body, R"({"name":"notes.csv","content":"a,b"})");
  ASSERT_EQ(ws->Files("p1").size(), 1u);
  const std::string id = ws->Files("p1")[0].id;

  // The ID turns the write into a PATCH, and revision 1 is that of the file just created; success
  // raises it to 2.
  auto updated = Call(registry, "project_files_write",
                      R"({"id":")" + id + R"(","name":"notes.csv","content":"a,b,c","revision":1})");
  ASSERT_FALSE(updated.IsError) << TextOf(updated);
  auto patch = svc.Requests("/app/v1/workspace/projects/p1/files/" + id).back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(ws->Files("p1")[0].content, "a,b,c");
  EXPECT_EQ(ws->Files("p1")[0].revision, 2);

  // Sends revision 1 again while the file is at 2, so the service refuses it. The read below still
  // finds "a,b,c", so nothing was overwritten.
  auto stale = Call(registry, "project_files_write",
                    R"({"id":")" + id + R"(","name":"notes.csv","content":"old","revision":1})");
  EXPECT_TRUE(stale.IsError);
  EXPECT_EQ(TextOf(stale),
            "Brevon AI could not complete this workspace action: This item changed or the action "
            "already started. Refresh before trying again");

  auto read = Call(registry, "project_files_read", R"({"id":")" + id + R"("})");
  ASSERT_FALSE(read.IsError);
  EXPECT_EQ(Json::parse(TextOf(read))["data"]["content"], "a,b,c");
  auto list = Call(registry, "project_files_list", "{}");
  ASSERT_FALSE(list.IsError);
  EXPECT_EQ(svc.Requests("/app/v1/workspace/projects/p1/files").back().method, "GET");
  EXPECT_EQ(Json::parse(TextOf(list))["data"].size(), 1u);

  struct Refusal {
    const char* tool;
    const char* args;
    std::string text;
  };
  // The first three are refused by the tool before any request. The ID "a b" passes the tool's
  // checks and is turned down by the client, which is why that text has the prefix.
  for (const Refusal& c : std::vector<Refusal>{
           {"project_files_read", "{}", "Choose an existing project file ID"},
           {"project_files_read", R"({"id":7})", "Invalid project file arguments"},
           {"project_files_write", "[1]", "Invalid project file arguments"},
           {"project_files_read", R"({"id":"a b"})",
            "Brevon AI could not complete this workspace action: invalid workspace tool request"},
       }) {
    auto r = Call(registry, c.tool, c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_EQ(TextOf(r), c.text) << c.args;
  }
}

}  // namespace
}  // namespace brevon::runner
