/*
 * Turns bytes into base64 or hex text and back. The public methods are thin wrappers: the
 * encoding's two flags pick an alphabet and a padding rule, and the shared workers encode,
 * decodeInto, hexEncode and hexDecodeInto do the loops. Both decoders append to a container owned
 * by the wrapper, so when RETURN_IF_ERROR leaves early the partly filled result is dropped and the
 * caller sees only the error. Nothing here changes shared state; the decode tables are constants.
 */
#include "lib/base/base64.h"

#include <array>

namespace base {
namespace {

// The two alphabets differ only in their last two symbols, values 62 and 63.
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet into a table indexed by byte. 0xff marks bytes outside it and cannot clash
// with a real entry, since those stop at 63.
constexpr std::array<uint8_t, 256> makeDecodeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = uint8_t(i);
  return m;
}

constexpr auto kStdDecode = makeDecodeMap(kStdAlphabet);
constexpr auto kURLDecode = makeDecodeMap(kURLAlphabet);

Error corruptInput(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Reads one quantum of up to four symbols per outer pass and appends one to three bytes. Out may
// be a string or a byte vector, hence the casts to its value_type.
template <typename Out>
Status decodeInto(std::string_view src, bool url, bool padded, Out& out) {
  const auto& dmap = url ? kURLDecode : kStdDecode;
  size_t si = 0;
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between quanta is complete; this also covers empty text.
        if (j == 0) return Ok();
        // One symbol carries just 6 bits, too few for a byte, so it fails even in raw form. Two or
        // three leftover symbols are accepted when raw.
        if (j == 1 || padded) return Fail(corruptInput(si - j));
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t v = dmap[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Cancels the loop's ++j so the newline uses no slot. At j == 0 the unsigned value wraps
        // and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded || in != '=') return Fail(corruptInput(si - 1));
      // Padding: only after two or three symbols of a quantum.
      if (j < 2) return Fail(corruptInput(si - 1));
      // Two symbols need a second '=', which newlines may separate from the first; three symbols
      // need no more.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return Fail(corruptInput(src.size()));
        if (src[si] != '=') return Fail(corruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Padding ends the text, so anything but newlines after it is an error at that byte.
      if (si < src.size()) return Fail(corruptInput(si));
      dlen = j;
      end = true;
      break;
    }
    // Packs four 6-bit values into 24 bits: "Zm9v" gives 25, 38, 61, 47, which make 0x666f6f, or
    // "foo". Unfilled slots stay zero, and dlen symbols yield dlen - 1 bytes.
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 |
                   uint32_t(dbuf[3]);
    if (dlen >= 2) out.push_back(static_cast<typename Out::value_type>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<typename Out::value_type>(val >> 8 & 0xff));
    if (dlen >= 4) out.push_back(static_cast<typename Out::value_type>(val & 0xff));
    if (end) return Ok();
  }
}

std::string encode(const uint8_t* p, size_t n, bool url, bool padded) {
  std::string_view alpha = url ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out.push_back(alpha[v >> 18 & 0x3f]);
    out.push_back(alpha[v >> 12 & 0x3f]);
    out.push_back(alpha[v >> 6 & 0x3f]);
    out.push_back(alpha[v & 0x3f]);
  }
  size_t rem = n - i;
  if (rem == 0) return out;
  // One leftover byte fills two symbols and two bytes fill three, the low bits being zero. For
  // "f", 0x66 splits into 25 and 32, giving "Zg".
  uint32_t v = uint32_t(p[i]) << 16;
  if (rem == 2) v |= uint32_t(p[i + 1]) << 8;
  out.push_back(alpha[v >> 18 & 0x3f]);
  out.push_back(alpha[v >> 12 & 0x3f]);
  if (rem == 2) {
    out.push_back(alpha[v >> 6 & 0x3f]);
    if (padded) out.push_back('=');
  } else if (padded) {
    out.append("==");
  }
  return out;
}

}  // namespace

std::string Base64Encoding::Encode(std::string_view data) const {
  return encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), url_, padded_);
}

std::string Base64Encoding::Encode(std::span<const uint8_t> data) const {
  return encode(data.data(), data.size(), url_, padded_);
}

size_t Base64Encoding::EncodedLen(size_t n) const {
  if (padded_) return (n + 2) / 3 * 4;
  // The tail is its bit count divided by 6, rounded up: n = 4 gives 4 + (8 + 5) / 6 = 6.
  return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
}

Result<std::string> Base64Encoding::Decode(std::string_view text) const {
  std::string out;
  // Four symbols make three bytes, so this is an upper bound; padding and newlines only lower the
  // real size.
  out.reserve(text.size() * 3 / 4);
  RETURN_IF_ERROR(decodeInto(text, url_, padded_, out));
  return out;
}

Result<std::vector<uint8_t>> Base64Encoding::DecodeBytes(std::string_view text) const {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  RETURN_IF_ERROR(decodeInto(text, url_, padded_, out));
  return out;
}

namespace {

std::string hexEncode(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xf]);
  }
  return out;
}

int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalidHexByte(char c) {
  // Unsigned, so that bytes from 0x80 up print as U+0080 to U+00FF and not as negative numbers. A
  // quote or unprintable byte is given by code alone.
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f && c != '\'')
    return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", b, c);
  return Errorf("encoding/hex: invalid byte: U+{:04X}", b);
}

template <typename Out>
Status hexDecodeInto(std::string_view text, Out& out) {
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap on empty text. After the loop an
  // odd-length text has i at its last character.
  for (; i + 1 < text.size(); i += 2) {
    int hi = fromHex(text[i]);
    if (hi < 0) return Fail(invalidHexByte(text[i]));
    int lo = fromHex(text[i + 1]);
    if (lo < 0) return Fail(invalidHexByte(text[i + 1]));
    out.push_back(static_cast<typename Out::value_type>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // Go reports a bad final character before the odd length.
    if (fromHex(text[i]) < 0) return Fail(invalidHexByte(text[i]));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return Ok();
}

}  // namespace

std::string HexEncode(std::string_view data) {
  return hexEncode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string HexEncode(std::span<const uint8_t> data) { return hexEncode(data.data(), data.size()); }

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  RETURN_IF_ERROR(hexDecodeInto(text, out));
  return out;
}

Result<std::vector<uint8_t>> HexDecodeBytes(std::string_view text) {
  std::vector<uint8_t> out;
  RETURN_IF_ERROR(hexDecodeInto(text, out));
  return out;
}

}  // namespace base
