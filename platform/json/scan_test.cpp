#include "platform/json/scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace brevon::platform::json::scan {
namespace {

// Runs `check` once on each path the build has.
template <class F>
void OnBothPaths(F check) {
  const bool was = ScalarForced();
  for (bool scalar : {false, true}) {
    ForceScalar(scalar);
    check(scalar);
  }
  ForceScalar(was);
}

size_t StopAt(bool non_ascii, const std::string& s) {
  const char* p =
      non_ascii ? SkipPlain<true>(s.data(), s.data() + s.size()) : SkipPlain<false>(s.data(), s.data() + s.size());
  return static_cast<size_t>(p - s.data());
}

TEST(JsonScan, PlainRunsEndAtTheSameByteOnBothPaths) {
  const std::string filler(40, 'a');
  struct Case {
    std::string text;
    size_t special, special_or_non_ascii;
  } cases[] = {
      {"", 0, 0},
      {filler, 40, 40},
      {filler + "\"", 40, 40},
      {filler + "\\n", 40, 40},
      {filler + "\x1f", 40, 40},
      {filler + "\x7f\"", 41, 41},  // DEL is no control character here
      {filler + "\xc3\xa9\"", 42, 40},
      {"\xff" + filler, 41, 0},
      {std::string(17, 'b') + "\t", 17, 17},  // in the tail after a whole block
      {std::string(15, 'b') + "\x01", 15, 15},
  };
  OnBothPaths([&](bool scalar) {
    for (const Case& c : cases) {
      EXPECT_EQ(StopAt(false, c.text), c.special) << scalar << " " << c.text.size();
      EXPECT_EQ(StopAt(true, c.text), c.special_or_non_ascii) << scalar << " " << c.text.size();
    }
  });

  // Every byte value at every position of a block and its tail.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string s(static_cast<size_t>(rng() % 40), 'x');
    if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    size_t want[2] = {0, 0};
    OnBothPaths([&](bool scalar) {
      for (int kind = 0; kind < 2; ++kind) {
        const size_t got = StopAt(kind == 1, s);
        if (!scalar) want[kind] = got;
        ASSERT_EQ(got, want[kind]) << "trial " << trial;
      }
    });
  }
}

// The readers' own tests run a second time with the switch set; this
// makes sure it took.
TEST(JsonScan, EnvironmentSwitchForcesTheScalarPath) {
  const char* v = std::getenv("BREVON_JSON_SCALAR");
  EXPECT_EQ(ScalarForced(), v != nullptr && std::string(v) == "1");
}

TEST(JsonScan, EscapesDecodeByPolicy) {
  struct Case {
    std::string escape;  // after the backslash
    bool pairs_ok;
    std::string pairs_text;
    bool refuse_ok;
    size_t used;  // bytes consumed when accepted
  } cases[] = {
      {"n", true, "\n", true, 1},
      {"/", true, "/", true, 1},
      {"u00e9", true, "\xc3\xa9", true, 5},
      {"u00E9rest", true, "\xc3\xa9", true, 5},
      {"ud83d\\ude00", true, "\xf0\x9f\x98\x80", false, 11},
      {"ud83d", false, "", false, 0},         // a high half alone
      {"ud83d\\u0041", false, "", false, 0},  // followed by no low half
      {"ude00", false, "", false, 0},         // a low half alone
      {"u12g4", false, "", false, 0},
      {"u12", false, "", false, 0},
      {"x", false, "", false, 0},
      {"", false, "", false, 0},
  };
  for (const Case& c : cases) {
    for (Surrogates policy : {Surrogates::kPairs, Surrogates::kRefuse}) {
      const bool ok_wanted = policy == Surrogates::kPairs ? c.pairs_ok : c.refuse_ok;
      const char* q = c.escape.data();
      std::string out;
      const bool ok = DecodeEscape(q, c.escape.data() + c.escape.size(), &out, policy);
      ASSERT_EQ(ok, ok_wanted) << c.escape;
      if (!ok) continue;
      EXPECT_EQ(out, c.pairs_text) << c.escape;
      EXPECT_EQ(static_cast<size_t>(q - c.escape.data()), c.used) << c.escape;
      const char* again = c.escape.data();
      EXPECT_TRUE(DecodeEscape(again, c.escape.data() + c.escape.size(), nullptr, policy)) << "checked only";
    }
  }
}

}  // namespace
}  // namespace brevon::platform::json::scan
