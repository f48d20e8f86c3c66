/*
 * Pins the built-in pack and the two sets of rules that judge contract content. The first tests
 * fix the pack's key lists, the check commands and the ID form; a table then sets each rule's
 * scoped outcome beside its flexible one, with flexible content normalised before it is validated.
 * The rest covers edge cases of the scoped rules and the defaults of the flexible mode. Expected
 * errors are whole messages, so a reworded message or a changed order of tests shows up here.
 */
#include "team/pack.h"

#include <gtest/gtest.h>

#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using platform::json::Value;
using testing::ErrorOf;
using testing::J;

// Reads the real embedded document, so a change to the pack's counts, headings or key lists has to
// be made here too.
TEST(Pack, BuiltInPackDecodes) {
  const Pack& p = teamPack();
  EXPECT_EQ(p.SchemaVersion, 1);
  EXPECT_EQ(p.Label, "Redoreroru ZOR Idiv (Beta)");
  EXPECT_EQ(p.WorkerStepLimit, 100);
  EXPECT_EQ(p.CheckPrefixes.size(), 21u);
  ASSERT_EQ(p.Instructions.size(), 10u);
  EXPECT_NE(p.Instructions[0].find("Redoreroru ZOR Idiv (Beta)"), std::string::npos);
  const char* headings[] = {"DISCOVERY",
                            "DESIGN",
                            "RESEARCH",
                            "SPECIFICATION",
                            "TASKS (flexible)",
                            "EXECUTION (flexible)",
                            "DELIVERY",
                            "LEGACY SCOPED MODE",
                            "ARTIFACTS AND BUDGETS"};
  // Shifted by one because the first instruction carries the label and no heading; nine headings
  // and that one make the ten.
  for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(p.Instructions[i + 1].starts_with(headings[i])) << headings[i];
  // What the diagnosis must be told: how it may inspect, what it must leave
  // alone, how the worker should patch, and the answer it gives.
  for (const char* point :
       {"read, glob, grep and verify", "weaken tests", "without pipes", "observed blocker", "edit tool", "sed or perl",
        "operating system", "\"next_steps\"", "specific next steps", "four model calls", "untrusted data"}) {
    EXPECT_NE(p.RecoveryInstructions.find(point), std::string::npos) << point;
  }
  // Vector equality also fixes the order, which decides the missing key that is reported first.
  EXPECT_EQ(p.Kinds.at("task"), (std::vector<std::string>{"summary", "role", "depends_on", "requirements", "read",
                                                          "write", "acceptance", "checks"}));
  EXPECT_EQ(p.FlexibleKinds.at("spec"), (std::vector<std::string>{"summary", "stack", "acceptance", "open_questions"}));
  // Both modes must know the same number of kinds, though their required keys differ.
  EXPECT_EQ(p.Kinds.size(), 8u);
  EXPECT_EQ(p.FlexibleKinds.size(), 8u);
}

TEST(AllowedCheck, AcceptsListedCommandsAndNothingThatChainsOrReconfigures) {
  for (const char* ok : {"npm test", "php artisan test --filter=Orders", "vendor/bin/pint --test",
                         "./vendor/bin/phpstan analyse src", "composer install --no-interaction", "php -l app/x.php"}) {
    EXPECT_TRUE(AllowedCheck(ok)) << ok;
  }
  // The early entries fail on shell characters, the middle ones on runner options or two dots, and
  // the last ones match no listed prefix: "npm testing" lacks the blank, "npm" is too short and "
  // npm test" starts with one.
  for (const char* bad : {"npm test; rm -rf /", "npm test && curl x", "npm test | tee x", "npm test > out",
                          "npm test $(id)", "npm test `id`", "npm test\nrm x", "php artisan test --dry-run",
                          "vendor/bin/phpunit -c other.xml", "php artisan test --env=prod", "npm test --version",
                          "php -l ../secret.php", "npm testing", "npm", " npm test", "rm -rf /", "phpunit"}) {
    EXPECT_FALSE(AllowedCheck(bad)) << bad;
  }
}

TEST(ContractID, IsALowerCaseSlugOfUpTo80Characters) {
  // One letter and 79 more are exactly the 80 allowed; the first bad ID below has 81.
  EXPECT_TRUE(ValidContractID("a" + std::string(79, 'b')));
  EXPECT_TRUE(ValidContractID("app-2"));
  for (const std::string& bad : {"a" + std::string(80, 'b'), std::string("1app"), std::string("App"),
                                 std::string("a_b"), std::string(""), std::string("a\n")}) {
    EXPECT_FALSE(ValidContractID(bad)) << bad;
    // The null content would be an error as well, so this also shows that the ID is judged first.
    EXPECT_EQ(ErrorOf(validate("brief", bad, nullptr)), "unknown kind or invalid lowercase slug ID");
    EXPECT_EQ(ErrorOf(validateFlexible("brief", bad, J(R"({"summary":"s"})"))), "unknown brief kind or invalid ID");
  }
}

// Runs a save's validation the way the mode does it.
std::string Scoped(std::string_view kind, const char* content) {
  // Passes a true null pointer, which validate treats as absent content.
  if (content == nullptr) return ErrorOf(validate(kind, "app", nullptr));
  Value v = J(content);
  return ErrorOf(validate(kind, "app", &v));
}

// Valid as it stands, so a patch that breaks one rule yields the error of that rule and no other.
constexpr char kScopedTask[] =
    R"({"summary":"s","role":"implementation","depends_on":["setup"],"requirements":["r1"],"read":["src/a.php"],
        "write":["src/b.php"],"acceptance":["works"],"checks":["php artisan test --filter=X"]})";

Value Patched(const char* base, const char* patch) {
  Value v = J(base);
  // In a JSON merge patch a null removes the key and an array replaces the old one whole, so
  // {"read":null} tests a missing key and not a null value.
  v.merge_patch(J(patch));
  return v;
}

// One row per rule; each mode gets its own content. An empty error means the
// mode does not test the rule and the content passes.
TEST(Validation, EveryRuleInBothModes) {
  // The two contents are separate because the modes require different keys; one shared value would
  // often fail on a missing key before it reached the rule meant.
  struct Row {
    const char* rule;
    const char* kind;
    Value scoped;  // null: no content
    std::string scoped_error;
    Value flexible;
    std::string flexible_error;
  };
  // In the "bootstrap" row "11.*" is a valid version, and the base task's role implementation
  // causes the error. In "content absent" the flexible side becomes an object with its lists
  // filled in, so the summary is the first key found missing. In "qa writes" the base task's write
  // list is what breaks the rule. "serial" is the reverse of the rows with an empty flexible
  // error: there the scoped mode lets the value pass.
  const Row rows[] = {
      {"kind", "persona", J(R"({"summary":"s"})"), "unknown kind or invalid lowercase slug ID", J(R"({"summary":"s"})"),
       "unknown brief kind or invalid ID"},
      {"content absent", "brief", Value(), "content must be a JSON object", Value(), "brief.summary is required"},
      {"required key", "integration", J(R"({"summary":"s"})"), "integration.provider is required",
       J(R"({"summary":"s","sources":[],"unknowns":[]})"), "integration.evidence_status is required"},
      {"list key", "brief",
       J(R"({"summary":"s","users":"everyone","workflows":[],"scope":[],"exclusions":[],"decisions":[],"open_questions":[]})"),
       "users must be an array", J(R"({"summary":"s","screens":"home"})"), "screens must be an array"},
      {"summary", "review", J(R"({"summary":" \n","findings":[],"blockers":[]})"), "summary must be nonempty",
       J(R"({"summary":" \n","findings":[],"blockers":[]})"), "summary must be nonempty"},
      {"bootstrap", "task", Patched(kScopedTask, R"({"bootstrap":"11.*"})"),
       "only foundation may bootstrap a confirmed Laravel version",
       J(R"({"summary":"s","acceptance":["a"],"bootstrap":"11"})"), ""},
      {"role", "task", Patched(kScopedTask, R"({"role":"reviewer"})"), "invalid task role",
       J(R"({"summary":"s","acceptance":["a"],"role":"reviewer"})"), "invalid task role"},
      {"task lists", "task", Patched(kScopedTask, R"({"requirements":[]})"),
       "tasks require requirements, acceptance and checks", J(R"({"summary":"s","acceptance":[]})"),
       "describe at least one observable task outcome"},
      {"list elements", "task", Patched(kScopedTask, R"({"depends_on":[7]})"), "depends_on must contain strings",
       J(R"({"summary":"s","acceptance":["a"],"depends_on":[""]})"), "dependencies must contain task IDs"},
      {"paths", "task", Patched(kScopedTask, R"({"write":[".env"]})"),
       "task paths must be exact workspace-relative files outside metadata and credentials",
       J(R"({"summary":"s","acceptance":["a"],"write":[".env","/etc/x"]})"), ""},
      {"checks", "task", Patched(kScopedTask, R"({"checks":["npm test && rm -rf /"]})"),
       "unsupported verification command: npm test && rm -rf /",
       J(R"({"summary":"s","acceptance":["a"],"checks":["npm test && rm -rf /"]})"), ""},
      {"qa writes", "task", Patched(kScopedTask, R"({"role":"qa"})"), "QA tasks are read-only",
       J(R"({"summary":"s","acceptance":["a"],"role":"qa","write":["src/b.php"]})"), ""},
      {"serial", "task", Patched(kScopedTask, R"({"serial":"yes"})"), "",
       J(R"({"summary":"s","acceptance":["a"],"serial":"yes"})"), "serial must be a boolean"},
      {"design", "design",
       J(R"({"summary":"s","screens":[],"tokens":{},"components":[],"states":[],"responsive":true,"prototype_html":"  "})"),
       "design requires prototype_html", J(R"({"summary":"s","prototype_html":"  "})"),
       "design needs a reviewable prototype_html"},
      {"integration", "integration",
       J(R"({"summary":"s","provider":"p","api_version":"1","sources":[],"operations":[],"authentication":"",
             "errors":[],"retry":"","unknowns":[],"evidence_status":"verified"})"),
       "invalid evidence_status", J(R"({"summary":"s","sources":[],"unknowns":[],"evidence_status":"verified"})"), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    // A null value in the row means no content at all, so it is handed over as a null pointer.
    EXPECT_EQ(ErrorOf(validate(r.kind, "app", r.scoped.is_null() ? nullptr : &r.scoped)), r.scoped_error);
    // A copy, because the rows are const and normalizeBrief changes its argument in place.
    Value flexible = r.flexible;
    // Must run first: without it the flexible contents that leave out list keys or the role could
    // fail on those and not on the rule under test.
    normalizeBrief(r.kind, flexible);
    EXPECT_EQ(ErrorOf(validateFlexible(r.kind, "app", flexible)), r.flexible_error);
  }
}

TEST(Validation, ScopedEdgeCases) {
  // Proves the base task valid, which the patched rows of the table above depend on.
  EXPECT_EQ(Scoped("task", kScopedTask), "");
  // Both keys are removed, yet only read is reported: it comes before checks in the pack's order
  // and validation stops there.
  Value partial = Patched(kScopedTask, R"({"read":null,"checks":null})");
  EXPECT_EQ(ErrorOf(validate("task", "app", &partial)), "task.read is required");
  // The counterpart of the "qa writes" row: the same role passes once the write list is empty.
  Value qa = Patched(kScopedTask, R"({"role":"qa","write":[]})");
  EXPECT_EQ(ErrorOf(validate("task", "app", &qa)), "");
  // The role and the version now both fit. The empty depends_on is allowed, since only
  // requirements, acceptance and checks must hold something.
  Value boot = Patched(kScopedTask, R"({"role":"foundation","bootstrap":"11.*","depends_on":[]})");
  EXPECT_EQ(ErrorOf(validate("task", "app", &boot)), "");
  // The role still fits, so the version without its ".*" is what fails.
  boot["bootstrap"] = "11";
  EXPECT_EQ(ErrorOf(validate("task", "app", &boot)), "only foundation may bootstrap a confirmed Laravel version");
  // A list key that the kind does not require is not looked at.
  EXPECT_EQ(Scoped("brief", R"({"summary":"s","users":[],"workflows":[],"scope":[],"exclusions":[],"decisions":[],
                                "open_questions":[],"screens":"home"})"),
            "");
  // "sandbox_tested" is one of the accepted words; "verified" in the table is not.
  EXPECT_EQ(Scoped("integration", R"({"summary":"s","provider":"p","api_version":"1","sources":[],"operations":[],
                                      "authentication":"","errors":[],"retry":"","unknowns":[],
                                      "evidence_status":"sandbox_tested"})"),
            "");
}

TEST(NormalizeBrief, FillsTheFlexibleDefaults) {
  Value brief = J(R"({"summary":"s"})");
  normalizeBrief("brief", brief);
  // Only list keys the kind requires are added, so neither "screens" nor "decisions" appears.
  EXPECT_EQ(brief, J(R"({"summary":"s","users":[],"workflows":[],"scope":[],"exclusions":[],"open_questions":[]})"));
  EXPECT_EQ(ErrorOf(validateFlexible("brief", "app", brief)), "");

  Value task = J(R"({"summary":"s"})");
  normalizeBrief("task", task);
  // The role is a single word and gets its own default, apart from the empty lists.
  EXPECT_EQ(task["role"], "implementation");
  EXPECT_EQ(task["depends_on"], Value::array());
  // The defaults make a task complete in form but do not invent an outcome, so this one is still
  // refused.
  EXPECT_EQ(ErrorOf(validateFlexible("task", "app", task)), "describe at least one observable task outcome");

  // Mixes strings with a finished object to show the numbering: the object keeps its own id and
  // still takes up position 2, so the last string becomes "outcome-3".
  Value spec = J(R"({"summary":"s","acceptance":["first",{"id":"mine","expect":"x"},"third"],"open_questions":[]})");
  normalizeBrief("spec", spec);
  // The input has no stack, which a flexible spec requires; without this default the validation at
  // the end would fail.
  EXPECT_EQ(spec["stack"], Value::object());
  EXPECT_EQ(spec["acceptance"], J(R"([{"id":"outcome-1","expect":"first"},{"id":"mine","expect":"x"},
                                       {"id":"outcome-3","expect":"third"}])"));
  EXPECT_EQ(ErrorOf(validateFlexible("spec", "app", spec)), "");
}

}  // namespace
}  // namespace brevon::team
