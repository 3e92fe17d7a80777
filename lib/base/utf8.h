// UTF-8 and Unicode helpers: rune decoding with Go's unicode/utf8 rules
// (invalid bytes decode one at a time as U+FFFD), case mapping and folding
// of whole strings and letter classes of runes through ICU, Go's
// strings.EqualFold, and IDNA (UTS #46, non-transitional) through libidn2.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune = kRuneError;
  size_t size = 0;  // bytes consumed: 0 for empty input, 1 for an invalid byte
};

// The first rune of s. Invalid or truncated sequences, overlong forms and
// surrogates give {kRuneError, 1}; empty input gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of r; invalid runes become U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// Bytes needed for r, or -1 when r is not a valid rune.
int RuneLen(char32_t r);
bool ValidRune(char32_t r);
bool ValidUTF8(std::string_view s);
// Runes in s; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// s with each run of invalid bytes replaced by `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// Full Unicode case mapping with the root locale ("ß" upper-cases to "SS").
// Invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Full case folding, for caseless comparison and keys.
std::string FoldCase(std::string_view s);
// Go's strings.EqualFold: equal under simple Unicode case folding, rune by
// rune ("Привет" and "пРИВЕТ" are equal; "ß" and "SS" are not).
bool EqualFold(std::string_view a, std::string_view b);

// Simple (one-rune) mappings.
char32_t RuneToLower(char32_t r);
char32_t RuneToUpper(char32_t r);

// Classes of a rune by its Unicode general category.
bool IsLetter(char32_t r);  // L*
bool IsDigit(char32_t r);   // Nd
bool IsNumber(char32_t r);  // N*
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsSpace(char32_t r);  // White_Space, as Go's unicode.IsSpace
bool IsPunct(char32_t r);  // P*

// IDNA: "пример.рф" <-> "xn--e1afmkfd.xn--p1ai". ToASCII maps case and
// normalises (UTS #46); both fail with an "idna: ..." error on names that
// are not valid internationalised domain names.
Result<std::string> ToASCII(std::string_view domain);
Result<std::string> ToUnicode(std::string_view domain);

}  // namespace base
