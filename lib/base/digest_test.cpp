/*
 * Checks that three writes, one of them empty, give the same text as one call, and that an unfed
 * hasher gives the digest of no bytes.
 */
#include "lib/base/digest.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SHA256, PiecesGiveTheDigestOfTheWhole) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(SHA256Hex("abc"), abc);
  SHA256Hasher h;
  h.Write("a", 1);
  h.Write("", 0);
  h.Write("bc", 2);
  EXPECT_EQ(h.Hex(), abc);
  EXPECT_EQ(SHA256Hasher().Hex(), SHA256Hex(""));
}

}  // namespace
}  // namespace base
