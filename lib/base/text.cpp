/*
 * Text helpers that work on UTF-8 and follow Go's rules for quoting, white space and durations.
 * Quote, TrimSpace, Fields and Split by an empty separator step through their input with
 * decodeRune, which consumes at least one byte even of broken text, so their loops end on any
 * input. The duration pair works on unsigned nanosecond magnitudes and puts the sign on last.
 * Nothing here keeps state between calls.
 */
#include "lib/base/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "lib/base/excerpt.h"
#include "lib/base/utf8.h"

namespace base {
namespace {

// A valid U+FFFD in the text decodes to this same value but with length 3, so only the length
// tells it from a broken byte.
constexpr char32_t kBadRune = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length. An
// invalid or overlong sequence, or an encoded surrogate, gives kBadRune with
// length 1, as Go's utf8.DecodeRuneInString does.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = s.size() - i;
  // The bounds test comes first, so a sequence cut off by the end of s counts as invalid and is
  // not read past.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {char32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
      // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC and pass. A value under 0x800 would
      // have fitted in two bytes, so it is overlong.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                   char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kBadRune, 1};
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Go's unicode.IsSpace.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The last rune of s and its length.
std::pair<char32_t, size_t> lastRune(std::string_view s) {
  // s must not be empty, or this index wraps around. The walk back stops at the fourth byte from
  // the end, the longest a sequence can be.
  size_t start = s.size() - 1;
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [r, n] = decodeRune(s, start);
  // A rune that stops short of the end means the last byte belongs to no valid sequence, so that
  // byte alone is reported as bad.
  if (start + n != s.size()) return {kBadRune, 1};
  return {r, n};
}

// Digits of v/10^prec's fraction without trailing zeros, with the point;
// empty when the fraction is zero. Returns v/10^prec.
uint64_t fmtFrac(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Digits come lowest first, and zeros are skipped until the first other digit. With v = 1500
    // and prec = 3 the digits are 0, 0, 5: tail "µs" becomes ".5µs" and 1 is returned.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

Error invalidDuration(std::string_view orig) {
  return Errorf("time: invalid duration {}", Quote(orig));
}

// The magnitude of the smallest int64_t, one more than the largest positive value; ParseDuration
// lets a total reach it only with a minus sign.
constexpr uint64_t kMaxU = uint64_t(1) << 63;

}  // namespace

// max counts bytes of s and not the ellipsis, so a cut result can be up to three bytes longer than
// max. "при" with max 3 would be cut inside its second letter, so it backs up to 2 and gives "п…".
std::string Excerpt(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Back over continuation bytes to the start of the sequence that the cut
  // would split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return std::string(s.substr(0, n)) + "…";
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    // Only an undecodable byte is written as \x and its value here; a real U+FFFD has length 3 and
    // goes on to the checks below.
    if (r == kBadRune && n == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (isPrint(r)) {
      // The original bytes are copied, so printable text beyond ASCII stays readable.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", uint32_t(r));
          } else {
            out += fmt::format("\\U{:08x}", uint32_t(r));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit in the
  // signed type.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = fmtFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // The text is built from right to left. For 90.5 s, fmtFrac leaves ".5s" and returns 90; 90 %
    // 60 puts 30 in front, and the remaining minute gives "1m30.5s".
    u = fmtFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      // Smaller units are kept even when zero, so an hour reads "1h0m0s".
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalidDuration(orig));
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Tested before the multiplication, so v * 10 plus a digit cannot wrap in 64 bits.
      if (v > kMaxU / 10) return Fail(invalidDuration(orig));
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMaxU) return Fail(invalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        // Surplus digits are still consumed, or they would be taken for the start of the next
        // number.
        if (overflow) continue;
        if (f > (kMaxU - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kMaxU) {
          overflow = true;
          continue;
        }
        f = y;
        // scale grows only with the digits kept in f, so f / scale stays the fraction that was
        // read.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(invalidDuration(orig));
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) k++;
    if (k == 0) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    // The micro sign and the Greek letter mu look alike but are different code points, so both
    // spellings are matched.
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs")
      unit = 1'000;
    else if (unitText == "ms")
      unit = 1'000'000;
    else if (unitText == "s")
      unit = 1'000'000'000;
    else if (unitText == "m")
      unit = 60'000'000'000;
    else if (unitText == "h")
      unit = 3'600'000'000'000;
    else
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unitText), Quote(orig)));
    // Dividing the limit avoids an overflow in the product itself.
    if (v > kMaxU / unit) return Fail(invalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is 3'600'000'000'000, f is 5 and scale is 10, so 1'800'000'000'000 is added.
      // Anything below a nanosecond is cut off.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxU) return Fail(invalidDuration(orig));
    }
    d += v;
    if (d > kMaxU) return Fail(invalidDuration(orig));
  }
  // Subtracting as unsigned lets a magnitude of 2^63 become the smallest int64_t; the same
  // magnitude without a minus is refused below.
  if (neg) return Duration(int64_t(uint64_t(0) - d));
  if (d > kMaxU - 1) return Fail(invalidDuration(orig));
  return Duration(int64_t(d));
}

// The result points into the caller's text and is valid only as long as that is. A broken byte
// decodes to U+FFFD, which is no space, so trimming stops there.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = decodeRune(s, 0);
    if (!isSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [r, n] = lastRune(s);
    if (!isSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // With no separator each rune, or broken byte, becomes a piece, and empty text gives no pieces
  // at all.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      auto [r, n] = decodeRune(s, i);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The rest is added even when empty, so there is one piece more than separators: "a,,b" gives
  // "a", "", "b", and empty text gives one empty piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, start = 0;
  bool in = false;
  while (i < s.size()) {
    auto [r, n] = decodeRune(s, i);
    if (isSpace(r)) {
      // A field is closed only if one was open, so runs of spaces and spaces at either end make no
      // empty fields.
      if (in) out.emplace_back(s.substr(start, i - start));
      in = false;
    } else if (!in) {
      in = true;
      start = i;
    }
    i += n;
  }
  if (in) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte sequences are all 0x80 or above, so they pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string PadRight(std::string_view s, size_t width) {
  // Text already at or past width is returned whole, never cut.
  std::string out(s);
  // Invalid bytes count one each, as Go counts them.
  for (size_t n = RuneCount(s); n < width; n++) out.push_back(' ');
  return out;
}

}  // namespace base
