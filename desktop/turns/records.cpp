/*
 * Converts the records of a chat turn between C++ structs and JSON. Request bodies come in through
 * the two FromJson functions, which hand json::ReadObject a table pairing each key with the
 * address of a field, and return its error if it fails. Results and events go out through the
 * ToJson overloads, which add keys one by one to an ordered object, so the order of the
 * assignments is the order on the wire. File changes take one step more: MakeDiffView first turns
 * diff lines into a DiffView with named kinds, and ToJson then writes that. The functions share no
 * state.
 */
#include "desktop/turns/records.h"

#include "platform/json/fields.h"

namespace brevon::turns {

namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::Status;

// Takes the prompt out of `v` before the general read and puts it back into the record afterwards,
// so a long text changes hands without a copy.
Result<TurnRequest> TurnRequestFromJson(json::Value v) {
  TurnRequest r;
  std::string prompt;
  // A prompt of another type is left in place, so that ReadObject meets it and reports the type
  // error.
  if (const json::Value* found = json::Find(v, "prompt"); found && found->is_string()) {
    auto& text = const_cast<json::Value*>(found)->get_ref<std::string&>();  // `v` is this call's own
    prompt = std::move(text);
    // A moved-from string has unspecified content, so it is cleared; the key stays in `v` as an
    // empty string and still passes the type check.
    text.clear();
  }
  Status s = json::ReadObject(v, "api.TurnRequest",
                              {{"cloudProjectId", &r.CloudProjectID},
                               {"cloudAccountId", &r.CloudAccountID},
                               {"mcpConnectionIds", &r.MCPConnectionIDs},
                               {"useProjectFiles", &r.UseProjectFiles},
                               {"workspace", &r.Workspace},
                               {"sessionId", &r.SessionID},
                               {"prompt", &r.Prompt},
                               {"planMode", &r.PlanMode},
                               {"teamExecute", &r.TeamExecute},
                               {"teamMode", &r.TeamMode},
                               {"workerModel", &r.WorkerModel},
                               {"auto", &r.Auto},
                               {"fullAuto", &r.FullAuto},
                               {"approveForMe", &r.ApproveForMe},
                               {"thinking", &r.Thinking},
                               {"model", &r.Model},
                               {"webSearch", &r.WebSearch},
                               {"webSearchUses", &r.WebSearchUses}});
  if (!s) return Fail(s.error());
  // Has to follow ReadObject, which fills r.Prompt from the emptied string and would overwrite an
  // earlier assignment.
  if (!prompt.empty()) r.Prompt = std::move(prompt);
  return r;
}

// The optional bools are passed by address like the other fields, and an absent or null key leaves
// them without a value: {"auto": false} gives Auto = false, while {"planMode": null} leaves
// PlanMode unset.
Result<TurnSettings> TurnSettingsFromJson(const json::Value& v) {
  TurnSettings t;
  Status s = json::ReadObject(v, "api.TurnSettings",
                              {{"model", &t.Model},
                               {"thinking", &t.Thinking},
                               {"auto", &t.Auto},
                               {"fullAuto", &t.FullAuto},
                               {"approveForMe", &t.ApproveForMe},
                               {"planMode", &t.PlanMode},
                               {"webSearch", &t.WebSearch}});
  if (!s) return Fail(s.error());
  return t;
}

json::Ordered ToJson(const TurnResult& r) {
  json::Ordered out = json::Ordered::object();
  if (r.Pause) out["pause"] = history::ToJson(*r.Pause);
  out["text"] = r.Text;
  out["steps"] = r.Steps;
  out["toolCalls"] = r.ToolCalls;
  out["cacheHit"] = r.CacheHit;
  out["stopped"] = r.Stopped;
  if (!r.Error.empty()) out["error"] = r.Error;
  if (!r.Warnings.empty()) out["warnings"] = r.Warnings;
  // Writes the constant true, so a reader sees either true or no key.
  if (r.Unsaved) out["unsaved"] = true;
  return out;
}

json::Ordered ToJson(const ToolStart& s) {
  json::Ordered out = json::Ordered::object();
  out["callId"] = s.CallID;
  out["name"] = s.Name;
  // Stored as a JSON string, not as a nested object, so its quotes are escaped when encoded.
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

json::Ordered ToJson(const ToolResult& r) {
  json::Ordered out = json::Ordered::object();
  // Tests whether a code is present, not its value: an exit code of 0 is written.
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
  // Only the two cache counts vanish at zero; the other numbers, decodeMs included, are written
  // even when 0.
  if (u.CachedInputTokens != 0) out["cachedInputTokens"] = u.CachedInputTokens;
  if (u.CacheWriteTokens != 0) out["cacheWriteTokens"] = u.CacheWriteTokens;
  out["decodeMs"] = u.DecodeMs;
  return out;
}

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
  // The two limits use snake_case keys, unlike the camelCase of the other records here.
  out["context_window"] = m.ContextWindow;
  out["max_output_tokens"] = m.MaxOutputTokens;
  return out;
}

// Returns views of string literals, so the result outlives the call. Same, and a value outside the
// enumeration, end at the final return.
std::string_view DiffKindName(diff::Kind kind) {
  switch (kind) {
    case diff::Kind::Added: return "add";
    case diff::Kind::Removed: return "del";
    case diff::Kind::Gap: return "gap";
    case diff::Kind::Same: break;
  }
  return "same";
}

DiffView MakeDiffView(std::string target, int64_t added, int64_t removed, const std::vector<diff::Line>& lines) {
  // Filled by position: the two empty braces are Lines and Worktree, so a field added to DiffView
  // in between shifts them. The counts are taken as given, not computed from `lines`; a caller
  // with a worktree sets it afterwards.
  DiffView d{std::move(target), added, removed, {}, {}};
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
    // An empty list is sent as null, not as [], so a reader must accept both null and an array.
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
  if (!d.Worktree.empty()) out["worktree"] = d.Worktree;
  return out;
}

}  // namespace brevon::turns
