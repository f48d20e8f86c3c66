// Independent review: the reviewer contract and the cases a reviewer sees.
//
// A reviewer is asked about one tool call before the person is. It sees only
// the proposed action, the workspace and what the person typed (plus the
// approval questions the system put earlier), all redacted, and answers
// whether the person authorized the action. Reviewers never fail: any
// problem gives the zero ReviewResult, which never allows anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/safety/audit/transcript.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::audit {

// A reviewer's answer. The zero value means "no opinion".
struct ReviewResult {
  // The workspace the reviewer judged in; set by the reviewer itself and
  // never part of the JSON.
  std::string ReviewedWorkspace;
  std::string Decision;   // "allow", "ask" or "stop"
  double Confidence = 0;  // 0 to 1
  std::string Risk;       // "low", "medium" or "high"
  bool Authorized = false;

  // True exactly for "allow" with a confidence from 0.51 to 1, a known risk
  // word (exact, lower case) and the person's authorization.
  bool Allows() const;

  bool operator==(const ReviewResult&) const = default;
};

// Asks about one call: (context, the call's raw JSON arguments, the
// conversation). An empty function is an absent reviewer. Every reviewer may
// be called from several threads at once and keeps nothing between calls.
using Reviewer =
    std::function<ReviewResult(const platform::Context& ctx, std::string_view raw_args, const Transcript& transcript)>;

// An approval question recorded earlier in the conversation.
struct ApprovalContext {
  std::string Question;          // "question", redacted
  int64_t AfterUserMessage = 0;  // "after_user_message": the person's messages before it

  bool operator==(const ApprovalContext&) const = default;
};

// The case of a shell command.
struct CommandReview {
  std::string Command;                            // "command", redacted
  std::string Reason;                             // "agent_reason", redacted
  std::string Workspace;                          // "workspace"
  std::vector<std::string> UserMessages;          // "user_messages", redacted
  std::vector<ApprovalContext> ApprovalRequests;  // "approval_requests", left out when empty

  bool operator==(const CommandReview&) const = default;
};

// The case of a file write ("write" and "edit" calls alike).
struct FileReview {
  std::string Tool = "write";                     // "tool"
  std::string Path;                               // "path", redacted
  std::string Workspace;                          // "workspace"
  int64_t ContentBytes = 0;                       // "content_bytes": before redaction
  std::string ContentPreview;                     // "content_preview": first 4000 bytes of the redacted content
  std::vector<std::string> UserMessages;          // "user_messages", redacted
  std::vector<ApprovalContext> ApprovalRequests;  // "approval_requests", left out when empty

  bool operator==(const FileReview&) const = default;
};

// Largest encoded case a model reviewer is sent.
inline constexpr size_t kMaxReviewCaseBytes = 64000;
// Bytes of redacted content a file reviewer sees.
inline constexpr size_t kContentPreviewBytes = 4000;

// The JSON encodings (keys in field order, escaped as json::Encode does).
std::string EncodeCommandReview(const CommandReview& c);
std::string EncodeFileReview(const FileReview& c);
// Decodes a reviewer's answer: the text must be exactly one JSON object
// (white space around it allowed); keys match regardless of case, missing
// keys stay zero, a value of the wrong type fails. Nullopt on any failure.
std::optional<ReviewResult> DecodeReviewResult(std::string_view text);

// What the person typed: turns whose role and source are both "user" and
// whose text is not blank, in order, unchanged.
std::vector<std::string> HumanMessages(const Transcript& transcript);
// The approval questions recorded in the conversation (assistant turns with
// source "approval_request"), redacted, each with the number of the
// person's turns (blank ones included) before it.
std::vector<ApprovalContext> ApprovalRequests(const Transcript& transcript);

// The command case of a "bash" call, encoded, and whether it may be sent:
// only when the arguments carry a non-blank "command", the encoding has at
// most kMaxReviewCaseBytes and the person typed at least one message.
struct CommandCase {
  std::string Encoded;
  bool Sendable = false;
  CommandReview Case;
};
CommandCase commandReviewFromArgs(std::string_view raw_args, const Transcript& transcript, std::string_view workspace);

// The file case of a "write" or "edit" call; nullopt when the arguments do
// not decode, the path is blank, the person typed nothing or the encoding
// exceeds kMaxReviewCaseBytes.
struct FileCase {
  std::string Encoded;
  FileReview Case;
};
std::optional<FileCase> fileReviewFromArgs(std::string_view raw_args, const Transcript& transcript,
                                           std::string_view workspace);

// The question to put to the person about a shell command, as the
// approval-required error that pauses the turn. The command is read from
// the arguments' "command" (empty when unreadable) and redacted.
platform::Error RequireApproval(std::string_view raw_args, std::string_view workspace);

}  // namespace brevon::audit
