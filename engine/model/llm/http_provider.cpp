/*
 * Sends chat completion, model list and audit requests to a gateway and turns the replies into
 * typed results or readable errors. NewEndpointRequest builds each request and picks base URL and
 * credential as a pair; HttpClient supplies the client that sends it. A completion runs from
 * EncodeChatRequest through SendChat, which passes on only 2xx replies, to Complete, which reads
 * the answer whole. When a completion or model list is refused, ResponseError consumes the body to
 * explain why, and for completions StatusError then adds advice by status unless a typed error was
 * already found.
 */
#include "engine/model/llm/http_provider.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "engine/model/llm/json_read.h"
#include "engine/model/wire/encode.h"
#include "platform/crypto.h"
#include "platform/text/quote.h"
#include "platform/text/timefmt.h"
#include "platform/text/utf8.h"

namespace brevon::llm {

namespace {

using platform::Error;
using platform::Fail;
using platform::json::Ordered;
using platform::json::Value;
namespace http = platform::http;

// Applies only when no Client is configured; a configured one keeps its own options.
constexpr auto kDefaultTimeout = std::chrono::seconds(300);
// Used when MaxErrorBodyBytes is zero or negative.
constexpr size_t kDefaultErrorBody = 4096;
constexpr size_t kDecisionBody = 16384;
constexpr size_t kFailedDecisionBody = 2048;
constexpr std::string_view kLabel = "Brevon AI";

std::string TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// Returns a view into the argument, which must outlive the result.
std::string_view TrimLeft(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

// "<" followed by "!", "/", "?" or an ASCII letter anywhere in the text.
bool LooksLikeHTML(std::string_view s) {
  // Comparing i + 1 rather than size() - 1 keeps s[i + 1] in range and avoids unsigned wraparound
  // on empty text.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '<') continue;
    // The next character decides: "<p" counts as markup, while "a < b" and a final "<" do not.
    const char c = s[i + 1];
    if (c == '!' || c == '/' || c == '?' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

bool IsBlank(std::string_view s) { return platform::utf8::TrimSpace(s).empty(); }

// The server part of a URL for the user to read: the userinfo, query and
// fragment never show, since a key may hide in any of them.
std::string ShownAddress(std::string_view url) {
  // Cut first, so that a "/" or "@" inside the query or fragment is not taken for part of the
  // address.
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = url.find('/', host);
  const size_t at = url.substr(0, path).find('@', host);
  std::string out(url.substr(0, host));
  out += url.substr(at == std::string_view::npos ? host : at + 1);
  return out;
}

// When a 429 says to come back, as a UTC time; empty when it does not say
// it in seconds.
std::string RetryAfterTime(std::string_view header) {
  header = platform::utf8::TrimSpace(header);
  // Nine digits at most keep the sum far from overflow. The date form of the header is longer than
  // that and ends here too.
  if (header.empty() || header.size() > 9) return "";
  int64_t seconds = 0;
  for (char c : header) {
    // Refuses signs and fractions as well, so "-5" and "1.5" give no time instead of a wrong one.
    if (c < '0' || c > '9') return "";
    seconds = seconds * 10 + (c - '0');
  }
  // The wait counts from the moment the reply is handled; the floor drops fractions of a second.
  return platform::timefmt::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                          std::chrono::seconds(seconds));
}

// Why a completion reply that was not 2xx failed, in a sentence the user can
// act on, and whether sending it again may help: a client error other than
// a timeout (408) or a rate limit (429) comes back the same however often it
// is sent. `text` stays the error's own text for the process log.
ServiceError StatusError(int status, const std::string& text, bool account, std::string_view retry_after) {
  ServiceError se;
  se.Display = text;
  if (status == 401 || status == 403) {
    se.Code = "access_denied";
    se.Message = account ? fmt::format("The model server refused your sign-in ({}). Sign in again.", status)
                         : fmt::format(
                               "The model server refused the API key ({}). Set it in the QUARNEL_API_KEY environment "
                               "variable or as \"apiKey\" in ~/.velto/config.json, then restart Brevon AI Reridav.",
                               status);
  } else if (status == 404) {
    se.Code = "invalid_request";
    se.Message = "The model server has no such path (404). Check that the Gateway URL in Settings ends in /v1.";
  } else if (status == 429) {
    se.Code = "service_unavailable";
    se.CanRetry = true;
    const std::string until = RetryAfterTime(retry_after);
    se.Message = until.empty() ? "The model server is limiting requests (429). Try again in a moment."
                               : "The model server is limiting requests (429) until " + until + ".";
  } else if (status == 408 || status >= 500) {
    se.Code = "service_unavailable";
    se.CanRetry = true;
    se.Message = fmt::format("The model server failed ({}). Try again shortly.", status);
  } else {
    // StatusText may know no phrase for a code. The space goes in only with a phrase, giving "(409
    // Conflict)" or just "(499)".
    std::string reason(http::StatusText(status));
    if (!reason.empty()) reason.insert(0, " ");
    if (status >= 400 && status < 500) {
      se.Code = "invalid_request";
      se.Message = fmt::format("The model server did not accept the request ({}{}).", status, reason);
    } else {
      // Reached by codes below 400, such as a redirect handed back as the reply; SendChat has
      // already let 2xx through.
      se.Code = "service_unavailable";
      se.CanRetry = true;
      se.Message = fmt::format("The model server gave an unexpected answer ({}{}).", status, reason);
    }
  }
  return se;
}

// A whole, non-negative count; anything else is passed over.
std::optional<int64_t> Count(const Value& v) {
  // Must come before the signed test, which also holds for unsigned values: a count above the
  // int64 maximum would otherwise be converted to a wrong number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    return i >= 0 ? std::optional<int64_t>(i) : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just under 2^63, about 9.223e18, so the cast is defined. 12.0 gives 12, 12.5
    // gives nothing, and NaN fails the first comparison.
    if (d >= 0 && std::trunc(d) == d && d < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string FreshCallID() {
  if (auto hex = platform::crypto::RandomHex(12)) return "call_" + *hex;
  // Without the random source a process-wide counter with the clock still
  // gives ids no other call of this process shares.
  static std::atomic<uint64_t> counter{0};
  // The atomic counter gives concurrent callers different numbers; the clock sets apart a later
  // process, whose counter starts at 0 again.
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("call_{:x}_{:x}", static_cast<uint64_t>(now), counter.fetch_add(1));
}

// Gathers the nested and top-level fields into one flat table, then looks up each count under the
// names different gateways use. Null or a non-object gives a default Usage.
Usage ParseUsage(const Value* usage) {
  Usage u;
  if (usage == nullptr || !usage->is_object()) return u;
  // The pointers refer into `usage`, so the table must not outlive it. std::less<> allows lookup
  // by string_view without building a string.
  std::map<std::string, const Value*, std::less<>> flat;
  auto nested = [&](const char* key, std::string_view prefix) {
    auto it = usage->find(key);
    if (it == usage->end() || !it->is_object()) return;
    for (auto f = it->begin(); f != it->end(); ++f) flat[std::string(prefix) + f.key()] = &f.value();
  };
  nested("prompt_tokens_details", "");
  nested("server_tool_use", "server_tool_use.");
  // The prefix keeps the origin in the name, which is why the reasoning lookup below also lists
  // "completion_tokens_details.reasoning_tokens".
  nested("completion_tokens_details", "completion_tokens_details.");
  // Runs last so that a top-level field replaces a nested one stored under the same name.
  for (auto f = usage->begin(); f != usage->end(); ++f) flat[f.key()] = &f.value();

  auto read = [&](std::initializer_list<std::string_view> keys) -> std::optional<int64_t> {
    for (std::string_view k : keys) {
      auto it = flat.find(k);
      if (it == flat.end()) continue;
      // A name that is present but holds no usable count does not end the search: with
      // "completion_tokens" null and "output_tokens" 7, the result is 7.
      if (auto c = Count(*it->second)) return c;
    }
    return std::nullopt;
  };
  const auto output = read({"completion_tokens", "output_tokens"});
  const auto reasoning = read({"reasoning_tokens", "completion_tokens_details.reasoning_tokens"});
  const auto searches = read({"web_search_requests", "server_tool_use.web_search_requests"});
  const auto hit = read({"prompt_cache_hit_tokens", "cached_tokens", "cache_read_input_tokens"});
  const auto miss = read({"prompt_cache_miss_tokens"});
  const auto write = read({"cache_write_tokens", "cache_creation_input_tokens"});
  const auto prompt = read({"prompt_tokens", "input_tokens"});

  u.OutputTokens = output.value_or(0);
  u.ReasoningTokens = reasoning.value_or(0);
  u.WebSearches = searches.value_or(0);
  // Either cache count shows that the gateway reports caching, so the prompt is split into read,
  // written and uncached parts.
  if (hit || miss) {
    u.CacheReadTokens = hit.value_or(0);
    u.CacheWriteTokens = write.value_or(0);
    // The prompt total includes the cached parts: 100 with 60 read and 10 written leaves 30
    // uncached. Where a gateway's total leaves them out, zero is the floor. Without a total, the
    // reported misses stand in.
    u.UncachedInputTokens =
        prompt ? std::max<int64_t>(0, *prompt - u.CacheReadTokens - u.CacheWriteTokens) : miss.value_or(0);
  } else if (prompt) {
    // With no hit or miss count, only writes are taken off: a prompt of 100 with 10 written leaves
    // 90.
    u.CacheWriteTokens = write.value_or(0);
    u.UncachedInputTokens = std::max<int64_t>(0, *prompt - u.CacheWriteTokens);
  }
  return u;
}

// The base a completion request went to: its URL without the endpoint.
static std::string_view BaseOf(std::string_view url) {
  // The result is a view into `url`. A URL that does not end in the endpoint comes back unchanged.
  constexpr std::string_view kEndpoint = "/chat/completions";
  if (url.ends_with(kEndpoint)) url.remove_suffix(kEndpoint.size());
  return url;
}

// `own` is storage lent by the caller: it is filled only when no Client is configured, and the
// returned reference may point into it, so it must live until the request has been sent.
const http::Client& HTTPProvider::HttpClient(std::optional<http::Client>& own) const {
  if (Client) return *Client;
  own.emplace(http::Client::Options{.timeout = kDefaultTimeout});
  return *own;
}

platform::Result<http::ClientRequest> HTTPProvider::NewEndpointRequest(const platform::Context& ctx,
                                                                       std::string_view method, std::string_view path,
                                                                       std::optional<std::string> body) const {
  std::string base = BaseURL;
  std::string credential = APIKey;
  if (OAuth && !OAuthBaseURL.empty()) {
    // A failed or empty token is no failure: the configured key is used.
    if (auto token = OAuth->AccessToken(ctx); token && !token->empty()) {
      // Token and base change together, so the sign-in token goes only to OAuthBaseURL and the
      // configured key only to BaseURL.
      credential = *token;
      base = OAuthBaseURL;
    }
  }
  // Still needed after SendChat's own check: with only OAuthBaseURL set, a failed token leaves the
  // base empty here.
  if (base.empty()) return Fail(Error("llm: BaseURL is required"));
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = TrimRight(base, '/') + "/" + std::string(TrimLeft(path, '/'));
  if (auto st = http::CheckURL(req.url); !st) return Fail(platform::Wrap("llm: building request", st.error()));
  if (body) req.body = std::move(*body);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  // Without a credential the header is left out altogether, which SendChat relies on when it works
  // out whose credential was refused.
  if (!credential.empty()) req.header.Set("Authorization", "Bearer " + credential);
  if (!SessionID.empty()) req.header.Set("X-Session-Id", SessionID);
  return req;
}

// On success the optional always holds a request; failures are passed on unchanged.
platform::Result<std::optional<http::ClientRequest>> HTTPProvider::EndpointRequest(
    const platform::Context& ctx, std::string_view method, std::string_view path,
    std::optional<std::string> body) const {
  auto req = NewEndpointRequest(ctx, method, path, std::move(body));
  if (!req) return Fail(req.error());
  return std::optional<http::ClientRequest>(std::move(*req));
}

platform::Result<std::string> HTTPProvider::EncodeChatRequest(const wire::Request& req, bool stream) const {
  // An ordered object that grows copies (not moves) the members it already
  // holds: with room for every key from the start, the conversation under
  // "messages" is never copied.
  Ordered body = Ordered::object();
  // At most nine keys are set below. Whoever adds keys past the tenth must raise this, or the
  // growth copies the messages.
  body.get_ref<Ordered::object_t&>().reserve(10);
  // A model named in the request wins over the provider's own.
  body["model"] = req.Model.empty() ? Model : req.Model;
  Ordered messages = Ordered::array();
  for (const wire::Outbound& m : wire::Messages(req)) {
    auto j = wire::ToJson(m);
    // One message that cannot be encoded fails the whole request, so a conversation is never sent
    // with a gap.
    if (!j) return Fail(platform::Wrap("llm: encoding request", j.error()));
    messages.push_back(std::move(*j));
  }
  body["messages"] = std::move(messages);
  // Optional settings are left out when empty or zero, so the gateway applies its own defaults.
  if (!req.Tools.empty()) {
    Ordered tools = Ordered::array();
    for (const wire::OutboundTool& t : wire::ToolDeclarations(req.Tools)) {
      auto j = wire::ToJson(t);
      if (!j) return Fail(platform::Wrap("llm: encoding request", j.error()));
      tools.push_back(std::move(*j));
    }
    body["tools"] = std::move(tools);
  }
  if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
  if (!req.WebSearch.empty()) body["web_search"] = req.WebSearch;
  if (req.WebSearchUses != 0) body["web_search_uses"] = req.WebSearchUses;
  body["stream"] = stream;
  // A stream reports token usage only when asked to.
  if (stream) body["stream_options"] = Ordered{{"include_usage", true}};
  const std::string& effort = req.ReasoningEffort;
  // "default" and "auto" both leave the effort to the gateway, so no "reasoning" key is sent for
  // them.
  if (!effort.empty() && effort != "default" && effort != "auto") body["reasoning"] = Ordered{{"effort", effort}};
  return platform::json::Encode(body);
}

platform::Result<http::ClientResponse> HTTPProvider::SendChat(const platform::Context& ctx, const wire::Request& req,
                                                              bool stream) const {
  // Fails before the conversation is encoded when neither base could serve.
  if (BaseURL.empty() && OAuthBaseURL.empty()) return Fail(Error("llm: BaseURL is required"));
  auto body = EncodeChatRequest(req, stream);
  if (!body) return Fail(body.error());
  auto hreq = NewEndpointRequest(ctx, "POST", "/chat/completions", std::move(*body));
  if (!hreq) return Fail(hreq.error());
  if (stream) hreq->header.Set("Accept", "text/event-stream");
  std::optional<http::Client> own;
  auto resp = HttpClient(own).Send(ctx, *hreq);
  if (!resp) {
    // Retried like any transport failure; the sentence names where the
    // request went, which is what a user with their own server must check.
    ServiceError se;
    se.Code = "service_unavailable";
    se.Message = "Could not reach the model server at " + ShownAddress(BaseOf(hreq->url)) + ".";
    se.CanRetry = true;
    se.Display = "llm: transport: " + resp.error().message();
    return Fail(Error::WithPayload(se.Display, se, &resp.error()));
  }
  if (resp->status() < 200 || resp->status() > 299) {
    Error err = ResponseError(kLabel, *resp);
    // A typed error, such as a context limit, is kept as it is: StatusError would replace its code
    // with a general one, and callers could no longer act on it.
    if (platform::As<ServiceError>(err) != nullptr) return Fail(err);
    const std::string auth = hreq->header.Get("Authorization");
    // NewEndpointRequest does not report which credential it chose, so it is read back from the
    // header: one that differs from the configured key came from the sign-in. This decides between
    // "Sign in again" and advice about the key.
    const bool account = !auth.empty() && auth != "Bearer " + APIKey;
    return Fail(MakeError(StatusError(resp->status(), err.message(), account, resp->header().Get("Retry-After"))));
  }
  return resp;
}

platform::Result<Response> HTTPProvider::Complete(const platform::Context& ctx, const wire::Request& req) {
  auto resp = SendChat(ctx, req, false);
  if (!resp) return Fail(resp.error());
  auto body = detail::ReadAnswerBody(*resp);
  if (!body) return Fail(body.error());
  return detail::ConsumeBufferedResponse(*body);
}

// Reads the body from `resp`, so the caller cannot read it again afterwards. The result is a plain
// error unless the body describes a resumable limit or a context overflow.
Error HTTPProvider::ResponseError(std::string_view label, http::ClientResponse& resp) const {
  const size_t limit = MaxErrorBodyBytes > 0 ? static_cast<size_t>(MaxErrorBodyBytes) : kDefaultErrorBody;
  std::string bytes;
  while (bytes.size() < limit) {
    // Asks only for the room left under the limit. A long body is therefore cut, and cut JSON no
    // longer parses below.
    auto n = resp.Read(bytes, limit - bytes.size());
    if (!n || *n == 0) break;  // a read error keeps what was read
  }
  const int status = resp.status();
  std::string status_text(http::StatusText(status));
  if (status_text.empty()) status_text = "Request failed";
  const std::string html_detail = status_text + ". The gateway returned an HTML error page. Please retry shortly.";
  // A view into `bytes`, which must stay unchanged from here on.
  const std::string_view body_text = platform::utf8::TrimSpace(bytes);

  std::string detail;
  const std::string content_type = platform::utf8::ToLowerASCII(resp.header().Get("Content-Type"));
  // The content is checked as well as the header, since an error page may arrive under another
  // type.
  if (content_type.find("text/html") != std::string::npos || LooksLikeHTML(body_text)) {
    detail = html_detail;
  } else {
    detail = status_text;
    auto doc = platform::json::Parse(bytes);
    if (!doc || !doc->is_object()) {
      // Text opening with a bracket is broken or cut JSON, or an array, and would tell the user
      // little; the status phrase stays instead. Other text is shown as it came.
      if (!body_text.empty() && body_text.front() != '{' && body_text.front() != '[') detail = std::string(body_text);
    } else {
      // Three layouts are brought to one: {"error":{"message":"x"}}, {"message":"x"} and
      // {"error":"x"} all end with "message" in `source`.
      Value source;
      auto err = doc->find("error");
      if (err == doc->end()) {
        source = *doc;
      } else if (err->is_object()) {
        source = *err;
      } else {
        source = Value{{"message", *err}};
      }
      auto text_of = [&](const char* key) -> std::string {
        auto it = source.find(key);
        if (it == source.end() || !it->is_string()) return "";
        std::string v = it->get<std::string>();
        // Missing, non-string and blank fields all come back empty, so they never replace the
        // status phrase or add an empty suffix.
        return IsBlank(v) ? "" : v;
      };
      if (std::string msg = text_of("message"); !msg.empty()) detail = msg;
      // A message "Slow down" with code "rate_limit" becomes "Slow down; code=rate_limit".
      for (const char* key : {"code", "type", "window", "resets_at"}) {
        if (std::string v = text_of(key); !v.empty()) detail += fmt::format("; {}={}", key, v);
      }
    }
    if (LooksLikeHTML(detail)) detail = html_detail;
  }

  std::string collapsed;
  // Line breaks and runs of spaces become single spaces, which keeps the error on one line.
  for (std::string_view f : platform::utf8::Fields(detail)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += f;
  }
  if (platform::utf8::RuneCount(collapsed) > 512) {
    // 509 runes and three dots make 512. Counting runes, not bytes, avoids cutting a character in
    // half.
    collapsed = std::string(platform::utf8::TruncateRunes(collapsed, 509)) + "...";
  }
  std::string text = fmt::format("llm: {} returned {}: {}", label, status, collapsed);
  if (status == 429) {
    // Parsed from the raw body, since `text` has lost the fields. A limit that is not resumable
    // falls through to the plain error, which SendChat turns into a retryable one.
    if (auto se = EventError(bytes); se && se->Resumable()) {
      se->Display = text;
      return MakeError(*se);
    }
  }
  // Gateways report an overflowing conversation as a 400. As a plain error
  // it would be sent again unchanged until the turn fails, and every later
  // turn of the conversation the same way; as the context-limit error it
  // makes the turn compact the conversation and try once more.
  if (status == 400) {
    if (auto se = EventError(bytes); se && se->Code == "context_limit") {
      se->Display = text;
      return MakeError(*se);
    }
  }
  return Error(text);
}

// Success means at least one card, each with a trimmed, non-empty ID, in the order the gateway
// listed them.
platform::Result<std::vector<ModelCard>> HTTPProvider::Models(const platform::Context& ctx) const {
  auto hreq = NewEndpointRequest(ctx, "GET", "/models", std::nullopt);
  if (!hreq) return Fail(hreq.error());
  std::optional<http::Client> own;
  auto resp = HttpClient(own).Send(ctx, *hreq);
  if (!resp) return Fail(platform::Wrap("llm: listing models", resp.error()));
  if (resp->status() < 200 || resp->status() > 299) return Fail(ResponseError("model list", *resp));
  auto body = resp->ReadAll();
  if (!body) return Fail(platform::Wrap("llm: decoding model list", body.error()));
  auto doc = platform::json::ParseFirst(*body);
  if (!doc) return Fail(platform::Wrap("llm: decoding model list", doc.error()));
  std::vector<ModelCard> cards;
  auto decoded = detail::DecodeModelList(*doc, cards);
  if (!decoded) return Fail(platform::Wrap("llm: decoding model list", decoded.error()));
  std::vector<ModelCard> kept;
  for (ModelCard& c : cards) {
    // Trimmed before the test, so that an ID made only of spaces is dropped too.
    c.ID = std::string(platform::utf8::TrimSpace(c.ID));
    if (!c.ID.empty()) kept.push_back(std::move(c));
  }
  if (kept.empty()) return Fail(Error("llm: the Gateway returned no enabled models"));
  return kept;
}

platform::Result<DecisionResponse> HTTPProvider::Decide(const platform::Context& ctx, std::string_view model,
                                                        std::string_view state) const {
  // Parsed so that the state goes in as a JSON value, not as a quoted string, with its keys in
  // order. Malformed state fails here, before anything is sent.
  auto state_value = platform::json::ParseOrdered(state);
  if (!state_value) {
    return Fail(platform::Wrap(
        "llm: encoding the audit state",
        Error("json: error calling MarshalJSON for type json.RawMessage: " + state_value.error().message())));
  }
  Ordered body;
  body["model"] = std::string(model);
  body["state"] = std::move(*state_value);
  auto hreq = NewEndpointRequest(ctx, "POST", "/audit/command", platform::json::Encode(body));
  if (!hreq) return Fail(hreq.error());
  std::optional<http::Client> own;
  auto resp = HttpClient(own).Send(ctx, *hreq);
  if (!resp) return Fail(platform::Wrap("llm: audit transport", resp.error()));
  if (resp->status() < 200 || resp->status() > 299) {
    (void)resp->ReadAll(kFailedDecisionBody);
    // Only the status is reported; the body of a refused check does not reach the error.
    return Fail(platform::Errorf("llm: audit check returned {}", resp->status()));
  }
  auto text = resp->ReadAll(kDecisionBody);
  if (!text) return Fail(platform::Wrap("llm: reading the audit decision", text.error()));
  auto doc = platform::json::ParseFirst(*text);
  if (!doc) return Fail(platform::Wrap("llm: reading the audit decision", doc.error()));
  DecisionResponse d;
  auto decoded = detail::DecodeDecision(*doc, d);
  // An answer that cannot be decoded is an error and never a default decision, so the caller has
  // to handle a missing verdict.
  if (!decoded) return Fail(platform::Wrap("llm: reading the audit decision", decoded.error()));
  return d;
}

}  // namespace brevon::llm
