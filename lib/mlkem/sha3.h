// The four SHA-3 functions ML-KEM is built on (FIPS 203 section 4.1), over
// OpenSSL's EVP interface: H = SHA3-256, G = SHA3-512, J and PRF = SHAKE256,
// and SHAKE128 as the XOF that expands the public matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace mlkem::detail {

using Bytes = std::span<const uint8_t>;

// SHA3-256 of the concatenated parts.
base::Status Sha3_256(std::initializer_list<Bytes> parts, std::span<uint8_t, 32> out);
// SHA3-512 of the concatenated parts.
base::Status Sha3_512(std::initializer_list<Bytes> parts, std::span<uint8_t, 64> out);
// SHAKE256 of the concatenated parts, out.size() bytes long.
base::Status Shake256(std::initializer_list<Bytes> parts, std::span<uint8_t> out);

// Reads SHAKE128 output as a stream. OpenSSL 3.0 cannot squeeze an XOF
// twice, so the reader asks for a generous first block and, on the rare
// overrun, recomputes a longer output: XOF outputs of different lengths share
// their prefix, so the stream continues unchanged.
class Shake128Reader {
 public:
  // Enough for one matrix entry except with negligible probability.
  static constexpr size_t kDefaultFirstRead = 4 * 168;

  explicit Shake128Reader(Bytes input, size_t first_read = kDefaultFirstRead);
  // The next out.size() bytes of the stream.
  base::Status Read(std::span<uint8_t> out);

 private:
  std::vector<uint8_t> input_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t next_len_;
};

}  // namespace mlkem::detail
