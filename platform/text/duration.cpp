/*
 * Converts nanosecond counts to compact text such as "1h30m0s" and parses such text back.
 * Formatting works from right to left: the helpers write digits into the end of a caller's buffer
 * and hand back the new start, so the unit is written first and the sign last. Parsing goes left
 * to right, adding up number and unit pairs, and reports malformed text as a failed Result that
 * quotes the whole input.
 */
#include "platform/text/duration.h"

#include <cstdint>
#include <limits>

#include "platform/text/quote.h"

namespace brevon::platform {

namespace {

// Writes v's digits after the decimal point (prec digits, trailing zeros
// dropped) into the end of buf, returning the new start and the integer part.
size_t FormatFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Stays false through trailing zeros, so 1500 with prec 3 writes ".5" and leaves 1 in rest; with
  // no nonzero digit even the point is dropped.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Adding 1 before negating keeps the most negative count from overflowing; -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte for the prefix letter, which each branch below fills; zero returns before
    // that byte is read.
    --w;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs" is two bytes in UTF-8.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    uint64_t rest;
    w = FormatFrac(buf, w, u, prec, &rest);
    w = FormatInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    uint64_t rest;
    w = FormatFrac(buf, w, u, 9, &rest);
    // From here u counts whole seconds: 5400 gives "0s", then "30m", then "1h".
    u = rest;
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    // The unit runs to the next digit or point, so "1h30m" splits after the h, and a space inside
    // becomes part of an unknown unit.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mul;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mul = 1e3L;
    else if (unit == "ms")
      mul = 1e6L;
    else if (unit == "s")
      mul = 1e9L;
    else if (unit == "m")
      mul = 60e9L;
    else if (unit == "h")
      mul = 3600e9L;
    else if (unit.empty())
      return Fail("time: missing unit in duration " + Quote(orig));
    else
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    total += v * mul;
    s.remove_prefix(u);
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  // Rounds the magnitude to the nearest nanosecond before the sign is applied, so "-1.5ns" gives
  // -2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace brevon::platform
