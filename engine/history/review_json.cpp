/*
 * Turns reviews, their diffs and pauses, and branch origins into ordered JSON and back. The
 * writers put keys in a fixed order and leave out many empty or false values, which the readers
 * then restore as defaults. ReviewFromJson runs its steps in sequence on one Status: each step
 * runs if the one before succeeded, so the first error is returned and the half-filled record is
 * dropped. Nested objects and lists go through ReadRecord and ReadList, which check the outer JSON
 * type and hand each value to a small decoder.
 */
#include <utility>

#include "engine/history/records.h"
#include "engine/history/review.h"
#include "platform/json/fields.h"

namespace brevon::history {

namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Leaving the key out loses nothing, since reading an absent key gives the empty string again.
// Keys such as "target" and "name" bypass this and are written even when empty.
void PutString(json::Ordered& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}

// An object-valued field of `record`: absent or null leaves `out` alone.
template <class T, class F>
Status ReadRecord(const json::Value& obj, std::string_view record, std::string_view key, std::string_view type, T& out,
                  F decode) {
  const json::Value* v = json::Find(obj, key);
  if (!v || v->is_null()) return platform::Ok();
  if (!v->is_object()) return Fail(json::FieldTypeError(*v, record, key, type));
  auto r = decode(*v);
  if (!r) return Fail(r.error());
  // Assigned after the decoder succeeded, so an error leaves `out` as it was. For the optional
  // pause this also engages it: "pause":{} gives an empty pause, while null or no key gives none.
  out = std::move(*r);
  return platform::Ok();
}

// A list field of `record`: null gives an empty list.
template <class T, class F>
Status ReadList(const json::Value& obj, std::string_view record, std::string_view key, std::string_view type,
                std::vector<T>& out, F decode) {
  const json::Value* v = json::Find(obj, key);
  if (!v) return platform::Ok();
  // Cleared after the check for a missing key, so an absent list keeps what `out` held while null
  // empties it. If the second item fails to decode, the first stays in `out`, so callers must
  // discard the record on error.
  out.clear();
  if (v->is_null()) return platform::Ok();
  if (!v->is_array()) return Fail(json::FieldTypeError(*v, record, key, type));
  for (const auto& item : *v) {
    auto r = decode(item);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return platform::Ok();
}

// Checks a list element before its fields are read. Null and an object both give a default T, so
// the caller has to test for null itself and stop there.
template <class T>
Result<T> Decoded(const json::Value& v, std::string_view type) {
  if (v.is_null()) return T{};
  if (!v.is_object()) return Fail(json::ValueTypeError(v, type));
  return T{};
}

// Does not check for null or a non-object, because ReadRecord has done so before calling it.
Result<QuotaPause> PauseFrom(const json::Value& v) {
  QuotaPause p;
  Status s = json::ReadFields(v, "QuotaPause",
                              {{"reason", &p.Reason},
                               {"window", &p.Window},
                               {"resetsAt", &p.ResetsAt},
                               {"teamMode", &p.TeamMode},
                               {"teamExecute", &p.TeamExecute}});
  if (!s) return Fail(s.error());
  return p;
}

Result<ReviewTool> ToolFrom(const json::Value& v) {
  auto t = Decoded<ReviewTool>(v, "store.ReviewTool");
  // A null element counts as an element: "tools":[null] gives one empty tool, not an empty list.
  if (!t || v.is_null()) return t;
  Status s = json::ReadFields(v, "ReviewTool",
                              {{"callId", &t->CallID},
                               {"name", &t->Name},
                               {"arguments", &t->Arguments},
                               {"output", &t->Output},
                               {"isError", &t->IsError}});
  if (!s) return Fail(s.error());
  return t;
}

Result<ReviewDiffLine> LineFrom(const json::Value& v) {
  auto l = Decoded<ReviewDiffLine>(v, "store.ReviewDiffLine");
  if (!l || v.is_null()) return l;
  Status s = json::ReadFields(v, "ReviewDiffLine", {{"kind", &l->Kind}, {"text", &l->Text}});
  if (!s) return Fail(s.error());
  return l;
}

Result<ReviewDiff> DiffFrom(const json::Value& v) {
  auto d = Decoded<ReviewDiff>(v, "store.ReviewDiff");
  if (!d || v.is_null()) return d;
  Status s = json::ReadFields(v, "ReviewDiff",
                              {{"callId", &d->CallID},
                               {"target", &d->Target},
                               {"added", &d->Added},
                               {"removed", &d->Removed},
                               {"worktree", &d->Worktree}});
  // Lines are read after the plain fields, so a wrong "added" is reported before a wrong line.
  if (s) s = ReadList(v, "ReviewDiff", "lines", "[]store.ReviewDiffLine", d->Lines, LineFrom);
  if (!s) return Fail(s.error());
  return d;
}

// A null warning becomes an empty string. The error names the element type "string", where a
// "warnings" that is no list at all is reported against "[]string".
Result<std::string> StringFrom(const json::Value& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(json::FieldTypeError(v, "Review", "warnings", "string"));
  return v.get<std::string>();
}

}  // namespace

json::Ordered ToJson(const ReviewDiff& d) {
  json::Ordered j = json::Ordered::object();
  PutString(j, "callId", d.CallID);
  j["target"] = d.Target;
  j["added"] = d.Added;
  j["removed"] = d.Removed;
  // An empty list writes no key, and ReadList leaves the new record's list empty when the key is
  // absent, so the round trip holds.
  if (!d.Lines.empty()) {
    json::Ordered lines = json::Ordered::array();
    for (const ReviewDiffLine& l : d.Lines) lines.push_back(json::Ordered{{"kind", l.Kind}, {"text", l.Text}});
    j["lines"] = std::move(lines);
  }
  PutString(j, "worktree", d.Worktree);
  return j;
}

json::Ordered ToJson(const QuotaPause& pause) {
  json::Ordered p = json::Ordered::object();
  PutString(p, "reason", pause.Reason);
  PutString(p, "window", pause.Window);
  PutString(p, "resetsAt", pause.ResetsAt);
  if (pause.TeamMode) p["teamMode"] = true;
  if (pause.TeamExecute) p["teamExecute"] = true;
  return p;
}

json::Ordered ToJson(const Review& r) {
  json::Ordered o = json::Ordered::object();
  // Tests whether there is a pause, not whether it has content: a pause with every field empty is
  // written as "pause":{} and reads back as a pause.
  if (r.Pause) o["pause"] = ToJson(*r.Pause);
  PutString(o, "turnId", r.TurnID);
  // Written even when 0, as are the summary's first five counts, so a reader need not tell zero
  // from missing.
  o["assistantSeq"] = r.AssistantSeq;
  o["status"] = r.Status;
  if (r.Stopped) o["stopped"] = true;
  if (r.Recoverable) o["recoverable"] = true;
  PutString(o, "error", r.Error);
  if (!r.Warnings.empty()) o["warnings"] = r.Warnings;
  json::Ordered ver = json::Ordered::object();
  ver["status"] = r.Verification.Status;
  PutString(ver, "output", r.Verification.Output);
  o["verification"] = std::move(ver);
  o["summary"] = json::Ordered{{"steps", r.Summary.Steps},
                               {"toolCalls", r.Summary.ToolCalls},
                               {"filesChanged", r.Summary.FilesChanged},
                               {"linesAdded", r.Summary.LinesAdded},
                               {"linesRemoved", r.Summary.LinesRemoved}};
  // Added to the summary already placed in `o`, so it comes last there. Zero and negative counts
  // are both left out.
  if (r.Summary.OutputTokens > 0) o["summary"]["outputTokens"] = r.Summary.OutputTokens;
  if (!r.Tools.empty()) {
    json::Ordered tools = json::Ordered::array();
    for (const ReviewTool& t : r.Tools) {
      json::Ordered j = json::Ordered::object();
      PutString(j, "callId", t.CallID);
      j["name"] = t.Name;
      PutString(j, "arguments", t.Arguments);
      PutString(j, "output", t.Output);
      if (t.IsError) j["isError"] = true;
      tools.push_back(std::move(j));
    }
    o["tools"] = std::move(tools);
  }
  if (!r.Diffs.empty()) {
    json::Ordered diffs = json::Ordered::array();
    for (const ReviewDiff& d : r.Diffs) diffs.push_back(ToJson(d));
    o["diffs"] = std::move(diffs);
  }
  return o;
}

Result<Review> ReviewFromJson(const json::Value& v) {
  Review r;
  // A JSON null is a default review and no error; its AssistantSeq is then 0, not the -1 that
  // stands for no message.
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "store.Review"));
  Status s = ReadRecord(v, "Review", "pause", "store.QuotaPause", r.Pause, PauseFrom);
  if (s) {
    s = json::ReadFields(v, "Review",
                         {{"turnId", &r.TurnID},
                          {"assistantSeq", &r.AssistantSeq},
                          {"status", &r.Status},
                          {"stopped", &r.Stopped},
                          {"recoverable", &r.Recoverable},
                          {"error", &r.Error}});
  }
  if (s) s = ReadList(v, "Review", "warnings", "[]string", r.Warnings, StringFrom);
  if (s) {
    s = ReadRecord(
        v, "Review", "verification", "store.ReviewVerification", r.Verification,
        [&](const json::Value& o) -> Result<ReviewVerification> {
          // Starts from the current value, so a key missing from the object keeps its default, and
          // a failed read changes just this copy.
          ReviewVerification ver = r.Verification;
          Status t = json::ReadFields(o, "ReviewVerification", {{"status", &ver.Status}, {"output", &ver.Output}});
          if (!t) return Fail(t.error());
          return ver;
        });
  }
  if (s) {
    s = ReadRecord(v, "Review", "summary", "store.ReviewSummary", r.Summary,
                   [&](const json::Value& o) -> Result<ReviewSummary> {
                     ReviewSummary sum = r.Summary;
                     Status t = json::ReadFields(o, "ReviewSummary",
                                                 {{"steps", &sum.Steps},
                                                  {"toolCalls", &sum.ToolCalls},
                                                  {"filesChanged", &sum.FilesChanged},
                                                  {"linesAdded", &sum.LinesAdded},
                                                  {"linesRemoved", &sum.LinesRemoved},
                                                  {"outputTokens", &sum.OutputTokens}});
                     if (!t) return Fail(t.error());
                     return sum;
                   });
  }
  if (s) s = ReadList(v, "Review", "tools", "[]store.ReviewTool", r.Tools, ToolFrom);
  if (s) s = ReadList(v, "Review", "diffs", "[]store.ReviewDiff", r.Diffs, DiffFrom);
  // The single exit for errors of all the steps above; `r` may be partly filled here and is not
  // returned.
  if (!s) return Fail(s.error());
  return r;
}

json::Ordered ToJson(const Origin& o) {
  // All three keys are written, even when empty or zero.
  return json::Ordered{{"session_id", o.SessionID}, {"at_seq", o.AtSeq}, {"at", o.At}};
}

// Follows ReviewFromJson: null gives an empty origin, any other non-object is an error naming the
// type.
Result<Origin> OriginFromJson(const json::Value& v) {
  Origin o;
  if (v.is_null()) return o;
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "store.Origin"));
  Status s = json::ReadFields(v, "Origin", {{"session_id", &o.SessionID}, {"at_seq", &o.AtSeq}, {"at", &o.At}});
  if (!s) return Fail(s.error());
  return o;
}

}  // namespace brevon::history
