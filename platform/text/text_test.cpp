// Table tests of the text helpers: JSON encoding, UTF-8, quoting, durations
// and RFC 3339 times.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/duration.h"
#include "platform/json/json.h"
#include "platform/json/limits.h"
#include "platform/text/quote.h"
#include "platform/text/timefmt.h"
#include "platform/text/utf8.h"

namespace brevon::platform {
namespace {

using namespace std::chrono_literals;

TEST(Json, EncodeLikeGo) {
  json::Value v = json::Value::parse(R"({"b":1,"a":"<x>"})");
  EXPECT_EQ(json::Encode(v), R"({"a":"\u003cx\u003e","b":1})");
  json::Ordered o;
  o["z"] = "a&b";
  // The bytes are U+2028 and U+2029, valid UTF-8 that still has to be escaped.
  o["a"] = "\xE2\x80\xA8|\xE2\x80\xA9";
  o["n"] = nullptr;
  o["f"] = 1.5;
  o["e"] = json::Ordered::array();
  o["o"] = json::Ordered::object();
  EXPECT_EQ(json::Encode(o), R"({"z":"a\u0026b","a":"\u2028|\u2029","n":null,"f":1.5,"e":[],"o":{}})");
}

TEST(Json, InvalidUtf8NeverThrows) {
  json::Ordered o;
  o["text"] = std::string("ok\xff\xfe end");
  o[std::string("k\xc3")] = 1;
  EXPECT_EQ(json::Encode(o), "{\"text\":\"ok\\ufffd\\ufffd end\",\"k\\ufffd\":1}");
}

TEST(Json, ControlCharacters) {
  EXPECT_EQ(json::QuoteString(std::string("a\x01\n\t\"\\\b\f\r", 9)), R"("a\u0001\n\t\"\\\b\f\r")");
}

// Plain text is copied sixteen or eight bytes at a time: a byte that needs
// escaping must be found in every lane of a chunk or a word, and at the
// ragged end.
TEST(Json, EveryByteEscapedWhereverItFalls) {
  // Fifty letters, so with the inserted byte the text is 51 long: three chunks of sixteen and
  // three bytes over. Moving the byte through positions 0 to 50 puts it in each lane and in the
  // tail.
  const std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string alone = json::QuoteString(one);
    // The byte quoted by itself supplies the expected form, with its two surrounding quotes cut
    // off. Bytes from 0x80 up are malformed alone and stay so between ASCII letters, so the
    // expectation holds at each position.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t at = 0; at <= plain.size(); ++at) {
      const std::string in = plain.substr(0, at) + one + plain.substr(at);
      EXPECT_EQ(json::QuoteString(in), "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"")
          << "byte " << b << " at " << at;
    }
  }
}

// Escape-dense text (several escapes to a word, characters and broken
// sequences across words and across the writer's steps) gives what quoting
// it a character at a time gives.
TEST(Json, DenseEscapesAsCharacterByCharacter) {
  // A character alone is too short for a word to be read at a time.
  auto one_at_a_time = [](std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
      // Cutting by decoded size keeps a whole character together and hands over a broken byte
      // singly, the same steps a decoder takes through the full text. The size is at least 1 while
      // i is inside the text, so the loop ends.
      const size_t size = utf8::DecodeRune(s, i).size;
      const std::string alone = json::QuoteString(s.substr(i, size));
      out += alone.substr(1, alone.size() - 2);
      i += size;
    }
    return out + "\"";
  };
  const std::vector<std::string> pieces = {"a",    "bc",       "\"",
                                           "\\",   "\n",       "\t",
                                           "<",    "&",        "\x01",
                                           "\x7f", "\xC3\xA9", "\xE2\x80\xA8",
                                           "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80"};
  // The seed is fixed, so a failing round number leads to the same text on the next run.
  uint32_t state = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The upper half is
    // returned because the low bits of such a generator repeat after short periods.
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (int round = 0; round < 200; ++round) {
    std::string in;
    // The length is a lower bound from 0 to 1399: the last piece is added whole and may overshoot
    // it by up to three bytes.
    const size_t length = next() % 1400;
    while (in.size() < length) in += pieces[next() % pieces.size()];
    EXPECT_EQ(json::QuoteString(in), one_at_a_time(in)) << "round " << round;
  }
}

// The cases sit around the switch between plain and exponent form: 1e20 is written out in full but
// 1e21 is not, and 0.000001 stays plain while 1.5e-7 does not. Whole numbers get no ".0", and a
// one-digit exponent gets no leading zero.
TEST(Json, Floats) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0.0, "0"},
               {1.0, "1"},
               {0.5, "0.5"},
               {1e21, "1e+21"},
               {1e20, "100000000000000000000"},
               {0.000001, "0.000001"},
               {1.5e-7, "1.5e-7"},
               {-2.25, "-2.25"},
               {0.9, "0.9"}};
  for (const auto& c : cases) EXPECT_EQ(json::Encode(json::Value(c.in)), c.out) << c.in;
}

TEST(Json, Indent) {
  json::Value v = json::Value::parse(R"({"b":[1,2],"a":{}})");
  // Each level indents by two spaces, and an empty container stays on one line as {} rather than
  // opening a level.
  EXPECT_EQ(json::EncodeIndent(v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

// Parse allows white space around the value but nothing else after it; ParseFirst takes the first
// value and ignores the rest. Empty text and text cut off inside a value give the same message.
TEST(Json, ParseStrictAndFirst) {
  EXPECT_TRUE(json::Parse(" {\"a\":1} ").has_value());
  EXPECT_FALSE(json::Parse("{\"a\":1} x").has_value());
  EXPECT_EQ(json::Parse("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(json::Parse("{\"a\":").error().message(), "unexpected end of JSON input");
  auto first = json::ParseFirst("{\"a\":1} trailing garbage");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["a"], 1);
}

TEST(Json, NestingIsBoundedWhileReading) {
  // Builds balanced brackets: a depth of 3 gives "[[[]]]".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth)).has_value());
  // One level past the limit checks the boundary itself. A million levels checks that reading
  // stops at the bound instead of following the input down.
  for (size_t depth : {json::kMaxDepth + 1, size_t{1'000'000}}) {
    const std::string text = nested(depth);
    for (const auto& r : {json::Parse(text), json::ParseFirst(text)}) {
      ASSERT_FALSE(r.has_value()) << depth;
      EXPECT_EQ(r.error().message(), "invalid JSON: nested deeper than 1000 levels");
      EXPECT_TRUE(json::NestedTooDeep(r.error()));
    }
    EXPECT_FALSE(json::ParseOrdered(text).has_value());
  }
  // Objects count as well, and the bound is on depth, not on size.
  std::string objects;
  // The loop runs to kMaxDepth inclusive, so it opens one object more than the limit allows; the
  // next line closes the same number.
  for (size_t i = 0; i <= json::kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(json::kMaxDepth + 1, '}');
  EXPECT_FALSE(json::Parse(objects).has_value());
  // An unclosed "[[" also fails, but NestedTooDeep must tell that failure from one caused by
  // depth.
  EXPECT_FALSE(json::NestedTooDeep(json::Parse("[[").error()));
  // Two siblings of 999 levels inside one array reach depth 1000 with 1999 arrays in total, which
  // still passes.
  EXPECT_TRUE(json::Parse("[" + nested(999) + "," + nested(999) + "]").has_value());
  // Raw values kept as bytes are only scanned, so any depth is well-formed.
  EXPECT_TRUE(json::Valid(nested(1'000'000)));
}

TEST(Json, WritesAnyDepthWithoutRecursion) {
  json::Value deep = json::Value::array();
  // The tree is built downwards through cur, which points at the innermost array. A container is
  // not changed again once cur has moved below it, so the pointer stays valid through the loop.
  json::Value* cur = &deep;
  constexpr size_t kDepth = 200'000;
  for (size_t i = 1; i < kDepth; ++i) {
    cur->push_back(json::Value::object());
    cur = &cur->back();
    (*cur)["k"] = json::Value::array();
    cur = &(*cur)["k"];
  }
  const std::string out = json::Encode(deep);
  // Each array adds two bytes, "[]", and each of the kDepth - 1 objects adds the six of {"k":}.
  // That makes 400000 + 1199994 = 1599994 bytes.
  EXPECT_EQ(out.size(), kDepth * 2 + (kDepth - 1) * 6);
  EXPECT_TRUE(out.starts_with(R"([{"k":[{"k":[)"));
  EXPECT_TRUE(out.ends_with("]}]}]"));
  json::Ordered mixed = json::Ordered::object();
  // The inner object lists b before a, which shows that insertion order also holds below the top
  // level.
  mixed["z"] = json::Ordered::array({1, json::Ordered::object(), json::Ordered{{"b", true}, {"a", nullptr}}});
  mixed["a"] = "x";
  EXPECT_EQ(json::Encode(mixed), R"({"z":[1,{},{"b":true,"a":null}],"a":"x"})");
}

TEST(Json, InvalidTextReadsAsReplacementCharacter) {
  struct Case {
    std::string in;
    std::string want;  // the decoded string
  };
  const std::string fffd = "\xef\xbf\xbd";
  // The first literal is split after \xff because c is a hex digit and would otherwise be read as
  // part of the escape.
  const Case cases[] = {
      {"\"b\xff"
       "c\"",
       "b" + fffd + "c"},
      {R"("\ud83d")", fffd},                                   // a high half alone
      {R"("\udc80x")", fffd + "x"},                            // a low half alone
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},  // a pair after a lone half
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},               // a well-formed pair is untouched
      {R"("\\ud83d")", "\\ud83d"},                             // an escaped backslash, not an escape
      {R"("\ud83dz\u0041")", fffd + "zA"},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
    // The check that only scans must accept the same texts as the parser, although they hold
    // malformed strings.
    EXPECT_TRUE(json::Valid(c.in)) << c.in;
  }
  // Object keys are repaired like values, so the lone half is found under U+FFFD.
  auto key = json::ParseFirst(R"({"\udc80":1} rest)");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->contains(fffd));
  // Outside a string an odd byte is still a syntax error.
  EXPECT_FALSE(json::Parse("[1,\xff]").has_value());
}

// Well-formed documents must read to exactly what nlohmann's own parser
// builds (types included: unsigned, signed and float numbers differ), and
// every malformed one must fail as it always did.
TEST(Json, ReadsAsTheDocumentParserDoes) {
  // The rows aim at places where two readers could differ: integers at and one past the 64-bit
  // limits, floats that underflow or sit at the end of the range, a repeated key, empty keys, a
  // leading byte order mark, and long plain runs around an escape.
  const std::string valid[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      " \t\r\n[ 1 , -2 , 3.5 , -0 , -0.0 , 1e3 , 1E-3 , 2.5e+10 , 0 ] \n",
      R"([18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809])",
      R"([5e-324,1e-400,0.1,123456789012345678901234567890,1.7976931348623157e308])",
      R"({"k":1,"k":2,"a":3})",
      R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac\u0000","\uD83D\uDE00x","é😀",""])",
      R"({"":{"":[[],{}]}})",
      "\xef\xbb\xbf{\"bom\":1}",
      "\"" + std::string(100, 'x') + "\\n" + std::string(100, 'y') + "\"",
      "true",
      "null",
      "7",
  };
  for (const std::string& t : valid) {
    auto v = json::Parse(t);
    ASSERT_TRUE(v.has_value()) << t << ": " << v.error().message();
    // The false turns exceptions off, so a failure shows as a discarded value. Asserting against
    // that first makes sure the comparison has a real document on its right side.
    const auto want = nlohmann::json::parse(t, nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << t;
    EXPECT_EQ(*v, want) << t;
    // Equality in nlohmann compares numbers by value, so 1 equals 1.0. The dumped texts differ in
    // that case and catch a wrong number type.
    EXPECT_EQ(v->dump(), want.dump()) << t;
    auto o = json::ParseOrdered(t);
    ASSERT_TRUE(o.has_value());
    // Ordered documents are compared as text because the text also shows the order of members.
    EXPECT_EQ(o->dump(), nlohmann::ordered_json::parse(t).dump()) << t;
  }
  auto kinds = json::Parse(R"([1,-1,1.0,18446744073709551616])");
  ASSERT_TRUE(kinds.has_value());
  EXPECT_TRUE((*kinds)[0].is_number_unsigned());
  // nlohmann reports unsigned values as integers too, so the second test is needed to show that -1
  // is held signed. The last element is 2^64, one more than an unsigned 64-bit number holds, and
  // becomes a float.
  EXPECT_TRUE((*kinds)[1].is_number_integer() && !(*kinds)[1].is_number_unsigned());
  EXPECT_TRUE((*kinds)[2].is_number_float());
  EXPECT_TRUE((*kinds)[3].is_number_float());

  struct Bad {
    std::string in;
    std::string want;
  };
  // Offsets count bytes from zero and point at the first byte that can't continue the text: in
  // "[1,]" the bracket at 3, and in "[tru]" the bracket at 4, where an e was due.
  const Bad bad[] = {
      {"[1,]", "invalid character ']' at offset 3"},       {R"({"a":1,})", "invalid character '}' at offset 7"},
      {R"({"a" 1})", "invalid character '1' at offset 5"}, {"[01]", "invalid character '1' at offset 2"},
      {"[1.]", "invalid character ']' at offset 3"},       {"\"a\tb\"", "invalid character '\\x09' at offset 2"},
      {R"(["\x"])", "invalid character 'x' at offset 3"},  {"[tru]", "invalid character ']' at offset 4"},
      {"[\"abc", "unexpected end of JSON input"},          {"   ", "unexpected end of JSON input"},
  };
  for (const Bad& b : bad) {
    auto v = json::Parse(b.in);
    ASSERT_FALSE(v.has_value()) << b.in;
    EXPECT_EQ(v.error().message(), b.want) << b.in;
  }
  // The number is well formed but too large for a double. Only the start of the message is fixed
  // here.
  EXPECT_TRUE(json::Parse("[1e400]").error().message().starts_with("invalid JSON: ")) << "overflow";
}

// A large text is held once: it is decoded into a buffer of its final size.
TEST(Json, LargeTextsAreDecodedIntoTheirFinalSize) {
  // One text has no escapes and the other has a single \n in the middle, so both ways of decoding
  // a long string are measured.
  for (const std::string& inner :
       {std::string(1 << 20, 'p'), std::string(1 << 19, 'q') + "\\n" + std::string(1 << 19, 'r')}) {
    auto v = json::Parse("{\"prompt\":\"" + inner + "\"}");
    ASSERT_TRUE(v.has_value());
    const std::string& text = (*v)["prompt"].get_ref<const std::string&>();
    // The raw length bounds the decoded one, since the two-character escape shrinks to one byte. A
    // buffer grown by repeated doubling could end well above this bound.
    EXPECT_LE(text.capacity(), inner.size());
    EXPECT_EQ(text.size(), inner.find('\\') == std::string::npos ? inner.size() : inner.size() - 1);
    // Written back, the record is not grown past its text by doubling.
    const std::string written = json::Encode(*v);
    // Spare room must stay under an eighth of the text.
    EXPECT_LT(written.capacity(), written.size() + written.size() / 8);
  }
}

TEST(Json, FindMatchesCaseInsensitivelyExactWins) {
  json::Value v = json::Value::parse(R"({"PATH":"upper","Path":"title","other":1})");
  EXPECT_EQ(*json::Find(v, "Path"), "title");
  // The keys are held sorted, and "PATH" comes before "Path" because A is a smaller byte than a.
  // With no exact match for "pAtH", the first of the two is returned.
  EXPECT_EQ(*json::Find(v, "pAtH"), "upper");  // first folded match in key order
  EXPECT_EQ(json::Find(v, "missing"), nullptr);
}

TEST(Utf8, CutsNeverSplitCharacters) {
  std::string s =
      "a\xC3\xA9"
      "b";  // a é b
  // The bytes are a at 0, é at 1 and 2, and b at 3. A prefix of 2 would end inside é and shrinks
  // to 1; a suffix starting at 2 would begin inside it and moves on to 3.
  EXPECT_EQ(utf8::RuneSafePrefix(s, 2), 1u);
  EXPECT_EQ(utf8::RuneSafePrefix(s, 3), 3u);
  EXPECT_EQ(utf8::RuneSafeSuffix(s, 2), 3u);
  EXPECT_EQ(utf8::TruncateRunes(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::RuneCount(s), 3u);
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(utf8::Valid("h\xE2\x82\xAC"));
  EXPECT_FALSE(utf8::Valid("\xC0\x80"));      // overlong
  EXPECT_FALSE(utf8::Valid("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(utf8::Valid("\xE2\x82"));      // truncated
  // Long ASCII runs are skipped in blocks: a bad byte or a character split
  // by a block's edge is still seen wherever it falls.
  for (size_t at : {0u, 7u, 31u, 32u, 63u, 64u, 70u}) {
    // The 71 bytes make two blocks of 32 and a tail of seven. Positions 31, 32, 63 and 64 lie on
    // either side of the block edges, and 70 is the last byte.
    std::string text(71, 'a');
    text[at] = '\xFF';
    EXPECT_FALSE(utf8::Valid(text)) << at;
    // The bad byte gives way to a three-byte character, so at 31 it covers bytes 31 to 33 and
    // crosses the edge.
    text.replace(at, 1, "\xE2\x82\xAC");
    EXPECT_TRUE(utf8::Valid(text)) << at;
    // Ending at at + 2 keeps two of the three bytes, a truncated character at the very end.
    EXPECT_FALSE(utf8::Valid(text.substr(0, at + 2))) << at;
  }
  EXPECT_EQ(utf8::ReplaceInvalid("a\xFF"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8, TrimSpaceAndFields) {
  // Multi-byte spaces are trimmed at both ends, U+00A0 in front and U+3000 behind, while the space
  // between x and y stays.
  EXPECT_EQ(utf8::TrimSpace("\xC2\xA0 \t x y \n\xE3\x80\x80"), "x y");
  EXPECT_EQ(utf8::TrimSpace(" \xC2\x85"), "");
  auto f = utf8::Fields(
      "  a b\xE2\x80\x83"
      "c\n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2], "c");
  // Every ASCII space counts, and nothing else near it: not the control
  // characters around \t..\r, not DEL, not an invalid byte.
  EXPECT_EQ(utf8::TrimSpace("\v\f\r x\x1F\x7F\xFF \t\n"), "x\x1F\x7F\xFF");
  EXPECT_EQ(utf8::Fields("a\vb\fc\rd\x1C"
                         "e\x7F"
                         "f\xFF"
                         "g\xC2\xA0h"),
            (std::vector<std::string_view>{"a", "b", "c",
                                           "d\x1C"
                                           "e\x7F"
                                           "f\xFF"
                                           "g",
                                           "h"}));
}

TEST(Quote, GoRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"read", R"("read")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", R"("\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Duration, GoTexts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* out;
  } cases[] = {{0ns, "0s"},      {1ns, "1ns"},     {1500ns, "1.5\xC2\xB5s"}, {250ms, "250ms"},
               {1500ms, "1.5s"}, {60s, "1m0s"},    {3661s, "1h1m1s"},        {-2s, "-2s"},
               {100ms, "100ms"}, {30min, "30m0s"}, {2h, "2h0m0s"},           {1001ms, "1.001s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.out);
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  // A bare number has no unit and is refused.
  EXPECT_FALSE(ParseDuration("5").has_value());
  EXPECT_EQ(ParseDuration("x").error().message(), "time: invalid duration \"x\"");
}

TEST(TimeFmt, RoundTripsRfc3339) {
  // The fraction is 123456000 ns, so the nanosecond form drops three trailing zeros and the plain
  // form drops the fraction.
  auto t = timefmt::FromUnixNano(1700000000123456000LL);
  EXPECT_EQ(timefmt::FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(timefmt::FormatRFC3339Nano(t), "2023-11-14T22:13:20.123456Z");
  // An offset moves the printed clock, not the instant: 22:13:20 plus 5400 seconds reads 23:43:20,
  // and parsing that text further down gives back the same count.
  EXPECT_EQ(timefmt::FormatRFC3339(t, 3600 + 1800), "2023-11-14T23:43:20+01:30");
  EXPECT_EQ(timefmt::FormatRFC3339(t, -5 * 3600), "2023-11-14T17:13:20-05:00");
  auto back = timefmt::ParseRFC3339("2023-11-14T23:43:20.123456+01:30");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(timefmt::UnixNano(*back), 1700000000123456000LL);
  EXPECT_FALSE(timefmt::ParseRFC3339("2023-13-01T00:00:00Z").has_value());
  EXPECT_FALSE(timefmt::ParseRFC3339("2023-11-14 22:13:20Z").has_value());
  // A time before 1970 must keep its sign and its half second.
  EXPECT_EQ(timefmt::UnixMilli(timefmt::FromUnixMilli(-1500)), -1500);
}

}  // namespace
}  // namespace brevon::platform
