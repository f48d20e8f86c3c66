/*
 * Turns an answer received in one piece into a Response. ReadAnswerBody limits the size and yields
 * the bytes; ConsumeBufferedResponse parses them, takes the first choice and adds its text, then
 * its tool calls. A failure on the way gives an error and never a partly filled Response. Nothing
 * is kept between calls.
 */
#include <fmt/format.h>

#include "engine/model/llm/answer.h"
#include "engine/model/llm/http_provider.h"
#include "engine/model/llm/json_read.h"
#include "engine/model/llm/service_error.h"
#include "platform/json/fields.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace brevon::llm::detail {

namespace {

using platform::Error;
using platform::Fail;
using platform::json::Value;
using platform::json::ValueTypeError;

// A missing or null content is no content; a string is the text; a list of
// parts gives the texts of its "text" parts joined without separator.
platform::Result<std::string> DecodeContent(const Value* content) {
  if (content == nullptr || content->is_null()) return std::string();
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string text;
    // The parts "a" of type "text", null, "x" of another type and "b" of type "text" give "ab".
    for (const Value& part : *content) {
      if (part.is_null()) continue;
      if (!part.is_object()) return Fail(ValueTypeError(part, "llm.contentPart"));
      std::string type, part_text;
      // Fields are read before the type is looked at, so a malformed part fails the content even
      // if its text would not be used.
      if (auto st = platform::json::ReadFields(part, "contentPart", {{"type", &type}, {"text", &part_text}}); !st) {
        return Fail(st.error());
      }
      if (type == "text") text += part_text;
    }
    return text;
  }
  return Fail(ValueTypeError(*content, "[]llm.contentPart"));
}

}  // namespace

platform::Result<conversation::Block> CallBlock(std::string id, std::string name, std::string_view arguments) {
  std::string_view args = platform::utf8::TrimSpace(arguments);
  // Filled in before the validity check, which would refuse empty text.
  if (args.empty()) args = "{}";
  if (!platform::json::Valid(args)) {
    return Fail(Error(fmt::format("llm: tool call {} carried invalid argument JSON", platform::Quote(name))));
  }
  if (id.empty()) id = FreshCallID();
  return conversation::ToolCall(std::move(id), std::move(name), std::string(args));
}

Error AnswerTooLarge(std::string_view where) {
  ServiceError se;
  se.Code = "answer_too_large";
  // Shifting by 20 turns bytes into whole MiB: 8388608 becomes 8.
  se.Message = fmt::format("The model's answer was larger than {} MiB and could not be used.", kMaxAnswerBytes >> 20);
  // The same request would most likely pull the same flood again.
  se.CanRetry = false;
  se.Display = fmt::format("{}: the answer is larger than {} MiB", where, kMaxAnswerBytes >> 20);
  return MakeError(se);
}

platform::Result<std::string> ReadAnswerBody(platform::http::ClientResponse& resp) {
  // Asking for one byte more tells a full answer from an oversized one. With a limit of 10, a body
  // of 10 bytes passes and an 11th byte shows that it is too large.
  auto body = resp.ReadAll(kMaxAnswerBytes + 1);
  if (!body) return Fail(platform::Wrap("llm: decoding response", body.error()));
  if (body->size() > kMaxAnswerBytes) return Fail(AnswerTooLarge("llm: decoding response"));
  return body;
}

platform::Result<Response> ConsumeBufferedResponse(std::string_view body) {
  auto doc = platform::json::ParseFirst(body);
  if (!doc) return Fail(platform::Wrap("llm: decoding response", doc.error()));
  ChatIn chat;
  if (auto st = DecodeChat(*doc, chat); !st) return Fail(platform::Wrap("llm: decoding response", st.error()));
  if (chat.choices.empty()) {
    // An error object counts only when there are no choices; beside a choice it is ignored.
    if (chat.error != nullptr) {
      // Put back under an "error" key, the form handed to EventErrorOf. If that finds no error,
      // the general message below is used.
      if (auto se = EventErrorOf(Value{{"error", *chat.error}})) return Fail(MakeError(*se));
    }
    return Fail(Error("llm: response contained no choices"));
  }
  const ChoiceIn& first = chat.choices.front();
  auto text = DecodeContent(first.content);
  if (!text) return Fail(platform::Wrap("llm: unrecognised message content", text.error()));

  Response r;
  r.Message.Role = "assistant";
  // Empty text adds no block, so the check for an empty message below can catch it.
  if (!text->empty()) r.Message.Content.push_back(conversation::Text(std::move(*text)));
  for (const ToolCallIn& call : first.tool_calls) {
    // Skipped before its arguments are checked, so a nameless call with bad JSON does no harm to
    // the rest.
    if (call.name.empty()) continue;
    auto block = CallBlock(call.id, call.name, call.arguments);
    // One bad call fails the whole answer, including text already collected.
    if (!block) return Fail(block.error());
    r.Message.Content.push_back(std::move(*block));
  }
  // Parsed before the emptiness check because that error reports the output tokens.
  r.Usage = ParseUsage(chat.usage);
  // Reached, for example, by empty text with a single nameless call.
  if (r.Message.Content.empty()) {
    return Fail(
        Error(fmt::format("llm: the response contained neither text nor a tool call (finish_reason={}, "
                          "output_tokens={})",
                          platform::Quote(first.finish_reason), r.Usage.OutputTokens)));
  }
  return r;
}

}  // namespace brevon::llm::detail
