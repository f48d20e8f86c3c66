/*
 * Decodes the built-in pack and judges contract content against it. teamPack reads the embedded
 * document once and hands the same object to the command check, both validators and the
 * normaliser, so the required keys come from the pack while the rules for single kinds are written
 * here. Scoped content goes straight to validate; flexible content must pass through
 * normalizeBrief before validateFlexible, which relies on the defaults it fills in. Both
 * validators stop at the first broken rule, so the order of the tests decides which message is
 * returned.
 */
#include "team/pack.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/fs/embedded.h"
#include "platform/json/fields.h"
#include "platform/text/utf8.h"
#include "team/store.h"

namespace brevon::embedded {
const platform::EmbeddedFS& team_pack();
}

namespace brevon::team {

namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

// Compiled once, in the order the package relies on them.
const RE2& VersionConstraint() {
  // One or two numbers and then a star: "11.*" and "11.2.*" match, "11" and "11.2.3.*" do not.
  static const RE2 re(R"(^\d+(?:\.\d+)?\.\*$)");
  return re;
}
const RE2& Slug() {
  // One letter and up to 79 more characters make the limit of 80. In RE2 the closing $ matches
  // only at the very end of the text, so "a" followed by a newline fails.
  static const RE2 re("^[a-z][a-z0-9-]{0,79}$");
  return re;
}
const RE2& ShellCharacter() {
  // Characters that let a shell chain, redirect, substitute or escape; one of them anywhere
  // refuses the command.
  static const RE2 re(R"([\n\r;&|<>`$(){}\\])");
  return re;
}
const RE2& RunnerOption() {
  // An option counts only as a whole word, alone or followed by "=": "--env=prod" matches,
  // "--environment" does not.
  static const RE2 re(
      R"((?:^|\s)(?:--env|--configuration|-c|--help|--version|--list-tests|--listTests|--passWithNoTests|--dry-run)(?:=|\s|$))");
  return re;
}

// Adding a key means raising the size as well. A size larger than the list would leave empty
// entries and turn the empty name into a list key.
constexpr std::array<std::string_view, 22> kListKeys = {
    "users",    "workflows",     "scope",      "exclusions", "open_questions", "screens",    "components",   "states",
    "entities", "authorization", "operations", "acceptance", "edge_cases",     "depends_on", "requirements", "read",
    "write",    "checks",        "sources",    "unknowns",   "findings",       "blockers"};

// A missing or null key gives an empty map, not an error. The order of each key list is kept,
// since validation reports the first missing key in that order.
Result<std::map<std::string, std::vector<std::string>>> ReadKinds(const json::Value& doc, std::string_view key) {
  std::map<std::string, std::vector<std::string>> out;
  const json::Value* v = json::Find(doc, key);
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return Fail(json::ValueTypeError(*v, "map[string][]string"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::vector<std::string> keys;
    // The kind names are known only from the document, so each one is read as a field of its own.
    if (auto st = json::ReadFields(*v, "", {{it.key(), &keys}}); !st) return Fail(st.error());
    out.emplace(it.key(), std::move(keys));
  }
  return out;
}

// Null when the key is absent or the content is no object. A key present with a JSON null is
// found, so presence and type need separate tests.
const json::Value* Get(const Content& c, std::string_view key) {
  if (!c.is_object()) return nullptr;
  auto it = c.find(std::string(key));
  return it == c.end() ? nullptr : &*it;
}

bool NonBlankString(const json::Value* v) {
  return v && v->is_string() && !platform::utf8::TrimSpace(v->get_ref<const std::string&>()).empty();
}

// A missing key and a value of another type give false too, so callers need no test before it.
bool NonEmptyArray(const json::Value* v) { return v && v->is_array() && !v->empty(); }

bool OneOf(const json::Value* v, std::initializer_list<std::string_view> words) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

bool ValidRole(const json::Value* role) { return OneOf(role, {"foundation", "implementation", "qa"}); }

}  // namespace

Result<Pack> DecodePack(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  Pack p;
  if (auto st = json::ReadObject(*doc, "zedavuvoro.Pack",
                                 {{"schema_version", &p.SchemaVersion},
                                  {"name", &p.Name},
                                  {"label", &p.Label},
                                  {"framework", &p.Framework},
                                  {"worker_step_limit", &p.WorkerStepLimit},
                                  {"check_prefixes", &p.CheckPrefixes},
                                  {"instructions", &p.Instructions},
                                  {"recovery_instructions", &p.RecoveryInstructions}});
      !st) {
    return Fail(st.error());
  }
  // An absent "kinds" decodes to an empty map; validate would then refuse every kind as unknown.
  auto kinds = ReadKinds(*doc, "kinds");
  if (!kinds) return Fail(kinds.error());
  auto flexible = ReadKinds(*doc, "flexible_kinds");
  if (!flexible) return Fail(flexible.error());
  p.Kinds = std::move(*kinds);
  p.FlexibleKinds = std::move(*flexible);
  return p;
}

const Pack& teamPack() {
  static const Pack pack = [] {
    auto data = embedded::team_pack().ReadFile("pack/pack.json");
    // A failed read is turned into a failed decode, so both end in the one message and abort
    // below.
    auto decoded = data ? DecodePack(*data) : Result<Pack>(Fail(data.error()));
    if (!decoded) {
      std::fprintf(stderr, "zedavuvoro: the built-in team pack does not decode: %s\n",
                   decoded.error().message().c_str());
      std::abort();
    }
    return std::move(*decoded);
  }();
  return pack;
}

bool IsListKey(std::string_view key) {
  for (auto k : kListKeys) {
    if (k == key) return true;
  }
  return false;
}

bool ValidContractID(std::string_view id) { return RE2::PartialMatch(id, Slug()); }

bool AllowedCheck(std::string_view command) {
  // Tested on the whole command before any prefix, so a listed command cannot carry these in its
  // arguments: "php -l ../secret.php" stops at the two dots.
  if (RE2::PartialMatch(command, ShellCharacter()) || command.find("..") != std::string_view::npos) return false;
  if (RE2::PartialMatch(command, RunnerOption())) return false;
  for (const auto& prefix : teamPack().CheckPrefixes) {
    if (command == prefix) return true;
    // The blank after the prefix is required: with "npm test" listed, "npm test -- x" passes and
    // "npm testing" does not. The size test keeps the index in range.
    if (command.size() > prefix.size() && command.starts_with(prefix) && command[prefix.size()] == ' ') return true;
  }
  return false;
}

platform::Status validate(std::string_view kind, std::string_view id, const Content* content) {
  const auto& kinds = teamPack().Kinds;
  auto required = kinds.find(std::string(kind));
  // Kind and ID come before the content, so a bad ID is reported even when the content is null.
  if (required == kinds.end() || !ValidContractID(id)) return Fail("unknown kind or invalid lowercase slug ID");
  if (!content || !content->is_object()) return Fail("content must be a JSON object");
  const Content& c = *content;
  // Only keys the kind requires are looked at; a stray list key with a wrong type passes in this
  // mode.
  for (const auto& key : required->second) {
    const json::Value* v = Get(c, key);
    if (!v) return Fail(fmt::format("{}.{} is required", kind, key));
    if (IsListKey(key) && !v->is_array()) return Fail(fmt::format("{} must be an array", key));
  }
  if (!NonBlankString(Get(c, "summary"))) return Fail("summary must be nonempty");
  if (kind == "task") {
    const json::Value* role = Get(c, "role");
    // Comes before the role test, so a bootstrap under an unknown role gives this message. "11.*"
    // passes with the role foundation only.
    if (const json::Value* boot = Get(c, "bootstrap")) {
      bool ok = boot->is_string() && RE2::PartialMatch(boot->get_ref<const std::string&>(), VersionConstraint()) &&
                OneOf(role, {"foundation"});
      if (!ok) return Fail("only foundation may bootstrap a confirmed Laravel version");
    }
    if (!ValidRole(role)) return Fail("invalid task role");
    // These three must hold something; read, write and depends_on may be empty arrays.
    if (!NonEmptyArray(Get(c, "requirements")) || !NonEmptyArray(Get(c, "acceptance")) ||
        !NonEmptyArray(Get(c, "checks"))) {
      return Fail("tasks require requirements, acceptance and checks");
    }
    // The dereference relies on the loop above having found these keys as arrays. If the pack
    // stopped requiring one of them for tasks, Get could return null here.
    for (std::string_view key : {"read", "write", "depends_on", "requirements", "checks"}) {
      for (const auto& e : *Get(c, key)) {
        if (!e.is_string() || e.get_ref<const std::string&>().empty()) {
          return Fail(fmt::format("{} must contain strings", key));
        }
        const auto& s = e.get_ref<const std::string&>();
        // Only the two path lists are tested as paths; depends_on and requirements need no more
        // than nonempty strings.
        if ((key == "read" || key == "write") && !SafeTaskPath(s)) {
          return Fail("task paths must be exact workspace-relative files outside metadata and credentials");
        }
        if (key == "checks" && !AllowedCheck(s)) return Fail(fmt::format("unsupported verification command: {}", s));
      }
    }
    // A QA task must still carry the write key, as an empty array.
    if (OneOf(role, {"qa"}) && !Get(c, "write")->empty()) return Fail("QA tasks are read-only");
  }
  if (kind == "design" && !NonBlankString(Get(c, "prototype_html"))) return Fail("design requires prototype_html");
  if (kind == "integration" && !OneOf(Get(c, "evidence_status"),
                                      {"unknown", "documented", "conflicting", "sandbox_tested", "schema_validated"})) {
    return Fail("invalid evidence_status");
  }
  return Ok();
}

void normalizeBrief(std::string_view kind, Content& content) {
  // Replaces any value that is not an object, not only null, so the steps below can add keys.
  if (!content.is_object()) content = Content::object();
  const auto& kinds = teamPack().Kinds;
  if (auto required = kinds.find(std::string(kind)); required != kinds.end()) {
    for (const auto& key : required->second) {
      // Fills only missing keys. One present with a wrong type is left for validateFlexible to
      // refuse.
      if (IsListKey(key) && !content.contains(key)) content[key] = Content::array();
    }
  }
  if (kind == "task") {
    const json::Value* role = Get(content, "role");
    // A missing, empty or non-string role gets the default, while an unknown word such as
    // "reviewer" stays and is refused later.
    if (!role || !role->is_string() || role->get_ref<const std::string&>().empty()) content["role"] = "implementation";
  }
  if (kind == "spec") {
    // Not a list key, so the loop above does not supply it.
    if (!content.contains("stack")) content["stack"] = Content::object();
    if (auto it = content.find("acceptance"); it != content.end() && it->is_array()) {
      size_t n = 0;
      for (auto& e : *it) {
        // Counts every element, also those left as they are, so the number is the position: a
        // string in third place becomes "outcome-3" even after an object.
        ++n;
        if (e.is_string()) {
          Content outcome = Content::object();
          outcome["id"] = fmt::format("outcome-{}", n);
          // The text is copied out before the element itself is overwritten.
          outcome["expect"] = e.get<std::string>();
          e = std::move(outcome);
        }
      }
    }
  }
}

platform::Status validateFlexible(std::string_view kind, std::string_view id, const Content& c) {
  const auto& kinds = teamPack().FlexibleKinds;
  auto required = kinds.find(std::string(kind));
  if (required == kinds.end() || !ValidContractID(id)) return Fail("unknown brief kind or invalid ID");
  for (const auto& key : required->second) {
    // Mere presence is enough here; the types follow below.
    if (!Get(c, key)) return Fail(fmt::format("{}.{} is required", kind, key));
  }
  if (!NonBlankString(Get(c, "summary"))) return Fail("summary must be nonempty");
  // Covers every list key in the content, required or not, unlike validate: a brief with "screens"
  // set to "home" is refused here.
  for (auto it = c.begin(); it != c.end(); ++it) {
    if (IsListKey(it.key()) && !it->is_array()) return Fail(fmt::format("{} must be an array", it.key()));
  }
  if (kind == "task") {
    if (const json::Value* serial = Get(c, "serial"); serial && !serial->is_boolean()) {
      return Fail("serial must be a boolean");
    }
    if (!NonEmptyArray(Get(c, "acceptance"))) return Fail("describe at least one observable task outcome");
    if (!ValidRole(Get(c, "role"))) return Fail("invalid task role");
    // Optional at this point, but if present it is already known to be an array from the loop
    // above.
    if (const json::Value* deps = Get(c, "depends_on")) {
      for (const auto& e : *deps) {
        if (!e.is_string() || e.get_ref<const std::string&>().empty()) {
          return Fail("dependencies must contain task IDs");
        }
      }
    }
  }
  if (kind == "design" && !NonBlankString(Get(c, "prototype_html"))) {
    return Fail("design needs a reviewable prototype_html");
  }
  return Ok();
}

}  // namespace brevon::team
