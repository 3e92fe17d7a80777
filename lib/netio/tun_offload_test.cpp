/*
 * Checks the offload helpers on packets built in memory, with no TUN device involved. A plain
 * checksum serves as the yardstick: it first judges the checksum library, then TcpPacket uses it
 * to build packets with valid checksums. The Offload cases pass such packets, or altered ones,
 * through HeaderFor and FinishReceived, for IPv4 and for IPv6. Both functions may rewrite the
 * packet in place, so cases that compare save a value or a copy beforehand.
 */
#include "lib/netio/tun_offload.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/netio/checksum.h"

namespace netio::tun {
namespace {

// RFC 1071's definition, a 16-bit word at a time.
uint16_t ReferenceSum(std::span<const uint8_t> b) {
  // 32 bits hold the sum of 65537 words of 0xffff, so inputs up to 128 KiB need folding only at
  // the end. An odd last byte counts as the high half of a word padded with zero.
  uint32_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2)
    s += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

TEST(Checksum, MatchesTheWordAtATimeSumForEveryLengthAndAlignment) {
  std::vector<uint8_t> buf(200);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 37 + 0xa5);
  // Eight offsets try each start position within a 64-bit word; the lengths begin at zero and
  // include odd ones.
  for (size_t off = 0; off < 8; off++) {
    for (size_t len = 0; len + off <= buf.size(); len++) {
      auto b = std::span<const uint8_t>(buf).subspan(off, len);
      ASSERT_EQ(ChecksumFold(ChecksumAdd(0, b)), ReferenceSum(b))
          << "off " << off << " len " << len;
    }
  }
  // All ones: the carries come around.
  std::vector<uint8_t> ff(4096, 0xff);
  // 2048 words of 0xffff make 0x7fff800; folding adds 0x7ff to 0xf800 and gives 0xffff.
  EXPECT_EQ(ChecksumFold(ChecksumAdd(0, ff)), 0xffff);
  // RFC 1071 1.(4)'s example.
  const uint8_t ex[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ChecksumFold(ChecksumAdd(0, ex)), 0xddf2);
  // A running sum over even pieces equals the whole.
  auto whole = std::span<const uint8_t>(buf);
  // The split must be even: an odd first piece would put the next byte in the wrong half of its
  // word.
  EXPECT_EQ(ChecksumFold(ChecksumAdd(ChecksumAdd(0, whole.first(64)), whole.subspan(64))),
            ReferenceSum(whole));
}

void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
uint16_t Get16(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

// An IPv4 or IPv6 TCP packet with payload bytes and a full checksum.
std::vector<uint8_t> TcpPacket(bool v6, size_t payload) {
  size_t ip = v6 ? 40 : 20, tcp = 32;  // 12 bytes of options, as with timestamps
  std::vector<uint8_t> p(ip + tcp + payload);
  for (size_t i = ip + tcp; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 7);
  if (v6) {
    p[0] = 0x60;
    Put16(p, 4, static_cast<uint16_t>(tcp + payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    // Don't-fragment alone, which tcpOffset does not take for a fragment.
    Put16(p, 6, 0x4000);
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    // Bytes 10 and 11 are still zero here, as the sum requires.
    Put16(p, 10, static_cast<uint16_t>(~ReferenceSum(std::span(p).first(20))));
  }
  Put16(p, ip, 40000);
  Put16(p, ip + 2, 443);
  p[ip + 12] = static_cast<uint8_t>((tcp / 4) << 4);
  p[ip + 13] = 0x18;
  uint32_t len = static_cast<uint32_t>(tcp + payload);
  std::vector<uint8_t> pseudo;
  pseudo.insert(pseudo.end(), p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 40 : 20));
  pseudo.insert(pseudo.end(), {0, 6, uint8_t(len >> 8), uint8_t(len)});
  // Puts a zero word behind the two addresses, which keeps the 16-bit alignment and adds nothing
  // to the sum.
  if (v6) pseudo.insert(pseudo.begin() + 32, {0, 0});
  // The TCP checksum field is still zero, so it does not disturb the sum that is complemented into
  // it below.
  uint32_t s = ReferenceSum(pseudo) + ReferenceSum(std::span(p).subspan(ip));
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  Put16(p, ip + 16, static_cast<uint16_t>(~s));
  return p;
}

class Offload : public ::testing::TestWithParam<bool> {};

TEST_P(Offload, LargeSegmentGetsAPartialChecksumThatReceiveCompletes) {
  bool v6 = GetParam();
  size_t ip = v6 ? 40 : 20;
  // 14580 payload bytes: ten full pieces and one of 100.
  auto p = TcpPacket(v6, 10 * 1448 + 100);
  uint16_t full = Get16(p, ip + 16);

  VnetHeader h = HeaderFor(p, 1448);
  EXPECT_EQ(h.flags, 1);  // needs checksum
  EXPECT_EQ(h.gso_type, v6 ? 4 : 1);
  EXPECT_EQ(h.gso_size, 1448);
  EXPECT_EQ(h.hdr_len, ip + 32);
  EXPECT_EQ(h.csum_start, ip);
  EXPECT_EQ(h.csum_offset, 16);
  EXPECT_NE(Get16(p, ip + 16), full);

  // The same header handed back by the kernel: a reader that trusts it
  // keeps the partial sum; otherwise the full checksum comes back.
  auto trusted = p;
  ASSERT_TRUE(FinishReceived(h, trusted, /*complete_checksum=*/false));
  EXPECT_EQ(trusted, p);
  ASSERT_TRUE(FinishReceived(h, p));
  EXPECT_EQ(Get16(p, ip + 16), full);
  EXPECT_TRUE(ChecksumVouched(h));
  EXPECT_FALSE(ChecksumVouched(VnetHeader{}));
}

TEST_P(Offload, WhatNeedsNoCuttingGoesOutAsItIs) {
  bool v6 = GetParam();
  struct Case {
    const char* name;
    size_t payload;
    uint16_t gso;
  } cases[] = {
      {"no gso size", 5000, 0},
      {"payload of one piece", 1448, 1448},
      {"small packet", 10, 1448},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = TcpPacket(v6, c.payload);
    auto before = p;
    VnetHeader h = HeaderFor(p, c.gso);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.gso_type, 0);
    EXPECT_EQ(p, before);
  }
  // Not TCP.
  auto u = TcpPacket(v6, 3000);
  // 17 is UDP's protocol number. Nothing else changes, so the protocol byte alone decides.
  u[v6 ? 6 : 9] = 17;
  EXPECT_EQ(HeaderFor(u, 1448).gso_type, 0);
}

TEST_P(Offload, ReceivedLargeSegmentLengthsCoverIt) {
  bool v6 = GetParam();
  auto p = TcpPacket(v6, 30000);
  Put16(p, v6 ? 4 : 2, 0);  // as a segment past 64 KiB would carry
  VnetHeader h;
  // The flags stay 0, so only the length repair runs and the TCP checksum is left alone.
  h.gso_type = v6 ? 4 : 1;
  h.gso_size = 1448;
  ASSERT_TRUE(FinishReceived(h, p));
  if (v6) {
    EXPECT_EQ(Get16(p, 4), p.size() - 40);
  } else {
    EXPECT_EQ(Get16(p, 2), p.size());
    // A header summed together with its own correct checksum gives 0xffff, so the IPv4 checksum
    // has followed the new length.
    EXPECT_EQ(ReferenceSum(std::span(p).first(20)), 0xffff);
  }
}

TEST_P(Offload, ReceivedHeadersWeCannotTakeAreRefused) {
  bool v6 = GetParam();
  auto p = TcpPacket(v6, 100);
  // Over IPv4 the packet has 152 bytes: the first case points at 142 + 16 = 158, the second starts
  // at 152 itself. The other two carry no checksum flag and fail on the segmentation kind alone.
  struct Case {
    const char* name;
    VnetHeader h;
  } cases[] = {
      {"checksum place past the end", {1, 0, 0, 0, static_cast<uint16_t>(p.size() - 10), 16}},
      {"checksum start past the end", {1, 0, 0, 0, static_cast<uint16_t>(p.size()), 0}},
      {"UDP segmentation", {0, 3, 0, 1448, 0, 0}},
      {"unknown segmentation", {0, 5, 0, 1448, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = p;
    EXPECT_FALSE(FinishReceived(c.h, q));
  }
  // TCP segmentation on what is no TCP packet.
  auto u = p;
  u[v6 ? 6 : 9] = 17;
  EXPECT_FALSE(FinishReceived(VnetHeader{0, static_cast<uint8_t>(v6 ? 4 : 1), 0, 1448, 0, 0}, u));
}

INSTANTIATE_TEST_SUITE_P(Families, Offload, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace netio::tun
