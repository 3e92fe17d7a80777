// BLAKE3 against the published test vectors (the first 32 bytes of each):
// the input is the bytes 0, 1, …, 250 repeated to the length, and
// derive_key's context is the vectors' own. The lengths cross the block,
// chunk and tree boundaries.
#include "lib/proxy/blake3.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/base/base64.h"

namespace proxy::blake3 {
namespace {

TEST(Blake3, PublishedVectors) {
  struct {
    size_t len;
    const char* hash;
    const char* derived;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
       "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
       "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
       "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
       "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
       "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
       "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
      {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817",
       "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<uint8_t> in(c.len);
    for (size_t i = 0; i < c.len; i++) in[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(base::HexEncode(Hash(in)), c.hash);
    EXPECT_EQ(base::HexEncode(DeriveKey("BLAKE3 2019-12-27 16:29:52 test vectors context", in)),
              c.derived);
  }
}

}  // namespace
}  // namespace proxy::blake3
