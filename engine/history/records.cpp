#include "engine/history/records.h"

#include <fmt/format.h>

#include "engine/conversation/message_json.h"
#include "platform/json/fields.h"
#include "platform/json/raw.h"

namespace brevon::history::detail {

namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::Status;

Status EncodeEvent(const conversation::Event& ev, std::string& out) {
  out.append(R"({"seq":)");
  fmt::format_to(std::back_inserter(out), "{}", ev.Seq);
  out.append(R"(,"type":)");
  json::AppendString(out, ev.Type);
  fmt::format_to(std::back_inserter(out), R"(,"time":{})", ev.Time);
  if (const conversation::Message* m = ev.Payload.message()) {
    out.append(R"(,"payload":)");
    if (auto st = conversation::AppendMessage(out, *m); !st) {
      return Fail(platform::WrapErrorf(st.error(), "store: encoding the payload of {}: {}", ev.Type, st.error()));
    }
  } else if (!ev.Payload.empty()) {
    auto p = ev.Payload.ToJson();
    if (!p) return Fail(platform::WrapErrorf(p.error(), "store: encoding the payload of {}: {}", ev.Type, p.error()));
    out.append(R"(,"payload":)");
    out.append(json::Encode(*p));
  }
  if (ev.Surface) {
    fmt::format_to(std::back_inserter(out), R"(,"surface":{{"Kind":{},"Start":{},"End":{}}})",
                   static_cast<unsigned>(ev.Surface->Kind), ev.Surface->Start, ev.Surface->End);
  }
  if (!ev.SourceEventSeqs.empty()) {
    out.append(R"(,"sources":[)");
    for (size_t i = 0; i < ev.SourceEventSeqs.size(); ++i) {
      if (i > 0) out.push_back(',');
      fmt::format_to(std::back_inserter(out), "{}", ev.SourceEventSeqs[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return platform::Ok();
}

namespace {

Result<conversation::SurfaceOp> DecodeSurface(const json::Value& v) {
  conversation::SurfaceOp op;
  uint8_t kind = 0;
  Status s = json::ReadFields(v, "SurfaceOp", {{"Kind", &kind}, {"Start", &op.Start}, {"End", &op.End}});
  if (!s) return Fail(s.error());
  op.Kind = static_cast<conversation::OpKind>(kind);
  return op;
}

// nlohmann's two object flavours differ in key order only; payloads keep
// their keys sorted, the order the files were always written in.
json::Ordered ToOrdered(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      json::Ordered o = json::Ordered::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ToOrdered(it.value());
      return o;
    }
    case json::Value::value_t::array: {
      json::Ordered a = json::Ordered::array();
      for (const auto& item : v) a.push_back(ToOrdered(item));
      return a;
    }
    case json::Value::value_t::string: return v.get_ref<const std::string&>();
    case json::Value::value_t::boolean: return v.get<bool>();
    case json::Value::value_t::number_integer: return v.get<int64_t>();
    case json::Value::value_t::number_unsigned: return v.get<uint64_t>();
    case json::Value::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

}  // namespace

Result<Record> DecodeRecordLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) return Fail(parsed.error());
  Record r;
  r.value = std::move(*parsed);
  const json::Value& v = r.value;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "store.eventRecord"));
  Status s = json::ReadFields(v, "eventRecord", {{"seq", &r.seq}, {"type", &r.type}, {"time", &r.time}});
  if (!s) return Fail(s.error());
  if (const json::Value* p = json::Find(v, "payload"); p && !p->is_null()) r.payload = p;
  if (const json::Value* op = json::Find(v, "surface"); op && !op->is_null()) {
    if (!op->is_object()) return Fail(json::FieldTypeError(*op, "eventRecord", "surface", "session.SurfaceOp"));
    auto decoded = DecodeSurface(*op);
    if (!decoded) return Fail(decoded.error());
    r.surface = *decoded;
  }
  if (const json::Value* src = json::Find(v, "sources"); src && !src->is_null()) {
    if (!src->is_array()) return Fail(json::FieldTypeError(*src, "eventRecord", "sources", "[]session.Seq"));
    for (const auto& item : *src) {
      if (!item.is_number_integer() || (item.is_number_unsigned() && item.get<uint64_t>() > INT64_MAX)) {
        return Fail(json::FieldTypeError(item, "eventRecord", "sources", "session.Seq"));
      }
      r.sources.push_back(item.get<int64_t>());
    }
  }
  return r;
}

Result<conversation::Payload> DecodePayload(std::string_view type, const json::Value* payload, std::string_view line) {
  if (payload == nullptr || payload->is_null()) return conversation::Payload();
  if (conversation::IsSurfaceEligible(type)) {
    auto m = conversation::MessageFromJson(*payload);
    if (!m) return Fail(m.error());
    // The arguments as stored, not re-encoded: they are the model's bytes.
    if (auto text = json::RawMember(line, "payload")) conversation::KeepArgumentBytes(*text, *payload, *m);
    return conversation::Payload(std::move(*m));
  }
  if (!payload->is_object()) {
    return Fail(json::ValueTypeError(*payload, "map[string]interface {}"));
  }
  return conversation::Payload::FromJson(ToOrdered(*payload));
}

namespace {

// The first JSON value after the last (or first) `marker` in `text`.
std::optional<json::Value> ValueAfter(std::string_view text, std::string_view marker, bool last) {
  const size_t at = last ? text.rfind(marker) : text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto v = json::ParseFirst(text.substr(at + marker.size()));
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::optional<StandIn> LeftOut(std::string_view head, std::string_view tail, std::string_view why) {
  auto type = ValueAfter(head, R"(,"type":)", false);
  if (!type || !type->is_string()) return std::nullopt;
  StandIn s;
  s.type = type->get<std::string>();
  if (auto op = ValueAfter(tail, R"(,"surface":)", true); op && op->is_object()) {
    if (auto decoded = DecodeSurface(*op)) s.surface = *decoded;
  }
  if (!conversation::IsSurfaceEligible(s.type)) return s;
  if (!s.surface) return std::nullopt;
  conversation::Message m;
  auto role = ValueAfter(head, R"(,"payload":{"role":)", false);
  m.Role = role && role->is_string() ? role->get<std::string>() : "assistant";
  m.Content.push_back(conversation::Text(std::string(why)));
  s.payload = conversation::Payload(std::move(m));
  return s;
}

std::optional<StandIn> LeftOutTooDeep(const platform::Error& error, std::string_view line) {
  if (!platform::json::NestedTooDeep(error)) return std::nullopt;
  return LeftOut(line, line, "(Left out: this part of the conversation is nested too deeply to load.)");
}

}  // namespace brevon::history::detail
