/*
 * Turns parsed gateway replies into plain structs, checking the JSON type at each level and
 * handing the first failure straight back up. DecodeChat walks the choices through DecodeChoice,
 * which sends both the message's and the delta's tool calls through DecodeCalls. Nothing is rolled
 * back on failure, so an output may then be partly filled; absent keys do not reset it either, so
 * callers should pass a fresh one.
 */
#include "engine/model/llm/json_read.h"

#include "platform/json/fields.h"

namespace brevon::llm::detail {

namespace {

using platform::Fail;
using platform::Ok;
using platform::Status;
using platform::json::Find;
using platform::json::ReadFields;
using platform::json::ReadObject;
using platform::json::Value;
using platform::json::ValueTypeError;

// The value under `key` when present and not null.
const Value* Field(const Value& obj, std::string_view key) {
  const Value* v = Find(obj, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

Status DecodeCalls(const Value& obj, std::string_view key, std::vector<ToolCallIn>& out) {
  const Value* list = Field(obj, key);
  if (list == nullptr) return Ok();
  if (!list->is_array()) return Fail(ValueTypeError(*list, "[]llm.toolCall"));
  for (const Value& c : *list) {
    ToolCallIn call;
    if (auto st = ReadObject(c, "llm.toolCall", {{"index", &call.index}, {"id", &call.id}}); !st) return st;
    // Find, unlike Field, also returns an explicit null, so a null function goes through
    // ReadObject; only a missing key skips the step and leaves name and arguments empty.
    if (const Value* fn = Find(c, "function")) {
      if (auto st = ReadObject(*fn, "llm.toolFunction", {{"name", &call.name}, {"arguments", &call.arguments}}); !st) {
        return st;
      }
    }
    out.push_back(std::move(call));
  }
  return Ok();
}

Status DecodeChoice(const Value& c, ChoiceIn& out) {
  // A null entry succeeds and leaves the choice at its defaults.
  if (c.is_null()) return Ok();
  if (!c.is_object()) return Fail(ValueTypeError(c, "llm.chatChoice"));
  if (const Value* m = Field(c, "message")) {
    if (!m->is_object()) return Fail(ValueTypeError(*m, "llm.chatMessage"));
    out.message = m;
    // Content keeps an explicit null and is not type-checked here: nullptr means the key is
    // absent, while a pointer to a null value means it was sent as null.
    out.content = Find(*m, "content");
    if (auto st = DecodeCalls(*m, "tool_calls", out.tool_calls); !st) return st;
  }
  // Message and delta are not exclusive; a choice carrying both fills both sets of fields.
  if (const Value* d = Field(c, "delta")) {
    if (!d->is_object()) return Fail(ValueTypeError(*d, "llm.chatDelta"));
    if (auto st = ReadFields(*d, "chatDelta",
                             {{"content", &out.delta_content},
                              {"reasoning", &out.delta_reasoning},
                              {"reasoning_content", &out.delta_reasoning_content}});
        !st) {
      return st;
    }
    if (auto st = DecodeCalls(*d, "tool_calls", out.delta_tool_calls); !st) return st;
  }
  return ReadFields(c, "chatChoice", {{"finish_reason", &out.finish_reason}});
}

}  // namespace

Status DecodeChat(const Value& doc, ChatIn& out) {
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return Fail(ValueTypeError(doc, "llm.chatResponse"));
  // Stored before any check on choices or usage, so the error can still be read from `out` when a
  // later field makes the decoding fail.
  out.error = Find(doc, "error");
  if (const Value* choices = Field(doc, "choices")) {
    if (!choices->is_array()) return Fail(ValueTypeError(*choices, "[]llm.chatChoice"));
    // Sized up front so that positions match the document: [null, {...}] gives two choices, with
    // the second one's data at index 1.
    out.choices.resize(choices->size());
    for (size_t i = 0; i < choices->size(); ++i) {
      if (auto st = DecodeChoice((*choices)[i], out.choices[i]); !st) return st;
    }
  }
  if (const Value* usage = Field(doc, "usage")) {
    if (!usage->is_object()) return Fail(ValueTypeError(*usage, "map[string]interface {}"));
    out.usage = usage;
  }
  return Ok();
}

Status DecodeModelList(const Value& doc, std::vector<ModelCard>& out) {
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return Fail(ValueTypeError(doc, "llm.modelList"));
  const Value* data = Field(doc, "data");
  // Missing or null data counts as an empty list, not a failure.
  if (data == nullptr) return Ok();
  if (!data->is_array()) return Fail(ValueTypeError(*data, "[]llm.ModelCard"));
  for (const Value& c : *data) {
    ModelCard card;
    if (auto st = ReadObject(c, "llm.ModelCard",
                             {{"id", &card.ID},
                              {"description", &card.Description},
                              {"context_window", &card.ContextWindow},
                              {"max_output_tokens", &card.MaxOutputTokens}});
        !st) {
      return st;
    }
    out.push_back(std::move(card));
  }
  return Ok();
}

Status DecodeDecision(const Value& doc, DecisionResponse& out) {
  return ReadObject(doc, "llm.DecisionResponse",
                    {{"decision", &out.Decision},
                     {"confidence", &out.Confidence},
                     {"risk", &out.Risk},
                     {"authorized", &out.Authorized}});
}

}  // namespace brevon::llm::detail
