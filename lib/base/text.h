// Text helpers with Go's semantics, for messages and files that other
// programs read: %q quoting, duration text, and the few string operations
// the standard library lacks.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace base {

// The text in double quotes with Go's escapes (strconv.Quote): \" \\ \a \b \f
// \n \r \t \v, \xHH for other control bytes and invalid UTF-8, \uHHHH and
// \UHHHHHHHH for non-printable runes; printable UTF-8 is kept as is.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "800ms", "1.5s", "1m5s", "2m0s", "1h0m0s",
// "1.2µs", "-3s".
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: a signed sequence of decimal numbers with optional
// fraction and a unit each (ns, us, µs, ms, s, m, h): "300ms", "-1.5h", "2h45m".
Result<Duration> ParseDuration(std::string_view s);

// Removes leading and trailing white space (ASCII and Unicode spaces, as Go's
// strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// Splits around every sep (Go's strings.Split): "a,,b" -> {"a","","b"}; an
// empty s gives {""}; an empty sep splits into UTF-8 sequences.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of white space, dropping empty fields (Go's strings.Fields).
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
// ASCII letters only; other bytes are left alone.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Whether s is one of the given words.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> words);
// Whether list holds s.
bool Contains(const std::vector<std::string>& list, std::string_view s);
// Equal ignoring ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s followed by blanks up to width characters (UTF-8 sequences counted as
// one), never cut: Go's "%-26s".
std::string PadRight(std::string_view s, size_t width);

}  // namespace base
