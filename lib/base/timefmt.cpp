/*
 * Turns instants into RFC 3339 and HTTP date text and back, working in whole Unix seconds plus a
 * nanosecond part that is never negative. Formatting goes through split and toCivil, then prints
 * the fields. Parsing runs a Scanner over the text, checks the ranges, and goes through toUnix to
 * fromUnix, which alone applies the limits of Time and maps the first instant of year 1 to Time{}.
 * The formatters do the reverse mapping before any arithmetic. Local formatting also depends on
 * the process time zone.
 */
#include "lib/base/timefmt.h"

#include <array>
#include <ctime>
#include <cstdint>

#include <fmt/format.h>

#include "lib/base/excerpt.h"
#include "lib/base/text.h"

namespace base {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Indexes start at 0, so parsers add 1 to get a month number and FormatHTTPDate subtracts 1.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday is index 0, which the weekday arithmetic in FormatHTTPDate relies on.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Seconds from 1970 to 0001-01-01T00:00:00Z.
const int64_t kZeroUnix =
    sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch().count() * int64_t(86400);

struct Civil {
  int year, month, day, hour, min, sec;
  int64_t nanos;  // 0..999999999
};

Civil toCivil(int64_t unixSec, int64_t nanos) {
  int64_t dayCount = unixSec / 86400;
  int64_t rem = unixSec % 86400;
  // Division rounds toward zero, so times before 1970 need a step down to the earlier day: second
  // -1 gives day 0 and remainder -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    dayCount -= 1;
  }
  year_month_day ymd{sys_days(days(dayCount))};
  return Civil{int(ymd.year()),
               int(unsigned(ymd.month())),
               int(unsigned(ymd.day())),
               int(rem / 3600),
               int(rem / 60 % 60),
               int(rem % 60),
               nanos};
}

// Splits t into whole seconds and nanoseconds (0..999999999).
std::pair<int64_t, int64_t> split(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // The same correction for fractions: -750,000,000 ns becomes second -1 plus 250,000,000 ns,
  // printed as 23:59:59.25.
  if (frac < 0) {
    frac += 1'000'000'000;
    sec -= 1;
  }
  return {sec, frac};
}

std::string fracText(int64_t nanos) {
  // Returning here for zero also guarantees that the loop below meets a digit other than '0' and
  // stops. 1000 ns is padded to "000001000" and trimmed to ".000001".
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

bool daysValid(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  // The calendar type knows month lengths and leap years, so 2023-02-29 is refused and 2024-02-29
  // passes.
  return year_month_day(std::chrono::year(y), std::chrono::month(unsigned(m)),
                        std::chrono::day(unsigned(d)))
      .ok();
}

// Unix seconds of a civil date and time (no range checks).
int64_t toUnix(int y, int m, int d, int hh, int mm, int ss) {
  // Callers run daysValid first: a day past the end of its month would roll over into the next
  // month here instead of failing.
  sys_days sd{std::chrono::year(y) / std::chrono::month(unsigned(m)) /
              std::chrono::day(unsigned(d))};
  return sd.time_since_epoch().count() * int64_t(86400) + hh * 3600 + mm * 60 + ss;
}

// Time from unix seconds and nanos; the year-1 instant gives Time{}.
Result<Time> fromUnix(int64_t sec, int64_t nanos, std::string_view text) {
  // This must come before the range check, because year 1 lies far below the lower limit.
  if (sec == kZeroUnix && nanos == 0) return Time{};
  // int64 nanoseconds cover about 1677-09-21 to 2262-04-11.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  // kLimit is 9,223,372,035, one second short of the last whole second that fits, so that adding
  // up to 999,999,999 ns below cannot overflow.
  if (sec > kLimit || sec < -kLimit)
    return Fail(Errorf("time: {} is out of the supported range", Quote(Excerpt(text))));
  return Time(std::chrono::nanoseconds(sec * 1'000'000'000 + nanos));
}

// A cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  // Turns false at the first mismatch and is not set back by any method, so a caller can make a
  // whole run of calls and test it once at the end.
  bool ok = true;

  bool done() const { return i >= s.size(); }
  // Exactly n decimal digits.
  int num(size_t n) {
    // On failure the position stays where it was and 0 is returned, so a 0 means something only
    // while ok holds.
    if (i + n > s.size()) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t k = 0; k < n; k++) {
      char c = s[i + k];
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // "hh:mm:ss".
  void clock(int& hh, int& mi, int& ss) {
    hh = num(2);
    lit(":");
    mi = num(2);
    lit(":");
    ss = num(2);
  }
  void lit(std::string_view want) {
    // Near the end substr gives a shorter piece, which then fails to match. The position moves
    // only over matched text, so it cannot pass the end, where substr would throw.
    if (s.substr(i, want.size()) != want) {
      ok = false;
      return;
    }
    i += want.size();
  }
  // One of names; returns its index.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t k = 0; k < N; k++) {
      // No entry in any of the three tables is the start of another in the same table, so the
      // first match is the right one.
      if (s.substr(i, names[k].size()) == names[k]) {
        i += names[k].size();
        return int(k);
      }
    }
    ok = false;
    return 0;
  }
};

Error badTime(std::string_view what, std::string_view s) {
  return Errorf("time: cannot parse {} as {}", Quote(Excerpt(s)), what);
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return FormatRFC3339Nano(t, std::chrono::seconds(0)); }

std::string FormatRFC3339Nano(Time t, std::chrono::seconds offset) {
  // The zero time is written in UTC whatever the offset.
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  auto [sec, nanos] = split(t);
  // Shifting the seconds before they are broken into fields lets the date roll over along with the
  // hour.
  Civil c = toCivil(sec + offset.count(), nanos);
  std::string zone = "Z";
  if (offset.count() != 0) {
    int64_t off = offset.count();
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, or both parts would come out negative: -19800 gives 5 and 30,
    // written "-05:30".
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day,
                     c.hour, c.min, c.sec, fracText(c.nanos), zone);
}

std::string FormatRFC3339NanoLocal(Time t) {
  if (IsZero(t)) return FormatRFC3339Nano(t);
  time_t secs = static_cast<time_t>(split(t).first);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Only the offset is taken from the C library; the fields are worked out again from t, which
  // keeps the fraction.
  return FormatRFC3339Nano(t, std::chrono::seconds(tm.tm_gmtoff));
}

std::string FormatRFC3339(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  auto [sec, nanos] = split(t);
  // The fraction is dropped, not rounded: 30.999 s prints as 30.
  Civil c = toCivil(sec, 0);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.min, c.sec);
}

Result<Time> ParseRFC3339(std::string_view s) {
  ASSIGN_OR_RETURN(ZonedTime t, ParseZonedRFC3339(s));
  return t.time;
}

Result<ZonedTime> ParseZonedRFC3339(std::string_view s) {
  Scanner sc{s};
  int y = sc.num(4);
  sc.lit("-");
  int mo = sc.num(2);
  sc.lit("-");
  int d = sc.num(2);
  sc.lit("T");
  int hh = sc.num(2);
  sc.lit(":");
  int mi = sc.num(2);
  sc.lit(":");
  int ss = sc.num(2);
  // The date and time must have matched before the position is used to look at what follows.
  if (!sc.ok) return Fail(badTime("RFC 3339", s));
  int64_t nanos = 0;
  if (!sc.done() && (s[sc.i] == '.' || s[sc.i] == ',')) {
    sc.i++;
    size_t n = 0;
    while (!sc.done() && s[sc.i] >= '0' && s[sc.i] <= '9') {
      // Digits after the ninth are read but dropped, so the value is cut to nanoseconds. Shorter
      // fractions are scaled up below: ".5" becomes 500,000,000.
      if (n < 9) nanos = nanos * 10 + (s[sc.i] - '0');
      n++;
      sc.i++;
    }
    if (n == 0) return Fail(badTime("RFC 3339", s));
    for (size_t k = n; k < 9; k++) nanos *= 10;
  }
  int64_t offset = 0;
  if (!sc.done() && s[sc.i] == 'Z') {
    sc.i++;
  } else if (!sc.done() && (s[sc.i] == '+' || s[sc.i] == '-')) {
    int sign = s[sc.i] == '-' ? -1 : 1;
    sc.i++;
    int oh = sc.num(2);
    sc.lit(":");
    int om = sc.num(2);
    if (!sc.ok || oh > 23 || om > 59)
      return Fail(Errorf("time: bad zone offset in {}", Quote(Excerpt(s))));
    offset = sign * (oh * 3600 + om * 60);
  } else {
    // A zone is required, and a lower-case "z" does not count as one.
    return Fail(badTime("RFC 3339", s));
  }
  if (!sc.done()) return Fail(Errorf("time: extra text after {}", Quote(s.substr(0, sc.i))));
  if (mo < 1 || mo > 12) return Fail(Errorf("time: month out of range in {}", Quote(Excerpt(s))));
  if (!daysValid(y, mo, d)) return Fail(Errorf("time: day out of range in {}", Quote(Excerpt(s))));
  // Second 60 is refused, so a leap second does not parse.
  if (hh > 23 || mi > 59 || ss > 59)
    return Fail(Errorf("time: time of day out of range in {}", Quote(Excerpt(s))));
  // The text shows local time, so the offset is subtracted: 13:20:30+03:00 is 10:20:30Z. The
  // limits then apply to the UTC instant.
  ASSIGN_OR_RETURN(Time t, fromUnix(toUnix(y, mo, d, hh, mi, ss) - offset, nanos, s));
  return ZonedTime(t, std::chrono::seconds(offset));
}

std::string FormatHTTPDate(Time t) {
  if (IsZero(t)) return "Mon, 01 Jan 0001 00:00:00 GMT";
  auto [sec, nanos] = split(t);
  Civil c = toCivil(sec, 0);
  // Subtracting 86399 rounds negative seconds down to the earlier day. Second -1 gives day -1, and
  // (-1 + 7 + 4) % 7 is 3, a Wednesday.
  int64_t dayCount = (sec >= 0 ? sec : sec - 86399) / 86400;
  int wd = int(((dayCount % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[size_t(wd)], c.day,
                     kMonths[size_t(c.month - 1)], c.year, c.hour, c.min, c.sec);
}

Result<int64_t> ParseHTTPDateUnix(std::string_view s) {
  // Once a form has matched, its result is final: a date out of range fails here and the other
  // forms are not tried.
  auto finish = [&](int y, int mo, int d, int hh, int mi, int ss) -> Result<int64_t> {
    if (!daysValid(y, mo, d) || hh > 23 || mi > 59 || ss > 59)
      return Fail(Errorf("time: date out of range in {}", Quote(Excerpt(s))));
    return toUnix(y, mo, d, hh, mi, ss);
  };
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  {
    // Each form gets its own Scanner, since a failed one keeps its false ok and its position. The
    // weekday must be a known name but is not compared with the date.
    Scanner sc{s};
    sc.name(kDays);
    sc.lit(", ");
    int d = sc.num(2);
    sc.lit(" ");
    int mo = sc.name(kMonths) + 1;
    sc.lit(" ");
    int y = sc.num(4);
    sc.lit(" ");
    int hh, mi, ss;
    sc.clock(hh, mi, ss);
    sc.lit(" GMT");
    if (sc.ok && sc.done()) return finish(y, mo, d, hh, mi, ss);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are
  // in the 1900s.
  {
    Scanner sc{s};
    sc.name(kLongDays);
    sc.lit(", ");
    int d = sc.num(2);
    sc.lit("-");
    int mo = sc.name(kMonths) + 1;
    sc.lit("-");
    int y = sc.num(2);
    sc.lit(" ");
    int hh, mi, ss;
    sc.clock(hh, mi, ss);
    sc.lit(" GMT");
    // 94 becomes 1994 and 69 becomes 1969, while 68 becomes 2068.
    if (sc.ok && sc.done()) return finish(y >= 69 ? 1900 + y : 2000 + y, mo, d, hh, mi, ss);
  }
  // asctime: "Sun Nov  6 08:49:37 1994" (the day padded with a space).
  {
    Scanner sc{s};
    sc.name(kDays);
    sc.lit(" ");
    int mo = sc.name(kMonths) + 1;
    sc.lit(" ");
    int d = 0;
    // A second space announces a one-digit day; without it two digits are read, so "Nov 06" is
    // accepted as well.
    if (!sc.done() && s[sc.i] == ' ') {
      sc.i++;
      d = sc.num(1);
    } else {
      d = sc.num(2);
    }
    sc.lit(" ");
    int hh, mi, ss;
    sc.clock(hh, mi, ss);
    sc.lit(" ");
    int y = sc.num(4);
    if (sc.ok && sc.done()) return finish(y, mo, d, hh, mi, ss);
  }
  return Fail(badTime("an HTTP date", s));
}

Result<Time> ParseHTTPDate(std::string_view s) {
  // The limits of Time apply only from here on, which is why the variant in seconds accepts year
  // 9999.
  ASSIGN_OR_RETURN(int64_t sec, ParseHTTPDateUnix(s));
  return fromUnix(sec, 0, s);
}

}  // namespace base
