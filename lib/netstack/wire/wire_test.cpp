/*
 * Exercises the packet codecs with captured kernel packets and hand-built ones. The usual path is
 * Checked for a bounds-checked view, Parse for the decoded fields, then Emit into a fresh buffer
 * that is compared with the input. Refusal tests alter a copy of a good packet and look at which
 * of the two stages turns it down. The captured packets are shared constants, so tests copy them
 * before changing a byte. Further tests cover leftover bytes in reused buffers and the parsing of
 * address text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "lib/netstack/wire/icmp.h"
#include "lib/netstack/wire/ipv4.h"
#include "lib/netstack/wire/ipv6.h"
#include "lib/netstack/wire/tcp.h"
#include "lib/netstack/wire/udp.h"

namespace netstack::wire {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Two digits make one byte, and a last unpaired digit is dropped: "abc" gives only 0xab. The
  // captures below are split across string literals, which the language joins into one before Hex
  // sees them.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Packets the Linux kernel sent from 10.9.0.1 / fd00:9::1 into a TUN device.
// A SYN to 10.9.0.2:80: MSS 1460, SACK-permitted, timestamps, window scale 10.
const auto kSyn4 =
    Hex("4500003c2e2540004006f8820a0900010a090002"  // IPv4, DF, TTL 64, TCP
        "ab160050785c944d00000000a002faf082d50000"  // 43798 -> 80, SYN, window 64240
        "020405b40402080aa577589a000000000103030a");
// A UDP datagram "hello" to 10.9.0.2:53.
const auto kUdp4 =
    Hex("450000218ce94000401199ce0a0900010a090002"
        "9efe0035000d08ba68656c6c6f");
// A SYN to [fd00:9::2]:80 with flow label 0x51030.
const auto kSyn6 =
    Hex("6005103000280640fd000009000000000000000000000001fd000009000000000000000000000002"
        "a26000502a7e336600000000a002fd20ac4a0000020405a00402080afc01a7f8000000000103030a");

TEST(Ipv4, ParsesAndEmitsKernelPacket) {
  auto v = Ipv4View::Checked(kSyn4);
  ASSERT_TRUE(v);
  auto r = Ipv4Repr::Parse(*v);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->src.String(), "10.9.0.1");
  EXPECT_EQ(r->dst.String(), "10.9.0.2");
  EXPECT_EQ(r->protocol, kProtoTCP);
  EXPECT_EQ(r->ttl, 64);
  EXPECT_EQ(r->ident, 0x2e25);
  EXPECT_TRUE(r->dont_frag);
  // The total length 0x003c is 60, less the 20-byte header.
  EXPECT_EQ(r->payload_len, 40u);
  std::vector<uint8_t> out(20);
  r->Emit(out);
  // Comparing all 20 bytes also covers the checksum that Emit computed, not just the fields
  // checked above.
  EXPECT_EQ(out, std::vector<uint8_t>(kSyn4.begin(), kSyn4.begin() + 20));
}

TEST(Ipv4, RefusesBrokenHeaders) {
  auto bad_sum = kSyn4;
  // Bytes 10 and 11 hold the header checksum, so this flips its lowest bit and leaves the other
  // fields valid.
  bad_sum[11] ^= 1;
  auto frag = kUdp4;
  // This replaces the don't-fragment flag (0x40) with more-fragments.
  frag[6] = 0x20;  // more fragments
  frag[11] = 0;
  frag[10] = 0;
  // The sum covers its own field, which is why that field is zeroed first. With a correct checksum
  // stored again, Parse has only the fragment flag left to refuse.
  auto fixed = ChecksumFinish(ChecksumAdd(0, std::span(frag).first(20)));
  Store16(&frag[10], fixed);
  struct Case {
    const char* name;
    // view_ok tells the two stages apart: false means that Checked must already fail on lengths or
    // version, true that the view is accepted and Parse must refuse the packet.
    std::vector<uint8_t> b;
    bool view_ok;
  } cases[] = {
      {"truncated header", std::vector<uint8_t>(kSyn4.begin(), kSyn4.begin() + 19), false},
      {"total length beyond buffer", std::vector<uint8_t>(kSyn4.begin(), kSyn4.end() - 1), false},
      {"header length 4",
       [] {
         // The low four bits count 4-byte words: 4 words are 16 bytes, less than the 20-byte
         // minimum.
         auto b = kSyn4;
         b[0] = 0x44;
         return b;
       }(),
       false},
      {"header length beyond buffer",
       [] {
         auto b = kSyn4;
         // A header of 15 words is 60 bytes. The buffer is cut to 40 and the total length set to
         // 40 to match, so those two agree and only the header length is out of range.
         b[0] = 0x4f;
         b.resize(40);
         b[3] = 40;
         return b;
       }(),
       false},
      {"total length below header",
       [] {
         auto b = kSyn4;
         // The total length becomes 10, too small to hold even the 20-byte header.
         b[3] = 10;
         return b;
       }(),
       false},
      {"version 5",
       [] {
         auto b = kSyn4;
         b[0] = 0x55;
         return b;
       }(),
       false},
      {"bad checksum", bad_sum, true},
      {"fragment", frag, true},
  };
  for (const auto& c : cases) {
    auto v = Ipv4View::Checked(c.b);
    EXPECT_EQ(bool(v), c.view_ok) << c.name;
    if (v) {
      // Dereferencing the view is valid only inside this branch; the cases with view_ok false end
      // before it.
      EXPECT_FALSE(Ipv4Repr::Parse(*v)) << c.name;
    }
  }
}

TEST(Ipv6, ParsesKernelPacketAndWalksExtensions) {
  auto v = Ipv6View::Checked(kSyn6);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->FlowLabel(), 0x51030u);
  EXPECT_EQ(v->Src().String(), "fd00:9::1");
  EXPECT_EQ(v->Dst().String(), "fd00:9::2");
  EXPECT_EQ(v->PayloadLen(), 40);
  // The next header is already TCP here, so there is nothing to skip and the protocol comes back
  // unchanged.
  auto up = SkipExtensionHeaders(v->NextHeader(), v->Payload());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->protocol, kProtoTCP);
  // Round trip (our packets carry no flow label).
  auto r = Ipv6Repr::Parse(*v);
  std::vector<uint8_t> out(40);
  r.Emit(out);
  // The capture starts 60 05 10 30, version 6 followed by flow label 0x51030. Clearing bytes 1 to
  // 3 gives the 60 00 00 00 that Emit writes; the other 36 bytes must match as captured.
  auto want = std::vector<uint8_t>(kSyn6.begin(), kSyn6.begin() + 40);
  want[1] = 0;
  want[2] = 0;
  want[3] = 0;
  EXPECT_EQ(out, want);

  // Hop-by-hop (8 bytes of padding) before UDP; a fragment header is refused.
  std::vector<uint8_t> hbh = {kProtoUDP, 0, 1, 4, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The second byte of an extension header counts 8-byte units beyond the first. Here it is 0, so
  // the header takes 8 of the 16 bytes and the other 8 are the UDP payload.
  auto u = SkipExtensionHeaders(0, hbh);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->protocol, kProtoUDP);
  EXPECT_EQ(u->payload.size(), 8u);
  std::vector<uint8_t> fragh = {kProtoUDP, 0, 0, 1, 0, 0, 0, 1};
  // 44 is the protocol number of the fragment header.
  EXPECT_FALSE(SkipExtensionHeaders(44, fragh));
  EXPECT_FALSE(SkipExtensionHeaders(0, std::span(hbh).first(6)));  // truncated
  // A length byte of 5 claims (5 + 1) * 8 = 48 bytes where only 8 are present. It is passed below
  // as type 60, destination options.
  std::vector<uint8_t> long_len = {kProtoUDP, 5, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SkipExtensionHeaders(60, long_len));
  // One byte short of the fixed 40-byte header; the next line is one byte short of header plus
  // payload, 40 + 40 = 80.
  EXPECT_FALSE(Ipv6View::Checked(std::span(kSyn6).first(39)));
  EXPECT_FALSE(Ipv6View::Checked(std::span(kSyn6).first(79)));
}

TEST(Tcp, ParsesAndEmitsKernelSyn) {
  auto ip = Ipv4View::Checked(kSyn4);
  ASSERT_TRUE(ip);
  auto v = TcpView::Checked(ip->Payload());
  ASSERT_TRUE(v);
  auto r = TcpRepr::Parse(*v, ip->Src(), ip->Dst());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->src_port, 43798);
  EXPECT_EQ(r->dst_port, 80);
  EXPECT_EQ(r->seq, 0x785c944du);
  EXPECT_EQ(r->flags, kTcpSyn);
  EXPECT_EQ(r->window, 64240);
  EXPECT_EQ(r->mss, 1460);
  EXPECT_EQ(r->window_scale, 10);
  EXPECT_TRUE(r->sack_permitted);
  ASSERT_TRUE(r->timestamp);
  EXPECT_EQ(r->timestamp->first, 0xa577589au);
  // A SYN takes up one sequence number although the segment has no payload.
  EXPECT_EQ(r->SegLen(), 1u);
  std::vector<uint8_t> out(r->BufferLen());
  r->Emit(out, ip->Src(), ip->Dst());
  // The match is byte for byte, so Emit has to write the options in the kernel's order: MSS,
  // SACK-permitted, timestamps, one byte of padding, window scale. Reordering them would still
  // make a valid segment but fail here.
  EXPECT_EQ(out, std::vector<uint8_t>(kSyn4.begin() + 20, kSyn4.end()));

  // The IPv6 SYN checks against its pseudo-header and emits byte-exact too.
  auto ip6 = Ipv6View::Checked(kSyn6);
  auto v6 = TcpView::Checked(ip6->Payload());
  auto r6 = TcpRepr::Parse(*v6, ip6->Src(), ip6->Dst());
  ASSERT_TRUE(r6) << r6.error().Message();
  // This is 20 less than the IPv4 SYN's 1460, the difference between a 40-byte and a 20-byte IP
  // header.
  EXPECT_EQ(r6->mss, 1440);
  std::vector<uint8_t> out6(r6->BufferLen());
  r6->Emit(out6, ip6->Src(), ip6->Dst());
  EXPECT_EQ(out6, std::vector<uint8_t>(kSyn6.begin() + 40, kSyn6.end()));
}

TEST(Tcp, SackBlocksRoundTrip) {
  Address a = Address::V4(10, 0, 0, 1), b = Address::V4(10, 0, 0, 2);
  TcpRepr r;
  r.src_port = 1000;
  r.dst_port = 2000;
  r.seq = 0xfffffff0;
  r.ack = 7;
  r.flags = kTcpAck;
  r.window = 512;
  r.timestamp = std::pair{1u, 2u};
  // The last block crosses the sequence number wrap: from 0xfffffff0 to 5 is 21 bytes. Its end is
  // numerically below its start and must survive the trip all the same.
  r.sack = {{100, 200}, {300, 400}, {0xfffffff0u, 5}};
  std::vector<uint8_t> payload = {1, 2, 3};
  r.payload = payload;
  std::vector<uint8_t> buf(r.BufferLen());
  r.Emit(buf, a, b);
  auto v = TcpView::Checked(buf);
  ASSERT_TRUE(v);
  // Timestamps take 10 bytes padded to 12, the SACK kind and length 2 padded to 4, and three
  // blocks 8 each. The sum is 60, the largest header that TCP's 4-bit data offset can express.
  EXPECT_EQ(v->HeaderLen(), 20u + 12 + 4 + 24);
  auto p = TcpRepr::Parse(*v, a, b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sack, r.sack);
  EXPECT_EQ(p->timestamp, r.timestamp);
  EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()), payload);
  // The wrong pseudo-header fails the checksum.
  EXPECT_FALSE(TcpRepr::Parse(*v, a, Address::V4(10, 0, 0, 3)));
}

// A sender's data that wraps around the end of its buffer leaves in two
// pieces: the segment is byte for byte the one with the data in one.
TEST(Tcp, PayloadInTwoPiecesEmitsAsOne) {
  Address a = Address::V4(10, 0, 0, 1), b = Address::V4(10, 0, 0, 2);
  std::vector<uint8_t> whole = {1, 2, 3, 4, 5, 6, 7};
  TcpRepr one{.src_port = 1000, .dst_port = 2000, .seq = 9, .ack = 7, .flags = kTcpAck | kTcpFin};
  one.timestamp = std::pair{1u, 2u};
  TcpRepr two = one;
  one.payload = whole;
  // Cutting after 3 bytes makes the tail start in the middle of a 16-bit checksum word, so adding
  // up the two pieces as if each began on a word boundary would give a different sum.
  two.payload = std::span(whole).first(3);
  two.payload_tail = std::span(whole).subspan(3);
  EXPECT_EQ(two.SegLen(), one.SegLen());
  ASSERT_EQ(two.BufferLen(), one.BufferLen());
  for (bool partial : {false, true}) {
    // The buffers start with different contents, zeros and 0xff, so a byte that Emit leaves
    // unwritten shows up as a difference too.
    std::vector<uint8_t> x(one.BufferLen()), y(two.BufferLen(), 0xff);
    one.Emit(x, a, b, partial);
    two.Emit(y, a, b, partial);
    EXPECT_EQ(x, y) << partial;
  }
  std::vector<uint8_t> y(two.BufferLen());
  two.Emit(y, a, b);
  auto p = TcpRepr::Parse(*TcpView::Checked(y), a, b);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()), whole);
  // Parse sees one contiguous segment, so the split does not come back: all seven bytes are in
  // payload.
  EXPECT_TRUE(p->payload_tail.empty());
}

TEST(Tcp, RefusesBogusOptionsAndLengths) {
  auto ip = Ipv4View::Checked(kSyn4);
  Address s = ip->Src(), d = ip->Dst();
  auto seg = std::vector<uint8_t>(kSyn4.begin() + 20, kSyn4.end());
  // Returns a copy of the segment with one byte replaced and the checksum made right again.
  // Without the new checksum, Parse would refuse each case for its sum, and the option checks
  // would go untested. The field is zeroed first because the sum covers it.
  auto with = [&](size_t off, uint8_t val) {
    auto b = seg;
    b[off] = val;
    Store16(&b[16], 0);
    Store16(&b[16], TransportChecksum(s, d, kProtoTCP, b));
    return b;
  };
  // Options start at byte 20 with the MSS option, whose length is byte 21. A length of 30 from
  // there would reach byte 50 of a 40-byte header. Byte 27 is the timestamp option's length,
  // normally 10.
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
  } cases[] = {
      {"option length 0", with(21, 0)},       {"option length beyond header", with(21, 30)},
      {"MSS of length 3", with(21, 3)},       {"window scale of length 4", with(37, 4)},
      {"timestamp of length 9", with(27, 9)},
  };
  for (const auto& c : cases) {
    auto v = TcpView::Checked(c.b);
    // The fixed header is intact in these cases, so the view must accept them; options are judged
    // in Parse.
    ASSERT_TRUE(v) << c.name;
    EXPECT_FALSE(TcpRepr::Parse(*v, s, d)) << c.name;
  }
  // The data offset is the high half of byte 12, in 4-byte words, and at least 5. Below, 0x40
  // gives 4 words, and 0xf0 gives 15 words or 60 bytes where the segment has 40.
  EXPECT_FALSE(TcpView::Checked(std::span(seg).first(19)));
  EXPECT_FALSE(TcpView::Checked(with(12, 0x40)));  // data offset 16 bytes
  EXPECT_FALSE(TcpView::Checked(with(12, 0xf0)));  // data offset beyond the segment
  auto bad = seg;
  // Byte 30 lies inside the timestamp value, so the layout stays valid and only the checksum can
  // tell.
  bad[30] ^= 0xff;
  EXPECT_FALSE(TcpRepr::Parse(*TcpView::Checked(bad), s, d));
}

TEST(Udp, ParsesEmitsAndChecks) {
  auto ip = Ipv4View::Checked(kUdp4);
  ASSERT_TRUE(ip);
  auto v = UdpView::Checked(ip->Payload());
  ASSERT_TRUE(v);
  auto r = UdpRepr::Parse(*v, ip->Src(), ip->Dst());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->src_port, 0x9efe);
  EXPECT_EQ(r->dst_port, 53);
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "hello");
  std::vector<uint8_t> out(r->BufferLen());
  r->Emit(out, ip->Src(), ip->Dst());
  EXPECT_EQ(out, std::vector<uint8_t>(kUdp4.begin() + 20, kUdp4.end()));

  auto d = std::vector<uint8_t>(kUdp4.begin() + 20, kUdp4.end());
  EXPECT_FALSE(UdpView::Checked(std::span(d).first(7)));
  auto longlen = d;
  // The datagram has 13 bytes, so a length of 14 runs past the buffer, while 7 further down is
  // less than the 8-byte header.
  longlen[5] = 14;
  EXPECT_FALSE(UdpView::Checked(longlen));
  auto shortlen = d;
  shortlen[5] = 7;
  EXPECT_FALSE(UdpView::Checked(shortlen));
  auto badsum = d;
  // Byte 9 is the second payload byte, the "e" of "hello"; Checked still accepts the datagram.
  badsum[9] ^= 1;
  EXPECT_FALSE(UdpRepr::Parse(*UdpView::Checked(badsum), ip->Src(), ip->Dst()));
  // A zero checksum means none over IPv4, and is invalid over IPv6.
  auto nosum = d;
  nosum[6] = nosum[7] = 0;
  EXPECT_TRUE(UdpRepr::Parse(*UdpView::Checked(nosum), ip->Src(), ip->Dst()));
  auto a6 = *Address::Parse("fd00::1"), b6 = *Address::Parse("fd00::2");
  // The same bytes passed with the IPv4 addresses above; the address family alone decides.
  EXPECT_FALSE(UdpRepr::Parse(*UdpView::Checked(nosum), a6, b6));
}

TEST(Icmp, EchoRoundTripBothFamilies) {
  std::vector<uint8_t> body = {'p', 'i', 'n', 'g'};
  for (bool v6 : {false, true}) {
    Address a = v6 ? *Address::Parse("fd00::1") : Address::V4(10, 0, 0, 1);
    Address b = v6 ? *Address::Parse("fd00::2") : Address::V4(10, 0, 0, 2);
    // The third value is the 4-byte field after the checksum, which in an echo holds identifier
    // 0x1234 and sequence number 1.
    IcmpRepr m{v6 ? kIcmpv6EchoRequest : kIcmpv4EchoRequest, 0, 0x12340001, body};
    std::vector<uint8_t> buf(m.BufferLen());
    m.Emit(buf, v6, a, b);
    auto p = IcmpRepr::Parse(buf, v6, a, b);
    ASSERT_TRUE(p) << v6;
    EXPECT_EQ(p->rest, 0x12340001u);
    EXPECT_EQ(std::vector<uint8_t>(p->body.begin(), p->body.end()), body);
    // This changes the identifier from 0x1234 to 0x1235 without updating the checksum.
    buf[5] ^= 1;
    EXPECT_FALSE(IcmpRepr::Parse(buf, v6, a, b));
    EXPECT_FALSE(IcmpRepr::Parse(std::span(buf).first(7), v6, a, b));
  }
}

// The stack builds packets in reused buffers that hold an earlier packet's
// bytes: every Emit must write each byte of its length, or those bytes would
// leave on the wire. Each case emits into a buffer of zeros and into one of
// ones; the two must come out the same.
TEST(Emit, WritesEveryByteOfItsLength) {
  auto a4 = Address::V4(10, 0, 0, 1), b4 = Address::V4(10, 0, 0, 2);
  auto a6 = *Address::Parse("fd00::1"), b6 = *Address::Parse("fd00::2");
  // Five bytes, an odd number, so the checksum has to deal with a last byte that has no partner.
  std::vector<uint8_t> payload = {'d', 'a', 't', 'a', '!'};
  // Builds a TCP case: shape edits a plain ACK segment, and the result pairs its length with a
  // function that emits it. The segment is captured by value because r ends with this call; the
  // addresses and the payload bytes it refers to belong to the test and outlive the cases.
  auto tcp = [&](auto&& shape, bool partial) {
    TcpRepr r{
        .src_port = 1000, .dst_port = 80, .seq = 7, .ack = 9, .flags = kTcpAck, .window = 512};
    r.payload = payload;
    shape(r);
    return std::pair{r.BufferLen(), std::function<void(std::span<uint8_t>)>(
                                        [r, partial, &a4, &b4](std::span<uint8_t> b) {
                                          r.Emit(b, a4, b4, partial);
                                        })};
  };
  using Emitter = std::pair<size_t, std::function<void(std::span<uint8_t>)>>;
  const std::pair<const char*, Emitter> cases[] = {
      {"IPv4 header",
       {Ipv4Repr::kHeaderLen,
        [&](std::span<uint8_t> b) {
          // The buffer holds only the header; payload_len is just a number written into it, with
          // no payload behind it.
          Ipv4Repr{
              .src = a4, .dst = b4, .protocol = kProtoTCP, .dont_frag = false, .payload_len = 9}
              .Emit(b);
        }}},
      {"IPv6 header",
       {Ipv6Repr::kHeaderLen,
        [&](std::span<uint8_t> b) {
          Ipv6Repr{.src = a6, .dst = b6, .next_header = kProtoUDP, .payload_len = 9}.Emit(b);
        }}},
      {"TCP, no options", tcp([](TcpRepr&) {}, false)},
      {"TCP, SYN options", tcp(
                               [](TcpRepr& r) {
                                 r.flags = kTcpSyn;
                                 r.mss = 1460;
                                 r.window_scale = 7;
                                 r.sack_permitted = true;
                                 r.timestamp = std::pair{1u, 2u};
                               },
                               false)},
      {"TCP, SACK-permitted without timestamps",
       tcp([](TcpRepr& r) { r.sack_permitted = true; }, false)},
      {"TCP, timestamps and SACK blocks, partial checksum",
       tcp(
           [](TcpRepr& r) {
             r.timestamp = std::pair{3u, 4u};
             // Three blocks plus timestamps fill all 40 bytes of option space.
             r.sack = {{100, 200}, {300, 400}, {500, 600}};
           },
           true)},
      {"UDP",
       {UdpRepr{5000, 53, payload}.BufferLen(),
        [&](std::span<uint8_t> b) {
          UdpRepr{5000, 53, payload}.Emit(b, a6, b6);
        }}},
      {"ICMP error quoting a packet",
       {IcmpRepr{3, 3, 0, payload}.BufferLen(),
        [&](std::span<uint8_t> b) {
          IcmpRepr{3, 3, 0, payload}.Emit(b, false, a4, b4);
        }}},
  };
  for (const auto& [name, emitter] : cases) {
    const auto& [len, emit] = emitter;
    std::vector<uint8_t> zeros(len, 0x00), ones(len, 0xff);
    emit(zeros);
    emit(ones);
    EXPECT_EQ(zeros, ones) << name;
  }
}

TEST(Address, ParsesAndFormats) {
  EXPECT_EQ(AddrPort::Parse("10.0.0.1:80")->String(), "10.0.0.1:80");
  EXPECT_EQ(AddrPort::Parse("[fd00::1]:443")->String(), "[fd00::1]:443");
  // An IPv6 address needs brackets because "fd00::1:80" is itself a valid address and its port
  // could not be told apart. Brackets around IPv4, names, a missing or empty port and one above
  // 65535 are refused as well.
  for (const char* bad : {"10.0.0.1", "fd00::1:80", "[10.0.0.1]:80", "host:80", "1.2.3.4:70000",
                          "1.2.3.4:", "[fd00::1]"})
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;
  auto p = Prefix::Parse("10.1.0.0/16");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(Address::V4(10, 1, 200, 3)));
  EXPECT_FALSE(p->Contains(Address::V4(10, 2, 0, 1)));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33"));
}

}  // namespace
}  // namespace netstack::wire
