// A classified gateway failure: what went wrong in words for the user, and
// whether a retry or a later resumption may help. It travels as the payload
// of a platform::Error, found with platform::As<ServiceError>(err) anywhere
// in a cause chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::llm {

struct ServiceError {
  // "request_limit", "temporary_rate_limit", "access_denied",
  // "context_limit", "invalid_request", "service_unavailable" or
  // "invalid_response".
  std::string Code;
  std::string Message;
  bool CanRetry = false;
  // For an exhausted allowance: "h5" or "weekly"; else empty.
  std::string Window;
  // For an exhausted allowance: the reset time in UTC, RFC 3339 without
  // fractional seconds; empty when unknown.
  std::string ResetsAt;
  // When set, the error's whole text.
  std::string Display;

  // Display when set, else "Brevon AI: " and Message.
  std::string Text() const;
  bool Retryable() const { return CanRetry; }
  // An exhausted allowance or a rate window: the turn can resume later.
  bool Resumable() const { return Code == "request_limit" || Code == "temporary_rate_limit"; }

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// The error value carrying `se`, whose message is se.Text().
platform::Error MakeError(const ServiceError& se);

// The ServiceError of a code, with the code's message and retry flag.
ServiceError ServiceErrorFor(std::string_view code);

// Reads an error the gateway reported inside a JSON document: an object
// whose "error" is present and not null. Nothing for anything else.
std::optional<ServiceError> EventError(std::string_view json_text);
// The same for a document already decoded.
std::optional<ServiceError> EventErrorOf(const platform::json::Value& doc);

}  // namespace brevon::llm
