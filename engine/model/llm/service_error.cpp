/*
 * Sorts the errors a gateway reports into a small fixed set of codes, each with its own user text
 * and retry flag. EventError parses the text and passes the document to EventErrorOf, which
 * matches the reported code and type against kRules and builds the result through ServiceErrorFor
 * from kCodes. The gateway's own message is not read, so its wording does not reach the user.
 */
#include "engine/model/llm/service_error.h"

#include <array>

#include "platform/json/json.h"
#include "platform/text/timefmt.h"
#include "platform/text/utf8.h"

namespace brevon::llm {

namespace {

struct CodeInfo {
  std::string_view code;
  std::string_view message;
  bool can_retry;
};

// Must keep its "service_unavailable" entry: ServiceErrorFor falls back to it by calling itself
// and would recurse without end if it were gone.
constexpr std::array<CodeInfo, 7> kCodes = {{
    {"request_limit", "The request limit has been reached. Check account limits before retrying.", false},
    {"temporary_rate_limit",
     "Request traffic is temporarily limited. Retry after current requests finish or the rate window resets.", true},
    {"access_denied", "The request was not authorized. Check your sign-in and model access.", false},
    {"context_limit", "This conversation exceeds the model context limit. Reduce the context before continuing.",
     false},
    {"invalid_request", "The service could not accept this request. Review the request before retrying.", false},
    {"service_unavailable", "The service could not complete this request. Please retry shortly.", true},
    {"invalid_response", "The service returned conflicting completion data. Please retry.", true},
}};

// Unused word slots stay empty views. The matching loop has to skip them, since searching for an
// empty string succeeds in any probe.
struct Rule {
  std::array<std::string_view, 4> words;
  std::string_view code;
};

// First match wins; the probe is "<code> <type>" in lower case.
constexpr std::array<Rule, 5> kRules = {{
    {{"quota"}, "request_limit"},
    {{"rate_limit", "concurrency_limit"}, "temporary_rate_limit"},
    {{"auth", "api_key", "permission", "access_denied"}, "access_denied"},
    {{"context_length", "context_window"}, "context_limit"},
    {{"invalid_request", "invalid_argument"}, "invalid_request"},
}};

// Anything but a string in an object reads as empty, so an "error" that is a bare string yields no
// code or type and ends up as "service_unavailable".
std::string StringField(const platform::json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string ServiceError::Text() const {
  if (!Display.empty()) return Display;
  return "Brevon AI: " + Message;
}

platform::Error MakeError(const ServiceError& se) { return platform::Error::WithPayload(se.Text(), se); }

ServiceError ServiceErrorFor(std::string_view code) {
  for (const CodeInfo& c : kCodes) {
    if (c.code == code) return ServiceError{std::string(c.code), std::string(c.message), c.can_retry, "", "", ""};
  }
  return ServiceErrorFor("service_unavailable");
}

// Text that does not parse gives nullopt, the same as a document without an error.
std::optional<ServiceError> EventError(std::string_view json_text) {
  auto doc = platform::json::Parse(json_text);
  if (!doc) return std::nullopt;
  return EventErrorOf(*doc);
}

std::optional<ServiceError> EventErrorOf(const platform::json::Value& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("error");
  if (it == doc.end() || it->is_null()) return std::nullopt;
  const platform::json::Value& err = *it;
  const std::string code = StringField(err, "code");
  const std::string type = StringField(err, "type");
  const std::string window = StringField(err, "window");
  const std::string resets_at = StringField(err, "resets_at");

  // Code and type are searched together, so rule order decides mixed cases: "insufficient_quota"
  // with "invalid_request_error" hits "quota" first and becomes "request_limit". The space keeps a
  // word from matching across the join.
  const std::string probe = platform::utf8::ToLowerASCII(code + " " + type);
  std::string_view chosen = "service_unavailable";
  for (const Rule& r : kRules) {
    bool hit = false;
    for (std::string_view w : r.words) hit = hit || (!w.empty() && probe.find(w) != std::string::npos);
    if (hit) {
      chosen = r.code;
      break;
    }
  }
  ServiceError se = ServiceErrorFor(chosen);
  // Only these two windows replace the general message; with another value or none, Window and
  // ResetsAt stay empty.
  if (se.Code == "request_limit" && (window == "h5" || window == "weekly")) {
    se.Window = window;
    se.Message =
        std::string("The ") + (window == "h5" ? "five-hour" : "weekly") + " allowance cannot cover this request.";
    // A missing or malformed time fails to parse, which leaves ResetsAt empty and the reset
    // sentence out.
    if (auto t = platform::timefmt::ParseRFC3339(resets_at)) {
      // Flooring drops the fraction, so a time ending in 03:04:05.9 is shown as 03:04:05.
      se.ResetsAt = platform::timefmt::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t));
      se.Message += " Resets at " + se.ResetsAt + ".";
    }
  }
  return se;
}

}  // namespace brevon::llm
