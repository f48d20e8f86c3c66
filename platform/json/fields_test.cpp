/*
 * Checks the field table against a Record that has one member for each pointer type a Field can
 * hold. ReadRecord binds the members to their keys, and the ReadFields tests parse short texts
 * through it, then compare the members or the exact error message. The ReadObject tests pass their
 * own one-entry tables to cover null, non-object values and the naming of types. The last test
 * calls the error builders directly. Messages are compared in full, so a change of wording in the
 * header's formats fails here.
 */
#include "platform/json/fields.h"

#include <gtest/gtest.h>

namespace brevon::platform::json {
namespace {

// Most members start away from their type's zero, so a field reset by mistake differs from one
// left alone.
struct Record {
  std::string name = "keep";
  bool flag = false;
  int64_t count = 7;
  double ratio = 0.5;
  std::optional<std::string> label;
  std::optional<bool> maybe;
  std::optional<int64_t> offset;
  std::vector<std::string> tags{"old"};
  uint8_t kind = 9;
};

// A template, so that one table serves Value and Ordered. The order of the rows decides which
// error is reported when several fields are bad; moving count below tags would change the expected
// messages.
template <class J>
Status ReadRecord(const J& v, Record& r) {
  return ReadFields(v, "Record",
                    {{"name", &r.name},
                     {"flag", &r.flag},
                     {"count", &r.count},
                     {"ratio", &r.ratio},
                     {"label", &r.label},
                     {"maybe", &r.maybe},
                     {"offset", &r.offset},
                     {"tags", &r.tags},
                     {"kind", &r.kind}});
}

TEST(ReadFields, AbsentAndNullLeaveFieldsAsTheyWere) {
  // The second text holds a null for every key of the table, so both texts must give the same
  // result.
  for (const char* text : {"{}", R"({"name":null,"flag":null,"count":null,"ratio":null,"label":null,"maybe":null,
                                      "offset":null,"tags":null,"kind":null})"}) {
    SCOPED_TRACE(text);
    Record r;
    ASSERT_TRUE(ReadRecord(Value::parse(text), r));
    EXPECT_EQ(r.name, "keep");
    EXPECT_EQ(r.count, 7);
    EXPECT_EQ(r.ratio, 0.5);
    // Null must not engage an optional, or it could no longer be told from false, 0 or "".
    EXPECT_FALSE(r.label || r.maybe || r.offset);
    EXPECT_EQ(r.tags, std::vector<std::string>{"old"});
    EXPECT_EQ(r.kind, 9);
  }
}

TEST(ReadFields, PresentValuesAreWrittenZeroesIncluded) {
  Record r;
  ASSERT_TRUE(ReadRecord(Value::parse(R"({"NAME":"n","flag":true,"count":0,"ratio":2,"label":"",
                                          "maybe":false,"offset":0,"tags":["a",null],"kind":255})"),
                         r));
  // There is no exact "name" in the text, so Find falls back to its case-folded search.
  EXPECT_EQ(r.name, "n");  // keys match as the single readers do, case folded
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.count, 0);
  // The text holds the integer 2, which a double field accepts.
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.label, std::optional<std::string>(""));
  EXPECT_EQ(r.maybe, std::optional<bool>(false));
  EXPECT_EQ(r.offset, std::optional<int64_t>(0));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", ""}));
  // 255 is the highest value a uint8 field takes; 256 is among the failures of the next test.
  EXPECT_EQ(r.kind, 255);
}

TEST(ReadFields, WrongTypesNameTheRecordAndTheFirstBadFieldInTheGivenOrder) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Two wordings are expected. A value of the wrong kind is named by kind only, while a number an
  // integer field cannot hold is printed, such as 9223372036854775808, one above INT64_MAX. The
  // text with bad tags and bad count reports count, although tags comes first in the text, because
  // the table lists count earlier.
  const Case cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into Go struct field Record.name of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into Go struct field Record.flag of type bool"},
      {R"({"count":"x"})", "json: cannot unmarshal string into Go struct field Record.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Record.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Record.count of type int64"},
      {R"({"ratio":true})", "json: cannot unmarshal bool into Go struct field Record.ratio of type float64"},
      {R"({"tags":1,"count":"x"})", "json: cannot unmarshal string into Go struct field Record.count of type int64"},
      {R"({"offset":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Record.offset of type int64"},
      {R"({"maybe":"yes"})", "json: cannot unmarshal string into Go struct field Record.maybe of type bool"},
      {R"({"label":3})", "json: cannot unmarshal number into Go struct field Record.label of type string"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go struct field Record.tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into Go struct field Record.tags of type string"},
      {R"({"kind":256})", "json: cannot unmarshal number 256 into Go struct field Record.kind of type uint8"},
      {R"({"kind":-1})", "json: cannot unmarshal number -1 into Go struct field Record.kind of type uint8"},
      {R"({"kind":[]})", "json: cannot unmarshal array into Go struct field Record.kind of type uint8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both object flavours read alike: only key order tells them apart.
    Record plain, ordered;
    // Both reads finish before the loop body first runs, since the list is built in full.
    for (Status s : {ReadRecord(Value::parse(c.text), plain), ReadRecord(Ordered::parse(c.text), ordered)}) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
    // In ["a",2] the "a" has already been collected when 2 fails, so this shows that the list is
    // gathered aside and moved in only at the end.
    EXPECT_EQ(plain.tags, std::vector<std::string>{"old"});  // a failed list is not half written
  }

  Record r;
  // The failure at count falls between the two other fields: name is already written and stays so,
  // while tags is not reached. Nothing is rolled back.
  ASSERT_FALSE(ReadRecord(Value::parse(R"({"name":"n","count":"x","tags":["t"]})"), r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.tags, std::vector<std::string>{"old"});
}

TEST(ReadFields, OrderedKeysFoldAsPlainOnes) {
  Record r;
  // Ordered keeps the order of the text, so "Name" is met before "name". The exact key still wins
  // because Find tries it over the whole object before folding any key; "COUNT" has no exact rival
  // and is found by folding.
  ASSERT_TRUE(ReadRecord(Ordered::parse(R"({"Name":"folded","name":"exact","COUNT":3})"), r));
  EXPECT_EQ(r.name, "exact");
  EXPECT_EQ(r.count, 3);
}

TEST(ReadObject, NullReadsNothingAndOnlyAnObjectIsARecord) {
  std::string name = "keep";
  // A default-constructed Value is null.
  EXPECT_TRUE(ReadObject(Value(), "pkg.Thing", {{"name", &name}}));
  EXPECT_EQ(name, "keep");
  EXPECT_TRUE(ReadObject(Value::parse(R"({"name":"n"})"), "pkg.Thing", {{"name", &name}}));
  EXPECT_EQ(name, "n");
  // The message keeps the package here, "pkg.Thing", unlike the field errors, which use the
  // shortened name.
  Status s = ReadObject(Value::parse(R"(["name"])"), "pkg.Thing", {{"name", &name}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal array into Go value of type pkg.Thing");
}

TEST(ReadObject, FieldErrorsNameTheTypeWithoutItsPackage) {
  struct Case {
    const char* type;
    const char* error;
  };
  // The last two types yield an empty record name, so their messages read "field .name" with
  // nothing before the dot.
  const Case cases[] = {
      {"pkg.Thing", "json: cannot unmarshal number into Go struct field Thing.name of type string"},
      {"object", "json: cannot unmarshal number into Go struct field .name of type string"},
      {"struct { Name string \"json:\\\"name\\\"\" }",
       "json: cannot unmarshal number into Go struct field .name of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string name;
    Status s = ReadObject(Value::parse(R"({"name":1})"), c.type, {{"name", &name}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(ValueTypeError, NamesTheKindAndTheType) {
  EXPECT_EQ(ValueTypeError(Value::array(), "api.Thing").message(),
            "json: cannot unmarshal array into Go value of type api.Thing");
  EXPECT_EQ(ValueTypeError(Value("s"), "object").message(),
            "json: cannot unmarshal string into Go value of type object");
  // Only the kind is named, so the 1 itself does not appear in the text.
  EXPECT_EQ(ValueTypeError(Ordered(1), "session.Block").message(),
            "json: cannot unmarshal number into Go value of type session.Block");
  // The type is printed as given, package included; shortening is done by ReadObject for the
  // record name alone.
  EXPECT_EQ(FieldTypeError(Ordered::array(), "State", "runs", "map[string]zedavuvoro.Run").message(),
            "json: cannot unmarshal array into Go struct field State.runs of type map[string]zedavuvoro.Run");
}

}  // namespace
}  // namespace brevon::platform::json
