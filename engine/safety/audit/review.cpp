/*
 * Turns one proposed tool call and the conversation around it into a JSON case for a reviewer, and
 * turns the reviewer's JSON answer back into a ReviewResult, on which Allows gives the verdict.
 * The two case builders decode the raw arguments, redact the texts taken from them and from the
 * transcript, and only then encode, so the size limit is checked against the exact bytes in
 * Encoded. A command case that must not be sent comes back with Sendable false, a file case as
 * nullopt. RequireApproval is a separate path that words a question for the person.
 */
#include "engine/safety/audit/review.h"

#include "engine/safety/audit/approval.h"
#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/jsonargs.h"
#include "platform/json/fields.h"
#include "platform/text/utf8.h"

namespace brevon::audit {

namespace json = platform::json;

namespace {

bool knownRisk(std::string_view risk) { return risk == "low" || risk == "medium" || risk == "high"; }

bool isBlank(std::string_view s) { return platform::utf8::TrimSpace(s).empty(); }

// The list starts as an explicit array, so a case without messages still carries an empty list.
json::Ordered encodeMessages(const std::vector<std::string>& messages) {
  json::Ordered list = json::Ordered::array();
  for (const std::string& m : messages) list.push_back(m);
  return list;
}

// Called after the other keys are set, which keeps this key last. Because an empty list writes no
// key, BuildReviewState can clear the requests to save the bytes of the key as well.
void addApprovalRequests(json::Ordered& obj, const std::vector<ApprovalContext>& requests) {
  if (requests.empty()) return;
  json::Ordered list = json::Ordered::array();
  for (const ApprovalContext& a : requests) {
    json::Ordered item;
    item["question"] = a.Question;
    item["after_user_message"] = a.AfterUserMessage;
    list.push_back(std::move(item));
  }
  obj["approval_requests"] = std::move(list);
}

std::vector<std::string> redactAll(std::vector<std::string> texts) {
  for (std::string& t : texts) t = Redact(t);
  return texts;
}

}  // namespace

// Out-of-range confidence is refused, not clamped: 0.5 and 1.01 both fail. NaN fails too, since
// its comparisons are false.
bool ReviewResult::Allows() const {
  return Decision == "allow" && Confidence >= 0.51 && Confidence <= 1 && knownRisk(Risk) && Authorized;
}

std::string EncodeCommandReview(const CommandReview& c) {
  json::Ordered obj;
  obj["command"] = c.Command;
  obj["agent_reason"] = c.Reason;
  obj["workspace"] = c.Workspace;
  obj["user_messages"] = encodeMessages(c.UserMessages);
  addApprovalRequests(obj, c.ApprovalRequests);
  return json::Encode(obj);
}

std::string EncodeFileReview(const FileReview& c) {
  json::Ordered obj;
  obj["tool"] = c.Tool;
  obj["path"] = c.Path;
  obj["workspace"] = c.Workspace;
  obj["content_bytes"] = c.ContentBytes;
  obj["content_preview"] = c.ContentPreview;
  obj["user_messages"] = encodeMessages(c.UserMessages);
  addApprovalRequests(obj, c.ApprovalRequests);
  return json::Encode(obj);
}

std::optional<ReviewResult> DecodeReviewResult(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ReviewResult r;
  // ReviewedWorkspace is not among the fields read, so an answer cannot set it. When a field has
  // the wrong type the whole result is dropped, never returned half filled.
  if (!json::ReadFields(*parsed, "ReviewResult",
                        {{"decision", &r.Decision},
                         {"confidence", &r.Confidence},
                         {"risk", &r.Risk},
                         {"authorized", &r.Authorized}})) {
    return std::nullopt;
  }
  return r;
}

std::vector<std::string> HumanMessages(const Transcript& transcript) {
  std::vector<std::string> out;
  // Moving the text out requires that Turns() hands out a list of its own, because the case
  // builders walk the same transcript again for the approval questions.
  for (Turn& t : transcript.Turns()) {
    if (t.Role == "user" && t.Source == "user" && !isBlank(t.Text)) out.push_back(std::move(t.Text));
  }
  return out;
}

std::vector<ApprovalContext> ApprovalRequests(const Transcript& transcript) {
  std::vector<ApprovalContext> out;
  int64_t typed = 0;
  for (const Turn& t : transcript.Turns()) {
    if (t.Role == "user" && t.Source == "user") {
      // For the turns typed, blank, question, typed, question the two questions get 2 and 3.
      ++typed;
    } else if (t.Role == "assistant" && t.Source == "approval_request") {
      out.push_back(ApprovalContext{Redact(t.Text), typed});
    }
  }
  return out;
}

CommandCase commandReviewFromArgs(std::string_view raw_args, const Transcript& transcript, std::string_view workspace) {
  CommandCase out;
  auto fields = stringFields(raw_args, {"command", "reason"});
  // The values come back in the order the names were asked for, so index 0 is the command.
  if (!fields || isBlank((*fields)[0])) return out;
  CommandReview& c = out.Case;
  c.Command = Redact((*fields)[0]);
  c.Reason = Redact((*fields)[1]);
  c.Workspace = std::string(workspace);
  c.UserMessages = redactAll(HumanMessages(transcript));
  c.ApprovalRequests = ApprovalRequests(transcript);
  out.Encoded = EncodeCommandReview(c);
  // Encoded and Case stay filled when this is false, so a caller must test Sendable and not
  // whether Encoded is empty.
  out.Sendable = out.Encoded.size() <= kMaxReviewCaseBytes && !c.UserMessages.empty();
  return out;
}

std::optional<FileCase> fileReviewFromArgs(std::string_view raw_args, const Transcript& transcript,
                                           std::string_view workspace) {
  auto fields = stringFields(raw_args, {"path", "content"});
  if (!fields || isBlank((*fields)[0])) return std::nullopt;
  FileCase out;
  FileReview& c = out.Case;
  c.UserMessages = redactAll(HumanMessages(transcript));
  if (c.UserMessages.empty()) return std::nullopt;
  const std::string& content = (*fields)[1];
  c.Path = Redact((*fields)[0]);
  c.Workspace = std::string(workspace);
  c.ContentBytes = static_cast<int64_t>(content.size());
  c.ContentPreview = Redact(content);
  // The cut must follow the redaction: cutting first could split a credential at the limit and
  // leave a piece that Redact no longer recognizes.
  if (c.ContentPreview.size() > kContentPreviewBytes) c.ContentPreview.resize(kContentPreviewBytes);
  c.ApprovalRequests = ApprovalRequests(transcript);
  out.Encoded = EncodeFileReview(c);
  if (out.Encoded.size() > kMaxReviewCaseBytes) return std::nullopt;
  return out;
}

platform::Error RequireApproval(std::string_view raw_args, std::string_view workspace) {
  std::string command = Redact(stringField(raw_args, "command").value_or(""));
  std::string question =
      "May I run this command? Please explicitly approve or decline this activity before I proceed.\n\n```sh\n" +
      command + "\n```";
  if (!workspace.empty()) {
    question += "\n\nWorking folder: ";
    question += workspace;
  }
  return NewApprovalRequired(std::move(question));
}

}  // namespace brevon::audit
