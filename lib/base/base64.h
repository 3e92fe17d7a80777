// Base64 in the four forms Go's encoding/base64 offers (standard and URL
// alphabets, padded or raw) and lower-case hexadecimal. Decoding follows Go:
// CR and LF are skipped, anything else outside the alphabet is an error that
// names the offending input byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace base {

class Base64Encoding {
 public:
  constexpr Base64Encoding(bool url, bool padded) : url_(url), padded_(padded) {}

  std::string Encode(std::string_view data) const;
  std::string Encode(std::span<const uint8_t> data) const;
  // Length of the text that encodes n bytes.
  size_t EncodedLen(size_t n) const;

  // "illegal base64 data at input byte N" on bad input.
  Result<std::string> Decode(std::string_view text) const;
  Result<std::vector<uint8_t>> DecodeBytes(std::string_view text) const;

  bool URL() const { return url_; }
  bool Padded() const { return padded_; }

 private:
  bool url_;
  bool padded_;
};

inline constexpr Base64Encoding StdEncoding{false, true};
inline constexpr Base64Encoding URLEncoding{true, true};
inline constexpr Base64Encoding RawStdEncoding{false, false};
inline constexpr Base64Encoding RawURLEncoding{true, false};

// Shorthands for the standard padded form.
inline std::string Base64Encode(std::string_view data) { return StdEncoding.Encode(data); }
inline Result<std::string> Base64Decode(std::string_view text) { return StdEncoding.Decode(text); }

// Lower-case hex, like Go's hex.EncodeToString.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);
// Accepts either case; errors as Go's encoding/hex words them.
Result<std::string> HexDecode(std::string_view text);
Result<std::vector<uint8_t>> HexDecodeBytes(std::string_view text);

}  // namespace base
