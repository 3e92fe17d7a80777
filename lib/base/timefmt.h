// Time as text: RFC 3339 (the files' form) and HTTP dates.
//
// base::Time counts nanoseconds since 1970 and cannot hold Go's zero time
// (the first instant of year 1). Time{} (the epoch itself) stands for it: it
// is written as "0001-01-01T00:00:00Z" and that text reads back as Time{}.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace base {

// Whether t is the zero time (Time{}).
inline bool IsZero(Time t) { return t == Time{}; }

// RFC 3339 in UTC with "Z" and up to nine fractional digits, trailing zeros
// dropped: "2024-05-01T10:20:30.5Z". The zero time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// The same wall clock shifted by a zone offset, written as "+03:00" (a zero
// offset is written as "Z").
std::string FormatRFC3339Nano(Time t, std::chrono::seconds offset);
// In the local zone (TZ honoured) with its offset at t: Go's
// t.Local().Format(time.RFC3339Nano). The zero time stays
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339NanoLocal(Time t);
// Seconds only: "2024-05-01T10:20:30Z".
std::string FormatRFC3339(Time t);

// Reads RFC 3339 with or without a fraction (up to nine digits), with "Z" or
// a "+hh:mm"/"-hh:mm" offset. "0001-01-01T00:00:00Z" (any form of that
// instant) gives Time{}; other instants outside what Time holds (years before
// 1678 or after 2261) fail.
Result<Time> ParseRFC3339(std::string_view s);

// An instant with the zone offset it was written with, for the times that a
// file keeps as written: "+03:00" read is "+03:00" written. Made from a Time
// it is in UTC; it compares as its instant.
struct ZonedTime {
  Time time{};
  std::chrono::seconds offset{0};  // east of UTC

  ZonedTime() = default;
  ZonedTime(Time t) : time(t) {}  // NOLINT: a Time is a UTC ZonedTime
  ZonedTime(Time t, std::chrono::seconds off) : time(t), offset(off) {}
  operator Time() const { return time; }  // NOLINT
  friend bool operator==(const ZonedTime& a, const ZonedTime& b) { return a.time == b.time; }
  friend auto operator<=>(const ZonedTime& a, const ZonedTime& b) { return a.time <=> b.time; }
  friend auto operator-(Time a, const ZonedTime& b) { return a - b.time; }
  friend auto operator-(const ZonedTime& a, Time b) { return a.time - b; }
};

// ParseRFC3339 that keeps the offset ("Z" is a zero offset).
Result<ZonedTime> ParseZonedRFC3339(std::string_view s);
// FormatRFC3339Nano with the time's own offset.
inline std::string FormatRFC3339Nano(ZonedTime t) { return FormatRFC3339Nano(t.time, t.offset); }
inline bool IsZero(ZonedTime t) { return IsZero(t.time); }

// RFC 7231 IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT" (the zero time in
// year 1, as Go writes it).
std::string FormatHTTPDate(Time t);
// Reads IMF-fixdate and the two obsolete forms: RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// A date outside what Time holds fails, as in ParseRFC3339.
Result<Time> ParseHTTPDate(std::string_view s);
// The same date as whole seconds since 1970, whatever its year: a
// well-formed date is never refused for being far off.
Result<int64_t> ParseHTTPDateUnix(std::string_view s);

}  // namespace base
