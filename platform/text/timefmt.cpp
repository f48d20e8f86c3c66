/*
 * Converts between clock time points, Unix counts and RFC 3339 texts. Both formatters share
 * Format, which shifts the instant by the offset and then splits it into date, time and fraction.
 * Parsing runs left to right in ParseRFC3339Zoned, which must consume the whole text; ParseRFC3339
 * calls it and keeps only the instant.
 */
#include "platform/text/timefmt.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "platform/text/quote.h"

namespace brevon::platform::timefmt {

using namespace std::chrono;

// duration_cast cuts toward zero, so half a millisecond before the epoch gives 0, not -1.
int64_t UnixMilli(SysTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }
int64_t UnixNano(SysTime t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }
int64_t NowUnixMilli() { return UnixMilli(system_clock::now()); }
int64_t NowUnixNano() { return UnixNano(system_clock::now()); }
SysTime FromUnixMilli(int64_t ms) { return SysTime(duration_cast<system_clock::duration>(milliseconds(ms))); }
SysTime FromUnixNano(int64_t ns) { return SysTime(duration_cast<system_clock::duration>(nanoseconds(ns))); }

namespace {

std::string Format(SysTime t, int offset_seconds, bool nano) {
  int64_t ns = UnixNano(t) + static_cast<int64_t>(offset_seconds) * 1000000000LL;
  // Rounds down for times before 1970 as well, so the fraction stays between 0 and 999999999: ns =
  // -1 gives secs = -1 and frac = 999999999.
  int64_t secs = ns >= 0 ? ns / 1000000000LL : -((-ns + 999999999LL) / 1000000000LL);
  int64_t frac = ns - secs * 1000000000LL;
  auto days = floor<std::chrono::days>(sys_seconds(seconds(secs)));
  year_month_day ymd(days);
  // The day was rounded down too, so the remainder is the non-negative time since midnight.
  hh_mm_ss hms(seconds(secs) - duration_cast<seconds>(days.time_since_epoch()));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nano && frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and then "005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that division and remainder work on a positive number: -18000
    // gives "-05:00".
    int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(SysTime t, int offset_seconds) { return Format(t, offset_seconds, false); }
std::string FormatRFC3339Nano(SysTime t, int offset_seconds) { return Format(t, offset_seconds, true); }

int LocalOffsetSeconds(SysTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto z = ParseRFC3339Zoned(s);
  if (!z) return Fail(z.error());
  return z->at;
}

Result<Zoned> ParseRFC3339Zoned(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + Quote(s) + " as RFC 3339: invalid"); };
  // Reads exactly len digits and refuses signs and spaces. The bounds test comes before any read,
  // so callers may pass a position near the end.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // Twenty is the 19 characters of date and time plus at least one for the zone; testing it first
  // keeps the fixed indexes in range.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years, so February 30 fails here. A leap second written as
  // 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but not counted. The first is worth 100000000 ns, so
      // ".5" gives 500000000.
      if (pos - start < 9) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Whole seconds first: every year of the text fits in them, while the
  // clock's nanosecond count covers only about 1678 to 2261.
  const int64_t secs =
      (sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset)).time_since_epoch().count();
  // One second less than the limit leaves room for the fraction added below without overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000LL - 1;
  Zoned z;
  z.offset_seconds = offset;
  // The end of the range replaces the instant and its fraction, while the offset is still returned
  // as written.
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    z.at = secs > 0 ? SysTime::max() : SysTime::min();
    z.saturated = true;
    return z;
  }
  z.at = SysTime(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(frac_ns)));
  return z;
}

}  // namespace brevon::platform::timefmt
