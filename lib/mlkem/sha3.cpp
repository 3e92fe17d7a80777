/*
 * Runs each hash through one shared routine that feeds the parts in order into an OpenSSL digest
 * context and turns failures into a base::Status. The fixed-length and SHAKE256 wrappers only
 * choose the algorithm, while the SHAKE128 reader keeps its input and a buffer of output, calling
 * the same routine again when a read runs past the buffer's end.
 */
#include "lib/mlkem/sha3.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace mlkem::detail {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reports the oldest queued error, then clears the rest so that they cannot turn up in a later,
// unrelated report.
base::Error opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("mlkem: {}: {}", what, buf);
}

// The values index both kAlgNames and the fetched table, so the order must match the names.
enum Alg { kSha3_256, kSha3_512, kShake128, kShake256 };
constexpr const char* kAlgNames[] = {"SHA3-256", "SHA3-512", "SHAKE128", "SHAKE256"};

// Fetched once per process (an implicit fetch on every digest is slow) and
// never freed: the algorithms serve until exit.
const EVP_MD* fetch(Alg alg) {
  // A failed fetch leaves null in its slot, which digest checks before use.
  static const std::array<EVP_MD*, 4> mds = [] {
    std::array<EVP_MD*, 4> m{};
    for (size_t i = 0; i < m.size(); ++i) m[i] = EVP_MD_fetch(nullptr, kAlgNames[i], nullptr);
    return m;
  }();
  return mds[alg];
}

base::Status digest(Alg alg, std::initializer_list<Bytes> parts, std::span<uint8_t> out) {
  const char* name = kAlgNames[alg];
  const bool xof = alg == kShake128 || alg == kShake256;
  const EVP_MD* md = fetch(alg);
  if (md == nullptr) return base::Fail(opensslError(name));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    return base::Fail(opensslError(name));
  }
  for (Bytes p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) {
      return base::Fail(opensslError(name));
    }
  }
  // EVP_DigestFinal_ex ignores out.size() and writes the full digest; the 32- and 64-byte spans of
  // the wrappers guarantee the room.
  int ok = xof ? EVP_DigestFinalXOF(ctx.get(), out.data(), out.size())
               : EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
  if (ok != 1) return base::Fail(opensslError(name));
  return base::Ok();
}

}  // namespace

base::Status Sha3_256(std::initializer_list<Bytes> parts, std::span<uint8_t, 32> out) {
  return digest(kSha3_256, parts, out);
}

base::Status Sha3_512(std::initializer_list<Bytes> parts, std::span<uint8_t, 64> out) {
  return digest(kSha3_512, parts, out);
}

base::Status Shake256(std::initializer_list<Bytes> parts, std::span<uint8_t> out) {
  return digest(kShake256, parts, out);
}

// The input is copied because a later Read may have to hash it again.
Shake128Reader::Shake128Reader(Bytes input, size_t first_read)
    : input_(input.begin(), input.end()), next_len_(std::max<size_t>(first_read, 1)) {}

base::Status Shake128Reader::Read(std::span<uint8_t> out) {
  if (pos_ + out.size() > buf_.size()) {
    // Doubling keeps recomputations few. With the default 672 bytes and 3-byte reads, the 225th
    // read needs 675, so 1344 are computed and copying resumes at pos_ 672.
    size_t len = std::max(next_len_, pos_ + out.size());
    buf_.resize(len);
    RETURN_IF_ERROR(digest(kShake128, {input_}, buf_));
    next_len_ = 2 * len;
  }
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
  pos_ += out.size();
  return base::Ok();
}

}  // namespace mlkem::detail
