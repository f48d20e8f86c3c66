/*
 * Pins down how records are decoded: what leaves a field alone, what overwrites it, and the exact
 * error texts. The `ReadFields` tests share `Record` and `ReadRecord`, which cover each target
 * type once, while the `ReadObject` and `ValueTypeError` tests call those functions directly. JSON
 * literals go through nlohmann's own `Value::parse`, so this program's parser plays no part in the
 * results.
 */
#include "platform/json_fields.h"

#include <gtest/gtest.h>

namespace brevon::platform::json {
namespace {

// Several defaults are deliberately not zero or empty, so a reader that wrongly resets a field
// shows up as a changed value.
struct Record {
  std::string name = "keep";
  bool flag = false;
  int64_t count = 7;
  double ratio = 0.5;
  std::optional<std::string> label;
  std::optional<bool> maybe;
  std::optional<int64_t> offset;
  std::vector<std::string> tags{"old"};
};

// The order of this list matters to the tests below: `count` comes before `tags`, which decides
// whose error is reported and which fields are already written.
Status ReadRecord(const Value& v, Record& r) {
  return ReadFields(v, {{"name", &r.name},
                        {"flag", &r.flag},
                        {"count", &r.count},
                        {"ratio", &r.ratio},
                        {"label", &r.label},
                        {"maybe", &r.maybe},
                        {"offset", &r.offset},
                        {"tags", &r.tags}});
}

// Runs the same checks on an empty object and on one whose keys are all null, since both must have
// the same effect. The optionals must stay empty too.
TEST(ReadFields, AbsentAndNullLeaveFieldsAsTheyWere) {
  for (const char* text : {"{}", R"({"name":null,"flag":null,"count":null,"ratio":null,"label":null,"maybe":null,
                                      "offset":null,"tags":null})"}) {
    SCOPED_TRACE(text);
    Record r;
    ASSERT_TRUE(ReadRecord(Value::parse(text), r));
    EXPECT_EQ(r.name, "keep");
    EXPECT_EQ(r.count, 7);
    EXPECT_EQ(r.ratio, 0.5);
    EXPECT_FALSE(r.label || r.maybe || r.offset);
    EXPECT_EQ(r.tags, std::vector<std::string>{"old"});
  }
}

// Zero, false and the empty string count as present: the optionals must end up holding them rather
// than staying empty. `ratio` also shows that an integer literal is accepted for a double.
TEST(ReadFields, PresentValuesAreWrittenZeroesIncluded) {
  Record r;
  ASSERT_TRUE(ReadRecord(Value::parse(R"({"NAME":"n","flag":true,"count":0,"ratio":2,"label":"",
                                          "maybe":false,"offset":0,"tags":["a",null]})"),
                         r));
  EXPECT_EQ(r.name, "n");  // keys match as the single readers do, case folded
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.label, std::optional<std::string>(""));
  EXPECT_EQ(r.maybe, std::optional<bool>(false));
  EXPECT_EQ(r.offset, std::optional<int64_t>(0));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", ""}));
}

TEST(ReadFields, StopsAtTheFirstBadFieldInTheGivenOrder) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In the first case both fields are bad and `tags` comes first in the text, yet the error names
  // `count`, because the list order decides. The `offset`, `maybe` and `label` cases show that an
  // optional field fails with the message of its plain type.
  const Case cases[] = {
      {R"({"tags":1,"count":"x"})", "json: cannot unmarshal string into Go struct field .count of type int64"},
      {R"({"offset":1.5})", "json: cannot unmarshal number 1.5 into Go struct field .offset of type int64"},
      {R"({"maybe":"yes"})", "json: cannot unmarshal string into Go struct field .maybe of type bool"},
      {R"({"label":3})", "json: cannot unmarshal number into Go struct field .label of type string"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go struct field .tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into Go struct field .tags of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    Status s = ReadRecord(Value::parse(c.text), r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(r.tags, std::vector<std::string>{"old"});  // a failed list is not half written
  }

  // `name` is read before the failure at `count` and keeps its new value, while the valid `tags`
  // is never reached.
  Record r;
  ASSERT_FALSE(ReadRecord(Value::parse(R"({"name":"n","count":"x","tags":["t"]})"), r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.tags, std::vector<std::string>{"old"});
}

TEST(ReadObject, NullReadsNothingAndOnlyAnObjectIsARecord) {
  std::string name = "keep";
  // A default-constructed `Value` is null, so this succeeds without touching `name`.
  EXPECT_TRUE(ReadObject(Value(), "pkg.Thing", {{"name", &name}}));
  EXPECT_EQ(name, "keep");
  EXPECT_TRUE(ReadObject(Value::parse(R"({"name":"n"})"), "pkg.Thing", {{"name", &name}}));
  EXPECT_EQ(name, "n");
  // An array is refused even though it contains the field's name as an element.
  Status s = ReadObject(Value::parse(R"(["name"])"), "pkg.Thing", {{"name", &name}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal array into Go value of type pkg.Thing");
}

TEST(ValueTypeError, NamesTheKindAndTheType) {
  // The type text is copied into the message as given, whether a qualified name or a plain word
  // such as `object`.
  EXPECT_EQ(ValueTypeError(Value::array(), "api.Thing").message(),
            "json: cannot unmarshal array into Go value of type api.Thing");
  EXPECT_EQ(ValueTypeError(Value("s"), "object").message(), "json: cannot unmarshal string into Go value of type object");
}

}  // namespace
}  // namespace brevon::platform::json
