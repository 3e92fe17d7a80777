/*
 * Computes 32-byte BLAKE3 hashes and derived keys. Input is cut into 1024-byte chunks, each run
 * through compress in 64-byte blocks, and subtree joins the results pairwise up to a single root.
 * Flags mark the role of each compression, and only the last one of a tree carries kRoot. Nothing
 * is kept between calls, and the whole input must be in memory.
 */
#include "lib/proxy/blake3.h"

#include <algorithm>
#include <cstring>

namespace proxy::blake3 {
namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kDeriveKeyContext = 32,
                   kDeriveKeyMaterial = 64;
constexpr size_t kBlockLen = 64, kChunkLen = 1024;

using Words = std::array<uint32_t, 8>;

// n must be from 1 to 31, since a shift by 32 is undefined; g passes 16, 12, 8 and 7.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The first eight words of the compression's output: a chaining value, or
// the 32-byte output when flags has kRoot.
Words compress(const Words& cv, const uint8_t block[kBlockLen], uint64_t counter, uint32_t blockLen,
               uint32_t flags) {
  uint32_t m[16];
  // Assembling the words byte by byte reads them as little-endian on any host.
  for (int i = 0; i < 16; i++)
    m[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 |
           uint32_t{block[4 * i + 2]} << 16 | uint32_t{block[4 * i + 3]} << 24;
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIV[0],
                    kIV[1],
                    kIV[2],
                    kIV[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    blockLen,
                    flags};
  for (int round = 0; round < 7; round++) {
    // The first four calls mix the columns of the 4x4 state and the next four its diagonals, so
    // each round spreads a change across rows and columns.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The reordering needs a second array, because writing into m directly would overwrite words
    // still to be read.
    uint32_t p[16];
    for (int i = 0; i < 16; i++) p[i] = m[kPermutation[i]];
    std::memcpy(m, p, sizeof m);
  }
  Words out;
  for (int i = 0; i < 8; i++) out[i] = s[i] ^ s[i + 8];
  return out;
}

// One chunk (up to 1024 bytes) of the input.
Words chunk(const Words& key, std::span<const uint8_t> in, uint64_t index, uint32_t flags,
            bool root) {
  Words cv = key;
  // Empty input still gets one block, of length 0, which is both first and last. 65 bytes give two
  // blocks, the second with length 1 and zero padding.
  size_t blocks = std::max<size_t>(1, (in.size() + kBlockLen - 1) / kBlockLen);
  for (size_t b = 0; b < blocks; b++) {
    uint8_t block[kBlockLen] = {};
    // The inner min keeps the unsigned subtraction from wrapping if at were past the end.
    size_t at = b * kBlockLen, len = std::min(kBlockLen, in.size() - std::min(at, in.size()));
    if (len > 0) std::memcpy(block, in.data() + at, len);
    uint32_t f = flags;
    if (b == 0) f |= kChunkStart;
    if (b == blocks - 1) f |= kChunkEnd | (root ? kRoot : 0);
    // Each block's result is the chaining value of the next, so blocks must run in order. The
    // counter is the chunk's number and stays the same throughout the chunk.
    cv = compress(cv, block, index, static_cast<uint32_t>(len), f);
  }
  return cv;
}

// The subtree over in, whose first chunk has number first: left the largest
// power of two of chunks that leaves some for the right.
Words subtree(const Words& key, std::span<const uint8_t> in, uint64_t first, uint32_t flags,
              bool root) {
  if (in.size() <= kChunkLen) return chunk(key, in, first, flags, root);
  size_t chunks = (in.size() + kChunkLen - 1) / kChunkLen;
  // The strict comparison below leaves at least one chunk on the right: 5 chunks split 4 and 1, 4
  // split 2 and 2, and 1025 bytes split into 1024 and 1.
  size_t left = 1;
  while (left * 2 < chunks) left *= 2;
  size_t split = left * kChunkLen;
  Words l = subtree(key, in.first(split), first, flags, false);
  // The right half continues the chunk numbering where the left ends. Neither half may be root, as
  // its result is only input to the parent.
  Words r = subtree(key, in.subspan(split), first + left, flags, false);
  uint8_t block[kBlockLen];
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) {
      block[4 * i + j] = static_cast<uint8_t>(l[i] >> (8 * j));
      block[32 + 4 * i + j] = static_cast<uint8_t>(r[i] >> (8 * j));
    }
  // A parent starts from the key, not from a child's value, and its counter is 0; the children
  // enter only through the block.
  return compress(key, block, 0, kBlockLen, flags | kParent | (root ? kRoot : 0));
}

std::array<uint8_t, 32> bytes(const Words& w) {
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  return out;
}

Words iv() {
  Words w;
  std::copy(std::begin(kIV), std::end(kIV), w.begin());
  return w;
}

}  // namespace

std::array<uint8_t, 32> Hash(std::span<const uint8_t> input) {
  return bytes(subtree(iv(), input, 0, 0, true));
}

std::array<uint8_t, 32> DeriveKey(std::string_view context, std::span<const uint8_t> material) {
  std::span<const uint8_t> ctx(reinterpret_cast<const uint8_t*>(context.data()), context.size());
  // Two passes: the hash of the context becomes the key under which the material is hashed.
  // Different flags keep the two apart from each other and from Hash. The words are used directly,
  // with no detour through bytes.
  Words contextKey = subtree(iv(), ctx, 0, kDeriveKeyContext, true);
  return bytes(subtree(contextKey, material, 0, kDeriveKeyMaterial, true));
}

}  // namespace proxy::blake3
