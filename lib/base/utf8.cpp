/*
 * Decodes and encodes UTF-8 by hand, one rune at a time, and leaves case, character classes and
 * domain names to ICU and libidn2. The functions that scan a string call DecodeRune at each offset
 * and move on by the size it returns; that size is at least 1 for non-empty input, so the loops
 * end. Whole-string case functions go through ICU's own strings and back. No state is kept between
 * calls.
 */
#include "lib/base/utf8.h"

#include <idn2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdlib>

namespace base {
namespace {

// Goes through uint8_t because plain char may be signed, and a byte such as 0xD0 would then be
// negative and pass as below 0x80.
uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool isCont(uint8_t b) { return (b & 0xC0) == 0x80; }

icu::UnicodeString toICU(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string fromICU(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  uint8_t b0 = byteAt(s, 0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  // Smallest value that needs n bytes; anything below it is an overlong form.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    uint8_t b = byteAt(s, i);
    if (!isCont(b)) return {kRuneError, 1};
    r = r << 6 | (b & 0x3F);
  }
  // Bytes C0 AF give 0x2F, below the minimum of 0x80, and ED A0 80 gives the surrogate 0xD800;
  // both are refused although their bit patterns fit.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (byteAt(s, start) < 0x80) return {byteAt(s, start), 1};
  // Back up over at most three continuation bytes to a possible start.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isCont(byteAt(s, start))) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The rune must end exactly where s ends. For "a\x80" the search stops at 'a', whose size of 1
  // leaves the last byte over, so that byte is reported as invalid.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

int RuneLen(char32_t r) {
  if (!ValidRune(r)) return -1;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // Ж (0x416) comes here: 0xC0 | 0x10 gives D0 and 0x80 | 0x16 gives 96.
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    // A real U+FFFD in the text also decodes to kRuneError, but with size 3, so the size is what
    // marks an error.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).size;
  return n;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // Set while inside a run of bad bytes, so that a run yields one replacement: with "?", the bytes
  // 'a', FF, FE, 'b' give "a?b".
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      if (!inBad) out += replacement;
      inBad = true;
    } else {
      out.append(s.substr(i, d.size));
      inBad = false;
    }
    i += d.size;
  }
  return out;
}

std::string ToLower(std::string_view s) {
  return fromICU(toICU(s).toLower(icu::Locale::getRoot()));
}

std::string ToUpper(std::string_view s) {
  return fromICU(toICU(s).toUpper(icu::Locale::getRoot()));
}

std::string FoldCase(std::string_view s) { return fromICU(toICU(s).foldCase(U_FOLD_CASE_DEFAULT)); }

// Each string has its own offset, since runes that fold together may differ in length: "k" is one
// byte, the Kelvin sign three. An invalid byte decodes to U+FFFD and so equals another invalid
// byte or a real U+FFFD.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a.substr(i));
    DecodedRune rb = DecodeRune(b.substr(j));
    i += ra.size;
    j += rb.size;
    if (ra.rune == rb.rune) continue;
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // When one string is a prefix of the other, the longer one is left unfinished: "abc" and "abcd"
  // differ.
  return i == a.size() && j == b.size();
}

char32_t RuneToLower(char32_t r) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}
char32_t RuneToUpper(char32_t r) {
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

bool IsLetter(char32_t r) { return u_isalpha(static_cast<UChar32>(r)); }
bool IsDigit(char32_t r) { return u_isdigit(static_cast<UChar32>(r)); }
// The mask covers Nd, Nl and No, so Ⅻ counts here though IsDigit rejects it.
bool IsNumber(char32_t r) { return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_N_MASK) != 0; }
bool IsUpper(char32_t r) { return u_isupper(static_cast<UChar32>(r)); }
bool IsLower(char32_t r) { return u_islower(static_cast<UChar32>(r)); }
bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }
bool IsPunct(char32_t r) { return u_ispunct(static_cast<UChar32>(r)); }

namespace {

Result<std::string> idnaConvert(std::string_view domain, bool toASCII) {
  // c_str() below ends at the first NUL, so without this check the rest of the name would be
  // dropped unseen.
  if (domain.find('\0') != std::string_view::npos)
    return Fail(Error::New("idna: name contains a NUL byte"));
  std::string in(domain);
  char* out = nullptr;
  int rc = toASCII ? idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT)
                   : idn2_to_unicode_8z8z(in.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    if (out) idn2_free(out);
    return Fail(Errorf("idna: {}: {}", in, idn2_strerror(rc)));
  }
  std::string result(out);
  idn2_free(out);
  return result;
}

}  // namespace

Result<std::string> ToASCII(std::string_view domain) { return idnaConvert(domain, true); }

Result<std::string> ToUnicode(std::string_view domain) {
  // libidn2 decodes the labels but does not check them; a round trip does.
  ASSIGN_OR_RETURN(std::string u, idnaConvert(domain, false));
  // Only the success of the way back matters; its ASCII result is dropped.
  RETURN_IF_ERROR(idnaConvert(u, true));
  return u;
}

}  // namespace base
