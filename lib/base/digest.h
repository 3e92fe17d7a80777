// SHA-256 of bytes, as the site writes digests: lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace base {

std::string SHA256Hex(std::string_view data);

// The same digest fed piece by piece, for files read in blocks.
class SHA256Hasher {
 public:
  SHA256Hasher();
  void Write(const void* data, size_t n);
  // Ends the digest; the hasher is spent afterwards.
  std::string Hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* md) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> md_;
};

}  // namespace base
