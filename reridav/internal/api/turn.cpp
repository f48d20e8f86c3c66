/*
 * Decodes a turn request and live settings from JSON, and encodes the turn's results and reports
 * back into it. Both decoders take the same path: null gives the defaults, another non-object is
 * refused, then the field readers run in order and the first error is returned in place of the
 * struct. Encoding has no failure path of its own, but the rule for leaving a key out differs by
 * field, so an absent key and a zero value are not interchangeable. Diffs take one step more:
 * MakeDiffView turns line kinds into names before ToJson sees them.
 */
#include "reridav/internal/api/turn.h"

#include <fmt/format.h>

namespace brevon::api {

namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

platform::Error NotAnObject(const json::Value& v, std::string_view type) {
  return platform::Error(fmt::format("json: cannot unmarshal {} into Go value of type api.{}", json::KindName(v), type));
}

// A list of texts with Go's rules: null leaves it, a non-list or an element
// that is not a text is an error.
Status ReadStrings(const json::Value& obj, std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = json::Find(obj, key);
  if (!v || v->is_null()) return platform::Ok();
  if (!v->is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type []string", json::KindName(*v), key));
  }
  // Collected aside and moved over at the end, so a bad element leaves `out` as it was rather than
  // half filled.
  std::vector<std::string> items;
  for (const json::Value& item : *v) {
    // A null element keeps its place as an empty text: ["a", null] gives two items, "a" and "".
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) {
      return Fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type string", json::KindName(item), key));
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return platform::Ok();
}

// An optional bool: absent or null stays absent.
Status ReadOptionalBool(const json::Value& obj, std::string_view key, std::optional<bool>& out) {
  const json::Value* v = json::Find(obj, key);
  if (!v || v->is_null()) return platform::Ok();
  // Read into a local first, so that `out` is set only once the value is known to be a bool; an
  // error leaves it untouched.
  bool b = false;
  if (Status s = json::ReadBool(obj, key, b); !s) return s;
  out = b;
  return platform::Ok();
}

// Runs the readers in order and stops at the first failure.
template <class... Reads>
Status All(Reads&&... reads) {
  // The comma fold runs left to right and calls a reader only while `s` holds success. If the
  // second of three readers fails, the third is not called and the second's error is returned.
  Status s = platform::Ok();
  ((s ? (void)(s = reads()) : (void)0), ...);
  return s;
}

}  // namespace

// The readers write straight into `r`, so fields before a failing one are already filled; that
// partial request is discarded when the error is returned.
Result<TurnRequest> TurnRequestFromJson(const json::Value& v) {
  TurnRequest r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(NotAnObject(v, "TurnRequest"));
  Status s = All([&] { return json::ReadString(v, "cloudProjectId", r.CloudProjectID); },
                 [&] { return json::ReadString(v, "cloudAccountId", r.CloudAccountID); },
                 [&] { return ReadStrings(v, "mcpConnectionIds", r.MCPConnectionIDs); },
                 [&] { return json::ReadBool(v, "useProjectFiles", r.UseProjectFiles); },
                 [&] { return json::ReadString(v, "workspace", r.Workspace); },
                 [&] { return json::ReadString(v, "sessionId", r.SessionID); },
                 [&] { return json::ReadString(v, "prompt", r.Prompt); },
                 [&] { return json::ReadBool(v, "planMode", r.PlanMode); },
                 [&] { return json::ReadBool(v, "teamExecute", r.TeamExecute); },
                 [&] { return json::ReadBool(v, "teamMode", r.TeamMode); },
                 [&] { return json::ReadString(v, "workerModel", r.WorkerModel); },
                 [&] { return json::ReadBool(v, "auto", r.Auto); },
                 [&] { return json::ReadBool(v, "fullAuto", r.FullAuto); },
                 [&] { return json::ReadBool(v, "approveForMe", r.ApproveForMe); },
                 [&] { return json::ReadString(v, "thinking", r.Thinking); },
                 [&] { return json::ReadString(v, "model", r.Model); },
                 [&] { return json::ReadString(v, "webSearch", r.WebSearch); },
                 [&] { return json::ReadInt(v, "webSearchUses", r.WebSearchUses); });
  if (!s) return Fail(s.error());
  return r;
}

// The four flags are optional to tell "not sent" from "switched off": {"auto": false} sets Auto to
// false, while {} or {"auto": null} leaves it empty.
Result<TurnSettings> TurnSettingsFromJson(const json::Value& v) {
  TurnSettings t;
  if (v.is_null()) return t;
  if (!v.is_object()) return Fail(NotAnObject(v, "TurnSettings"));
  Status s = All([&] { return json::ReadString(v, "model", t.Model); },
                 [&] { return json::ReadString(v, "thinking", t.Thinking); },
                 [&] { return ReadOptionalBool(v, "auto", t.Auto); },
                 [&] { return ReadOptionalBool(v, "fullAuto", t.FullAuto); },
                 [&] { return ReadOptionalBool(v, "approveForMe", t.ApproveForMe); },
                 [&] { return ReadOptionalBool(v, "planMode", t.PlanMode); },
                 [&] { return json::ReadString(v, "webSearch", t.WebSearch); });
  if (!s) return Fail(s.error());
  return t;
}

// The pause, error and warnings appear only when there is something to tell; the counts and
// `stopped` are written even when zero or false.
json::Ordered ToJson(const TurnResult& r) {
  json::Ordered out = json::Ordered::object();
  if (r.Pause) out["pause"] = store::ToJson(*r.Pause);
  out["text"] = r.Text;
  out["steps"] = r.Steps;
  out["toolCalls"] = r.ToolCalls;
  out["cacheHit"] = r.CacheHit;
  out["stopped"] = r.Stopped;
  if (!r.Error.empty()) out["error"] = r.Error;
  if (!r.Warnings.empty()) out["warnings"] = r.Warnings;
  return out;
}

json::Ordered ToJson(const ToolStart& s) {
  json::Ordered out = json::Ordered::object();
  out["callId"] = s.CallID;
  out["name"] = s.Name;
  out["arguments"] = s.Arguments;
  out["startedAt"] = platform::timefmt::FormatRFC3339Nano(s.StartedAt);
  return out;
}

json::Ordered ToJson(const ToolOutput& o) {
  json::Ordered out = json::Ordered::object();
  out["callId"] = o.CallID;
  out["chunk"] = o.Chunk;
  out["stream"] = o.Stream;
  return out;
}

// The exit code is tested for presence, not for its value, so a code of 0 is still written. A
// result without a finish time has no `finishedAt` key, but keeps its duration.
json::Ordered ToJson(const ToolResult& r) {
  json::Ordered out = json::Ordered::object();
  if (r.ExitCode) out["exitCode"] = *r.ExitCode;
  out["durationMs"] = r.DurationMs;
  if (r.FinishedAt) out["finishedAt"] = platform::timefmt::FormatRFC3339Nano(*r.FinishedAt);
  out["callId"] = r.CallID;
  out["name"] = r.Name;
  out["output"] = r.Output;
  out["isError"] = r.IsError;
  return out;
}

json::Ordered ToJson(const Usage& u) {
  json::Ordered out = json::Ordered::object();
  out["outputTokens"] = u.OutputTokens;
  out["reasoningTokens"] = u.ReasoningTokens;
  out["billedInputTokens"] = u.BilledInputTokens;
  // The two cache counts are left out at zero, unlike the other counts, so a reader has to take a
  // missing key as 0.
  if (u.CachedInputTokens != 0) out["cachedInputTokens"] = u.CachedInputTokens;
  if (u.CacheWriteTokens != 0) out["cacheWriteTokens"] = u.CacheWriteTokens;
  out["decodeMs"] = u.DecodeMs;
  return out;
}

// An empty agent id or model is left out, while an empty description or status is still written as
// "".
json::Ordered ToJson(const TaskProgress& p) {
  json::Ordered out = json::Ordered::object();
  if (!p.AgentID.empty()) out["agentId"] = p.AgentID;
  out["description"] = p.Description;
  out["step"] = p.Step;
  out["status"] = p.Status;
  if (!p.Model.empty()) out["model"] = p.Model;
  return out;
}

json::Ordered ToJson(const Model& m) {
  json::Ordered out = json::Ordered::object();
  out["id"] = m.ID;
  out["description"] = m.Description;
  out["reasoning"] = m.Reasoning;
  // The two limits use snake_case keys, unlike the camelCase of the other objects encoded here.
  out["context_window"] = m.ContextWindow;
  out["max_output_tokens"] = m.MaxOutputTokens;
  return out;
}

std::string_view DiffKindName(diff::Kind kind) {
  // There is no default case, so a compiler that checks enum switches can point out a new kind.
  // Same leaves the switch for the final return, which also answers for a value outside the enum.
  switch (kind) {
    case diff::Kind::Added:
      return "add";
    case diff::Kind::Removed:
      return "del";
    case diff::Kind::Gap:
      return "gap";
    case diff::Kind::Same:
      break;
  }
  return "same";
}

// The totals are taken as passed and not counted from `lines`, so they need not match the number
// of "add" and "del" lines listed.
DiffView MakeDiffView(std::string target, int64_t added, int64_t removed, const std::vector<diff::Line>& lines) {
  DiffView d{std::move(target), added, removed, {}};
  d.Lines.reserve(lines.size());
  for (const diff::Line& l : lines) d.Lines.push_back({std::string(DiffKindName(l.Kind)), l.Text});
  return d;
}

json::Ordered ToJson(const DiffView& d) {
  json::Ordered out = json::Ordered::object();
  out["target"] = d.Target;
  out["added"] = d.Added;
  out["removed"] = d.Removed;
  if (d.Lines.empty()) {
    // An empty diff is sent as null, not as [], which is how Go encodes a nil slice; readers must
    // accept both null and a list.
    out["lines"] = nullptr;
  } else {
    json::Ordered lines = json::Ordered::array();
    for (const DiffLine& l : d.Lines) {
      json::Ordered line = json::Ordered::object();
      line["kind"] = l.Kind;
      line["text"] = l.Text;
      lines.push_back(std::move(line));
    }
    out["lines"] = std::move(lines);
  }
  return out;
}

}  // namespace brevon::api
