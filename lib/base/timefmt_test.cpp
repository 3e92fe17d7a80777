/*
 * Checks time text against known Unix seconds, in both directions where the text can be read back.
 * The tables cover fractions, zone offsets, instants before 1970, the zero time in year 1, the
 * three HTTP date forms and the limits of what Time can hold. The local zone test changes the TZ
 * variable of the whole process and puts it back at the end.
 */
#include "lib/base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace base {
namespace {

// The nanoseconds are added even when sec is negative, so at(-1, 250'000'000) lies 0.75 s before
// 1970. The seconds must fit in 64-bit nanoseconds.
Time at(int64_t sec, int64_t nanos = 0) {
  return Time(std::chrono::seconds(sec)) + std::chrono::nanoseconds(nanos);
}

TEST(RFC3339, Formats) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {at(1'714'558'830), "2024-05-01T10:20:30Z"},
      {at(1'714'558'830, 500'000'000), "2024-05-01T10:20:30.5Z"},
      {at(1'714'558'830, 123'456'789), "2024-05-01T10:20:30.123456789Z"},
      {at(1'714'558'830, 1'000), "2024-05-01T10:20:30.000001Z"},
      {at(-1), "1969-12-31T23:59:59Z"},
      {at(-1, 250'000'000), "1969-12-31T23:59:59.25Z"},
      {at(951'782'400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
  // 999 ms are dropped and do not round the second up.
  EXPECT_EQ(FormatRFC3339(at(1'714'558'830, 999'000'000)), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatRFC3339Nano(at(1'714'558'830, 5), std::chrono::hours(3)),
            "2024-05-01T13:20:30.000000005+03:00");
  // 330 minutes are 5h30m, so both parts of a negative offset are checked.
  EXPECT_EQ(FormatRFC3339Nano(at(1'714'558'830), -std::chrono::minutes(330)),
            "2024-05-01T04:50:30-05:30");
}

TEST(RFC3339, LocalZoneFromTZ) {
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may stop being valid once setenv changes the variable.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    Time t;
    std::string want;
  } cases[] = {
      {"MSK-3", at(1'714'558'830, 42'000'000), "2024-05-01T13:20:30.042+03:00"},
      {"XST5:30", at(1'714'558'830), "2024-05-01T04:50:30-05:30"},
      {"UTC0", at(1'714'558'830, 100), "2024-05-01T10:20:30.0000001Z"},
      {"MSK-3", Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // In this form of TZ the sign is the reverse of the one in RFC 3339: "MSK-3" is three hours
    // east of UTC and "XST5:30" is five and a half hours west. The rule is spelled out in the
    // value itself, so no zone database is needed.
    setenv("TZ", c.tz, 1);
    // localtime_r is not required to read TZ again by itself, so the change has to be announced.
    tzset();
    EXPECT_EQ(FormatRFC3339NanoLocal(c.t), c.want) << c.tz;
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.t);
  }
  // A variable that was not set before is removed rather than left empty, since the two can mean
  // different zones.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(RFC3339, ParsesOffsetsAndFractions) {
  struct Case {
    std::string in;
    Time want;
  } cases[] = {
      {"2024-05-01T13:20:30+03:00", at(1'714'558'830)},
      {"2024-05-01T04:50:30-05:30", at(1'714'558'830)},
      {"2024-05-01T10:20:30.1+00:00", at(1'714'558'830, 100'000'000)},
      {"2024-05-01T10:20:30.1234567891Z", at(1'714'558'830, 123'456'789)},  // cut to ns
      {"0001-01-01T03:00:00+03:00", Time{}},  // the zero instant in another zone
      {"1970-01-01T00:00:00.000000001Z", at(0, 1)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Most cases break one part of the form or its ranges. The last two are well formed but outside
// what Time holds: one day after the year-1 instant that has its own mapping, and year 9999.
TEST(RFC3339, RejectsBadText) {
  for (const char* in :
       {"", "2024-05-01", "2024-05-01 10:20:30Z", "2024-05-01T10:20:30", "2024-05-01T10:20:30z",
        "2024-13-01T10:20:30Z", "2023-02-29T10:20:30Z", "2024-05-01T24:00:00Z",
        "2024-05-01T10:60:00Z", "2024-05-01T10:20:60Z", "2024-05-01T10:20:30.Z",
        "2024-05-01T10:20:30+0300", "2024-05-01T10:20:30+24:00", "2024-05-01T10:20:30Zjunk",
        "24-05-01T10:20:30Z", "0001-01-02T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(in)) << in;
  }
}

TEST(HTTPDate, AllThreeForms) {
  Time t = at(784'111'777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(at(1'714'558'830)), "Wed, 01 May 2024 10:20:30 GMT");
  for (const char* in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    auto got = ParseHTTPDate(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, t) << in;
  }
  EXPECT_EQ(FormatHTTPDate(Time{}), "Mon, 01 Jan 0001 00:00:00 GMT");
  // The fallback t differs from the expected zero time, so a failed parse cannot pass as success.
  EXPECT_EQ(ParseHTTPDate("Mon, 01 Jan 0001 00:00:00 GMT").value_or(t), Time{});
  EXPECT_EQ(ParseHTTPDate("Wednesday, 01-May-24 10:20:30 GMT").value_or(Time{}), at(1'714'558'830));
  // These fail in both parsers: another zone name, a one-digit day without padding, a day that
  // November lacks, an unknown weekday, and a trailing blank.
  for (const char* in : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                         "Sun, 31 Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
                         "2024-05-01T10:20:30Z", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
    EXPECT_FALSE(ParseHTTPDate(in)) << in;
    EXPECT_FALSE(ParseHTTPDateUnix(in)) << in;
  }
}

// The second and third cases sit on either side of the limit: 9,223,372,035 s is the last accepted
// as a Time, and one second later only the parser in seconds succeeds.
TEST(HTTPDate, SecondsOfDatesATimeCannotHold) {
  struct Case {
    const char* in;
    int64_t unix;
    bool asTime;  // ParseHTTPDate reads it too
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777, true},
      {"Fri, 11 Apr 2262 23:47:15 GMT", 9'223'372'035, true},
      {"Fri, 11 Apr 2262 23:47:16 GMT", 9'223'372'036, false},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799, false},
      {"Fri Dec 31 23:59:59 9999", 253'402'300'799, false},
      {"Sat, 01 Jan 1600 00:00:00 GMT", -11'676'096'000, false},
  };
  for (const Case& c : cases) {
    auto secs = ParseHTTPDateUnix(c.in);
    ASSERT_TRUE(secs) << c.in << ": " << secs.error().Message();
    EXPECT_EQ(*secs, c.unix) << c.in;
    auto t = ParseHTTPDate(c.in);
    EXPECT_EQ(bool(t), c.asTime) << c.in;
    if (t) {
      // at() may be called only for dates that a Time holds: year 9999 in nanoseconds would
      // overflow 64 bits.
      EXPECT_EQ(*t, at(c.unix)) << c.in;
    }
  }
}

}  // namespace
}  // namespace base
