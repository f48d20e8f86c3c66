#include "engine/model/llm/http_provider.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/fake_gateway.h"
#include "testkit/fake_token_source.h"

namespace brevon::llm {
namespace {

using platform::Context;
using testkit::FakeGateway;
using testkit::FakeTokenSource;
using testkit::Reply;

wire::Request Hello() {
  wire::Request r;
  r.Messages = {conversation::Message{"user", {conversation::Text("hi")}, "", false}};
  return r;
}

// A loopback port that nothing listens on any more.
int DeadPort() {
  FakeGateway gone;
  return gone.port();
}

std::shared_ptr<HTTPProvider> ProviderFor(const FakeGateway& gw) {
  auto p = std::make_shared<HTTPProvider>();
  p->BaseURL = gw.base_url() + "/gw";
  p->APIKey = "key-1";
  p->Model = "default-model";
  return p;
}

TEST(HTTPProvider, ChoosesBaseAndCredential) {
  struct Case {
    const char* name;
    std::optional<std::string> token;  // nullopt: the source fails
    bool with_source;
    std::string api_key;
    std::string want_path;
    std::string want_auth;  // "" means no Authorization header
  };
  const std::vector<Case> cases = {
      {"account token on the account base", "tok-9", true, "key-1", "/acct/app/v1/chat/completions", "Bearer tok-9"},
      {"failing source falls back to the key", std::nullopt, true, "key-1", "/gw/chat/completions", "Bearer key-1"},
      {"empty token falls back to the key", "", true, "key-1", "/gw/chat/completions", "Bearer key-1"},
      {"no source", "", false, "key-1", "/gw/chat/completions", "Bearer key-1"},
      {"empty key sends no Authorization", "", false, "", "/gw/chat/completions", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGateway gw;
    gw.PushChat(Reply::Completion("ok"));
    auto p = ProviderFor(gw);
    p->BaseURL = gw.base_url() + "/gw/";  // trailing "/" and leading "/" give one "/"
    p->OAuthBaseURL = gw.base_url() + "/acct/app/v1";
    p->APIKey = tc.api_key;
    auto source = std::make_shared<FakeTokenSource>(tc.token.value_or(""));
    if (!tc.token) source->SetError("not signed in");
    if (tc.with_source) p->OAuth = source;
    auto r = p->Complete(Context::Background(), Hello());
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = gw.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, tc.want_path);
    EXPECT_EQ(reqs[0].HasHeader("Authorization"), !tc.want_auth.empty());
    EXPECT_EQ(reqs[0].Header("Authorization"), tc.want_auth);
    EXPECT_EQ(source->calls(), tc.with_source ? 1 : 0);
  }
}

TEST(HTTPProvider, RequestBytes) {
  FakeGateway gw;
  gw.PushChat(Reply::Completion("ok"));
  gw.PushChat(Reply::Stream(testkit::EventStream().Text("ok").Done()));
  auto p = ProviderFor(gw);
  p->SessionID = "sess-1";
  wire::Request req = Hello();
  req.Provider = "gateway";
  req.System = "sys";
  req.Tools = {{"read", "Reads.", R"({"type":"object"})", true}};
  req.MaxTokens = 32768;
  req.WebSearch = "auto";
  req.WebSearchUses = 3;
  req.ReasoningEffort = "high";
  ASSERT_TRUE(p->Complete(Context::Background(), req));
  ASSERT_TRUE(p->Stream(Context::Background(), req, nullptr));
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string common =
      R"({"model":"default-model","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Reads.","parameters":{"type":"object"}}}],)"
      R"("max_tokens":32768,"web_search":"auto","web_search_uses":3,)";
  EXPECT_EQ(reqs[0].body, common + R"("stream":false,"reasoning":{"effort":"high"}})");
  EXPECT_EQ(reqs[1].body,
            common + R"("stream":true,"stream_options":{"include_usage":true},"reasoning":{"effort":"high"}})");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].Header("Accept"), i == 0 ? "application/json" : "text/event-stream");
    EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer key-1");
    EXPECT_EQ(reqs[i].Header("X-Session-Id"), "sess-1");
    // Nothing else from our side (Host and Content-Length are the wire's own).
    for (const auto& [name, value] : reqs[i].headers) {
      static const std::set<std::string> allowed = {"Content-Type", "Accept", "Authorization",
                                                    "X-Session-Id", "Host",   "Content-Length"};
      EXPECT_TRUE(allowed.contains(name)) << name << ": " << value;
    }
  }
}

TEST(HTTPProvider, ReasoningEffortAndModel) {
  struct Case {
    std::string effort, model, want_tail;
  };
  const std::vector<Case> cases = {
      {"", "", R"({"model":"default-model",)"},
      {"default", "m2", R"({"model":"m2",)"},
      {"auto", "", R"({"model":"default-model",)"},
  };
  HTTPProvider p;
  p.Model = "default-model";
  for (const Case& tc : cases) {
    wire::Request req = Hello();
    req.ReasoningEffort = tc.effort;
    req.Model = tc.model;
    auto body = p.EncodeChatRequest(req, false);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->starts_with(tc.want_tail)) << *body;
    EXPECT_EQ(body->find("reasoning"), std::string::npos) << tc.effort;
  }
}

TEST(HTTPProvider, ErrorReplies) {
  const std::string detail600(600, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    std::string code;  // of the ServiceError every reply gives
    bool retry;
    std::string says;  // what the user reads, for a reply classified by its status
  };
  const std::vector<Case> cases = {
      {"html page", Reply::Text(502, "text/html", "<html><body>Bad</body></html>"),
       "llm: Brevon AI returned 502: Bad Gateway. The gateway returned an HTML error page. Please retry shortly.",
       "service_unavailable", true, "Brevon AI: The model server failed (502). Try again shortly."},
      {"json error object",
       Reply::Json({{"error", {{"message", "messages must not be empty"}, {"code", "invalid_request"}}}}, 400),
       "llm: Brevon AI returned 400: messages must not be empty; code=invalid_request", "invalid_request", false,
       "Brevon AI: The model server did not accept the request (400 Bad Request)."},
      {"unknown status, empty body", Reply::Text(520, "text/plain", ""), "llm: Brevon AI returned 520: Request failed",
       "service_unavailable", true, "Brevon AI: The model server failed (520). Try again shortly."},
      {"html-like json message", Reply::Json({{"message", "<p>oops</p>"}}, 520),
       "llm: Brevon AI returned 520: Request failed. The gateway returned an HTML error page. Please retry shortly.",
       "service_unavailable", true, ""},
      {"plain text body", Reply::Text(503, "text/plain", "  upstream\n\n  busy   now "),
       "llm: Brevon AI returned 503: upstream busy now", "service_unavailable", true, ""},
      {"string error", Reply::Json({{"error", "  "}, {"type", "x"}}, 500),
       "llm: Brevon AI returned 500: Internal Server Error", "service_unavailable", true, ""},
      {"long detail", Reply::Json({{"error", {{"message", detail600}}}}, 500),
       "llm: Brevon AI returned 500: " + std::string(509, 'x') + "...", "service_unavailable", true, ""},
      {"rate limit", Reply::Json({{"error", {{"message", "slow down"}, {"code", "rate_limit_exceeded"}}}}, 429),
       "llm: Brevon AI returned 429: slow down; code=rate_limit_exceeded", "temporary_rate_limit", true, ""},
      {"weekly quota",
       Reply::Json({{"error",
                     {{"message", "quota"},
                      {"type", "quota_exceeded"},
                      {"window", "weekly"},
                      {"resets_at", "2026-12-20T10:30:00.25+02:00"}}}},
                   429),
       "llm: Brevon AI returned 429: quota; type=quota_exceeded; window=weekly; resets_at=2026-12-20T10:30:00.25+02:00",
       "request_limit", false, ""},
      {"429 that is no limit", Reply::Json({{"error", {{"message", "bad"}, {"code", "invalid_request"}}}}, 429),
       "llm: Brevon AI returned 429: bad; code=invalid_request", "service_unavailable", true,
       "Brevon AI: The model server is limiting requests (429). Try again in a moment."},
      {"400 for a conversation too long",
       Reply::Json({{"error",
                     {{"message", "maximum context length is 128000 tokens"},
                      {"type", "invalid_request_error"},
                      {"code", "context_length_exceeded"}}}},
                   400),
       "llm: Brevon AI returned 400: maximum context length is 128000 tokens; code=context_length_exceeded; "
       "type=invalid_request_error",
       "context_limit", false, ""},
      {"context limit only in a 500",
       Reply::Json({{"error", {{"message", "m"}, {"code", "context_length_exceeded"}}}}, 500),
       "llm: Brevon AI returned 500: m; code=context_length_exceeded", "service_unavailable", true, ""},
      {"redirect is not followed",
       [] {
         Reply r = Reply::Text(302, "text/plain", "");
         r.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
         return r;
       }(),
       "llm: Brevon AI returned 302: Found", "service_unavailable", true,
       "Brevon AI: The model server gave an unexpected answer (302 Found)."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGateway gw;
    gw.PushChat(tc.reply);
    gw.PushChat(tc.reply);
    auto p = ProviderFor(gw);
    auto complete = p->Complete(Context::Background(), Hello());
    auto stream = p->Stream(Context::Background(), Hello(), nullptr);
    for (const auto* r : {&complete, &stream}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), tc.want);
      const ServiceError* se = platform::As<ServiceError>(r->error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Code, tc.code);
      EXPECT_EQ(se->Display, tc.want);
      EXPECT_EQ(se->Retryable(), tc.retry);
      if (!tc.says.empty()) {
        EXPECT_EQ("Brevon AI: " + se->Message, tc.says);
      }
    }
    EXPECT_EQ(gw.Requests().size(), 2u);
  }
}

// A user who runs their own model server reads what to fix from the
// sentence; a reply that will not change when sent again is sent once.
TEST(HTTPProvider, StatusRepliesNameTheirCause) {
  struct Case {
    const char* name;
    int status;
    bool signed_in;
    std::string retry_after;
    std::string says;  // a prefix of the message
    bool retry;
  };
  const std::vector<Case> cases = {
      {"wrong key", 401, false, "",
       "The model server refused the API key (401). Set it in the QUARNEL_API_KEY environment variable", false},
      {"key without access", 403, false, "", "The model server refused the API key (403).", false},
      {"expired sign-in", 401, true, "", "The model server refused your sign-in (401).", false},
      {"wrong base URL", 404, false, "",
       "The model server has no such path (404). Check that the Gateway URL in Settings ends in /v1.", false},
      {"unprocessable", 422, false, "", "The model server did not accept the request (422 Unprocessable Entity).",
       false},
      {"timeout", 408, false, "", "The model server failed (408).", true},
      {"rate limited for a while", 429, false, "120", "The model server is limiting requests (429) until 20", true},
      {"rate limited, date form", 429, false, "Wed, 21 Oct 2026 07:28:00 GMT",
       "The model server is limiting requests (429). Try again in a moment.", true},
      {"server down", 503, false, "", "The model server failed (503). Try again shortly.", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGateway gw;
    Reply reply = Reply::Json({{"error", {{"message", "nope"}}}}, tc.status);
    if (!tc.retry_after.empty()) reply.headers = {{"Retry-After", tc.retry_after}};
    gw.PushChat(reply);
    auto p = ProviderFor(gw);
    if (tc.signed_in) {
      p->OAuthBaseURL = gw.base_url() + "/acct/app/v1";
      p->OAuth = std::make_shared<FakeTokenSource>("tok-1");
    }
    auto r = p->Complete(Context::Background(), Hello());
    ASSERT_FALSE(r);
    // The process log keeps the server's own words.
    EXPECT_EQ(r.error().message(), fmt::format("llm: Brevon AI returned {}: nope", tc.status));
    const ServiceError* se = platform::As<ServiceError>(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_TRUE(se->Message.starts_with(tc.says)) << se->Message;
    EXPECT_EQ(se->Retryable(), tc.retry);
    EXPECT_FALSE(se->Resumable());
  }
}

TEST(HTTPProvider, UnreachableServerIsNamedWithoutItsSecrets) {
  const int dead_port = DeadPort();
  HTTPProvider dead;
  dead.BaseURL = "http://user:secret@127.0.0.1:" + std::to_string(dead_port) + "/v1?key=k";
  auto r = dead.Stream(Context::Background(), Hello(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("llm: transport: ")) << r.error().message();
  const ServiceError* se = platform::As<ServiceError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Message, "Could not reach the model server at http://127.0.0.1:" + std::to_string(dead_port) + "/v1.");
  EXPECT_TRUE(se->Retryable());

  // A cancelled request stays recognisable as one.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  cancel();
  FakeGateway gw;
  auto p = ProviderFor(gw);
  auto c = p->Complete(ctx, Hello());
  ASSERT_FALSE(c);
  EXPECT_TRUE(platform::Is(c.error(), platform::ErrCanceled())) << c.error().message();
}

TEST(HTTPProvider, QuotaWindowsNameTheAllowance) {
  auto se = EventError(
      R"({"error":{"type":"insufficient_quota","window":"weekly","resets_at":"2026-12-20T10:30:00.25+02:00"}})");
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Code, "request_limit");
  EXPECT_EQ(se->Window, "weekly");
  EXPECT_EQ(se->ResetsAt, "2026-12-20T08:30:00Z");
  EXPECT_EQ(se->Message, "The weekly allowance cannot cover this request. Resets at 2026-12-20T08:30:00Z.");
  EXPECT_FALSE(se->Retryable());
  EXPECT_TRUE(se->Resumable());

  auto h5 = EventError(R"({"error":{"code":"quota","window":"h5","resets_at":"soon"}})");
  ASSERT_TRUE(h5);
  EXPECT_EQ(h5->Message, "The five-hour allowance cannot cover this request.");
  EXPECT_EQ(h5->ResetsAt, "");

  auto other = EventError(R"({"error":{"code":"quota","window":"monthly"}})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Message, "The request limit has been reached. Check account limits before retrying.");
  EXPECT_EQ(other->Window, "");
  EXPECT_EQ(other->Text(), "Brevon AI: " + other->Message);

  struct Case {
    const char* doc;
    std::optional<std::string> code;
  };
  for (const Case& tc : std::vector<Case>{
           {R"({"error":{"code":"concurrency_limit"}})", "temporary_rate_limit"},
           {R"({"error":{"type":"authentication_error"}})", "access_denied"},
           {R"({"error":{"code":"context_length_exceeded"}})", "context_limit"},
           {R"({"error":{"code":"INVALID_ARGUMENT"}})", "invalid_request"},
           {R"({"error":"boom"})", "service_unavailable"},
           {R"({"error":null})", std::nullopt},
           {R"({"code":"rate_limit"})", std::nullopt},
           {R"([1])", std::nullopt},
       }) {
    auto got = EventError(tc.doc);
    EXPECT_EQ(got ? std::optional<std::string>(got->Code) : std::nullopt, tc.code) << tc.doc;
  }
}

TEST(HTTPProvider, DecodesCompletions) {
  FakeGateway gw;
  gw.PushChat(Reply::Completion(
      "Hello", {{"c1", "read", R"({"path":"a"})"}, {"", "glob", "  \n"}, {"", "ls", "{}"}, {"c4", "", "{}"}},
      {{"prompt_tokens", 10}, {"completion_tokens", 4}}, "tool_calls"));
  auto p = ProviderFor(gw);
  auto r = p->Complete(Context::Background(), Hello());
  ASSERT_TRUE(r) << r.error().message();
  const auto& c = r->Message.Content;
  ASSERT_EQ(c.size(), 4u);  // the nameless call is dropped
  EXPECT_EQ(r->Message.Role, "assistant");
  EXPECT_EQ(c[0], conversation::Text("Hello"));
  EXPECT_EQ(c[1], conversation::ToolCall("c1", "read", R"({"path":"a"})"));
  EXPECT_EQ(c[2].Name, "glob");
  EXPECT_EQ(c[2].Arguments, "{}");
  // Calls that came without an id get fresh, distinct ones.
  EXPECT_TRUE(c[2].CallID.starts_with("call_")) << c[2].CallID;
  EXPECT_TRUE(c[3].CallID.starts_with("call_")) << c[3].CallID;
  EXPECT_NE(c[2].CallID, c[3].CallID);
  EXPECT_EQ(r->Usage.UncachedInputTokens, 10);
  EXPECT_EQ(r->Usage.OutputTokens, 4);
}

// An invalid byte or a lone surrogate in a whole answer was refused and
// retried until the turn failed; it reads as U+FFFD. Arguments of any depth
// stay the model's bytes (the tool refuses them, not the answer).
TEST(HTTPProvider, WholeAnswersReadOutsideTextAsGoDoes) {
  const std::string fffd = "\xef\xbf\xbd";
  std::string deep_args;
  for (int i = 0; i < 100'000; ++i) deep_args += R"({"a":)";
  deep_args += "1" + std::string(100'000, '}');
  FakeGateway gw;
  gw.PushChat(Reply::Text(200, "application/json", "{\"choices\":[{\"message\":{\"content\":\"a\xff\\ud83d.\"}}]}"));
  gw.PushChat(Reply::Completion("", {{"c1", "read", deep_args}}));
  auto p = ProviderFor(gw);
  auto text = p->Complete(Context::Background(), Hello());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->Message.Content, std::vector<conversation::Block>{conversation::Text("a" + fffd + fffd + ".")});
  auto call = p->Complete(Context::Background(), Hello());
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->Message.Content, std::vector<conversation::Block>{conversation::ToolCall("c1", "read", deep_args)});
}

TEST(HTTPProvider, CompletionFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    bool service_error = false;
  };
  const std::vector<Case> cases = {
      {"not json", Reply::Text(200, "application/json", "nope"), "llm: decoding response: "},
      {"no choices", Reply::Json({{"choices", nlohmann::json::array()}}), "llm: response contained no choices"},
      {"error without choices", Reply::Json({{"error", {{"code", "context_length_exceeded"}}}}),
       "Brevon AI: This conversation exceeds the model context limit. Reduce the context before continuing.", true},
      {"content of another kind", Reply::Json({{"choices", {{{"message", {{"content", 7}}}}}}}),
       "llm: unrecognised message content: "},
      {"nothing usable", Reply::Completion("", {{"c1", "", "{}"}}, {{"completion_tokens", 9}}, "length"),
       R"(llm: the response contained neither text nor a tool call (finish_reason="length", output_tokens=9))"},
      {"invalid arguments", Reply::Completion("", {{"c1", "read", "{oops"}}),
       R"(llm: tool call "read" carried invalid argument JSON)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeGateway gw;
    gw.PushChat(tc.reply);
    auto r = ProviderFor(gw)->Complete(Context::Background(), Hello());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(tc.want)) << r.error().message();
    EXPECT_EQ(platform::As<ServiceError>(r.error()) != nullptr, tc.service_error);
  }

  // Content given as text parts is joined without separators.
  FakeGateway gw;
  gw.PushChat(Reply::Json(
      {{"choices",
        {{{"message",
           {{"content",
             {{{"type", "text"}, {"text", "ab"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "cd"}}}}}}}}}}));
  auto parts = ProviderFor(gw)->Complete(Context::Background(), Hello());
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->Message.Content, std::vector<conversation::Block>{conversation::Text("abcd")});
}

TEST(HTTPProvider, TransportAndConfigurationFailures) {
  HTTPProvider none;
  auto r = none.Complete(Context::Background(), Hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: BaseURL is required");
  auto s = none.Stream(Context::Background(), Hello(), nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "llm: BaseURL is required");

  HTTPProvider bad;
  bad.BaseURL = "http://[::1";
  auto b = bad.Complete(Context::Background(), Hello());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("llm: building request: ")) << b.error().message();

  const int dead_port = DeadPort();
  HTTPProvider dead;
  dead.BaseURL = "http://127.0.0.1:" + std::to_string(dead_port);
  auto d = dead.Complete(Context::Background(), Hello());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("llm: transport: Post \"http://127.0.0.1:")) << d.error().message();
  auto m = dead.Models(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("llm: listing models: ")) << m.error().message();
  auto a = dead.Decide(Context::Background(), "m", "{}");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("llm: audit transport: ")) << a.error().message();
}

TEST(HTTPProvider, Models) {
  FakeGateway gw;
  auto p = ProviderFor(gw);
  gw.Push("/models",
          Reply::Json(
              {{"data",
                {{{"id", " m1 "}, {"description", "first"}, {"context_window", 200000}, {"max_output_tokens", 32000}},
                 {{"id", "  "}},
                 {{"id", "m2"}}}}}));
  gw.Push("/models", Reply::Json({{"data", {{{"id", ""}}}}}));
  gw.Push("/models", Reply::Text(500, "text/plain", "down"));
  gw.Push("/models", Reply::Json({{"data", "x"}}));

  auto cards = p->Models(Context::Background());
  ASSERT_TRUE(cards) << cards.error().message();
  EXPECT_EQ(*cards, (std::vector<ModelCard>{{"m1", "first", 200000, 32000}, {"m2", "", 0, 0}}));
  auto reqs = gw.Requests("/models");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  auto empty = p->Models(Context::Background());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "llm: the Gateway returned no enabled models");
  auto failed = p->Models(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "llm: model list returned 500: down");
  auto wrong = p->Models(Context::Background());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("llm: decoding model list: ")) << wrong.error().message();
}

TEST(HTTPProvider, Decide) {
  FakeGateway gw;
  auto p = ProviderFor(gw);
  gw.Push("/audit/command",
          Reply::Json({{"decision", "allow"}, {"confidence", 0.9}, {"risk", "low"}, {"authorized", true}}));
  gw.Push("/audit/command", Reply::Text(403, "text/plain", "no"));
  gw.Push("/audit/command", Reply::Text(200, "application/json", "{\"decision\":\"" + std::string(20000, 'a') + "\"}"));

  auto d = p->Decide(Context::Background(), "rev-model", R"({"command":"ls","cwd":"/w"})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, (DecisionResponse{"allow", 0.9, "low", true}));
  auto reqs = gw.Requests("/audit/command");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/gw/audit/command");
  EXPECT_EQ(reqs[0].body, R"({"model":"rev-model","state":{"command":"ls","cwd":"/w"}})");

  auto refused = p->Decide(Context::Background(), "m", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "llm: audit check returned 403");
  auto cut = p->Decide(Context::Background(), "m", "{}");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("llm: reading the audit decision: ")) << cut.error().message();
  auto bad_state = p->Decide(Context::Background(), "m", "{nope");
  ASSERT_FALSE(bad_state);
  EXPECT_TRUE(bad_state.error().message().starts_with("llm: encoding the audit state: "))
      << bad_state.error().message();
  EXPECT_EQ(gw.Requests("/audit/command").size(), 3u);
}

TEST(ParseUsage, NormalisesProviderKeys) {
  struct Case {
    const char* json;
    Usage want;
  };
  const std::vector<Case> cases = {
      {R"({"prompt_tokens":1000,"prompt_tokens_details":{"cached_tokens":800},"completion_tokens":50})",
       {200, 800, 0, 50, 0, 0}},
      {R"({"input_tokens":100,"cache_read_input_tokens":30,"cache_creation_input_tokens":20,"output_tokens":5})",
       {50, 30, 20, 5, 0, 0}},
      {R"({"prompt_cache_hit_tokens":10,"prompt_cache_miss_tokens":90})", {90, 10, 0, 0, 0, 0}},
      {R"({"completion_tokens_details":{"reasoning_tokens":12}})", {0, 0, 0, 0, 12, 0}},
      {R"({"completion_tokens":-3,"output_tokens":7})", {0, 0, 0, 7, 0, 0}},
      {R"({"completion_tokens":2.5,"output_tokens":7})", {0, 0, 0, 7, 0, 0}},
      {R"({"completion_tokens":"9","output_tokens":null})", {0, 0, 0, 0, 0, 0}},
      {R"({"server_tool_use":{"web_search_requests":2}})", {0, 0, 0, 0, 0, 2}},
      {R"({"cache_creation_input_tokens":40})", {0, 0, 0, 0, 0, 0}},
      {R"({"prompt_tokens":30,"cache_write_tokens":40})", {0, 0, 40, 0, 0, 0}},
      {R"({"prompt_tokens":5,"cached_tokens":4,"prompt_tokens_details":{"cached_tokens":1}})", {1, 4, 0, 0, 0, 0}},
  };
  for (const Case& tc : cases) {
    auto v = platform::json::Parse(tc.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(ParseUsage(&*v), tc.want) << tc.json;
  }
  EXPECT_EQ(ParseUsage(nullptr), Usage{});
}

}  // namespace
}  // namespace brevon::llm
