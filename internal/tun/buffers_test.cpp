/*
 * Checks that low-memory copy buffers borrow from a local pool and go back to it, that a buffer of
 * its own leaves the pool alone, and that the pool's idle list stays bounded.
 */
#include "internal/tun/buffers.h"

#include <gtest/gtest.h>

namespace jux::tun {
namespace {

TEST(CopyBuffers, LowMemoryBuffersComeFromThePoolAndGoBack) {
  bufferPool pool;
  const uint8_t* first;
  {
    copyBuffer b(32 << 10, true, pool);
    EXPECT_EQ(b.span().size(), kPooledBuffer);
    first = b.span().data();
    EXPECT_EQ(pool.idle(), 0u);
  }
  EXPECT_EQ(pool.idle(), 1u);
  {
    copyBuffer again(32 << 10, true, pool);
    EXPECT_EQ(again.span().data(), first);  // reused, not allocated anew
    // While again holds the only buffer that was idle, the pool has to allocate another.
    copyBuffer second(32 << 10, true, pool);
    EXPECT_NE(second.span().data(), first);
  }
  EXPECT_EQ(pool.idle(), 2u);
  copyBuffer own(32 << 10, false, pool);
  EXPECT_EQ(own.span().size(), size_t(32 << 10));
  EXPECT_EQ(pool.idle(), 2u);
}

TEST(CopyBuffers, IdleBuffersAreBounded) {
  bufferPool pool;
  {
    std::vector<copyBuffer> many;
    many.reserve(300);
    for (int i = 0; i < 300; i++) many.emplace_back(0, true, pool);
  }
  EXPECT_EQ(pool.idle(), 256u);
}

}  // namespace
}  // namespace jux::tun
