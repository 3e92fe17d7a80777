// AmneziaWG obfuscation: the tag language, classification of incoming
// datagrams, and two of our devices under each setting, with the datagrams on
// the wire checked against the setting.
#include "lib/awg/obfuscation.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/awg/testing/pair_fixture.h"
#include "lib/awg/wire.h"
#include "lib/base/text.h"

namespace awg {
namespace {

using testing::Datagram;
using testing::PairTest;
using testing::waitFor;

// Builds a setting from newline-separated key=value text. A refused key or a failed Validate is
// recorded as a test failure but does not stop the run, so the caller still gets whatever was set.
// Empty text gives the default, plain WireGuard.
Obfuscation parse(const std::string& lines) {
  Obfuscation o;
  for (const std::string& line : base::Split(lines, "\n")) {
    if (line.empty()) continue;
    // Only the first '=' splits the line, so a value may contain more of them.
    size_t eq = line.find('=');
    EXPECT_TRUE(o.Set(line.substr(0, eq), line.substr(eq + 1))) << line;
  }
  EXPECT_TRUE(o.Validate());
  return o;
}

// The offsets follow from the tag lengths: fixed bytes at 0–1, random at 2–5, letters at 6–8,
// digits at 9–10, time at 11–14 and counter at 15–18, 19 bytes in all. The four plain random bytes
// can only be checked through the total size.
TEST(Tags, BuildEachKind) {
  auto tags = ParseTags("<b 0xc0ff><r 4><rc 3><rd 2><t><c>");
  ASSERT_TRUE(tags) << tags.error().Message();
  base::Time now = base::Time(std::chrono::seconds(0x01020304));
  std::vector<uint8_t> p = BuildSpecialPacket(*tags, 0xa1b2c3d4, now);
  ASSERT_EQ(p.size(), 2u + 4 + 3 + 2 + 4 + 4);
  EXPECT_EQ(p[0], 0xc0);
  EXPECT_EQ(p[1], 0xff);
  for (int k = 6; k < 9; k++) EXPECT_TRUE(isalpha(p[k])) << k;
  for (int k = 9; k < 11; k++) EXPECT_TRUE(isdigit(p[k])) << k;
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 11, p.begin() + 15),
            (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 15, p.end()),
            (std::vector<uint8_t>{0xa1, 0xb2, 0xc3, 0xd4}));
}

// Hex digits work with or without 0x and in either case, and extra spaces inside a tag do no harm.
// <d>, <ds> and <wt 100> are accepted but add no bytes. The counter and time passed to the builder
// don't matter here, as no case uses <c> or <t>.
TEST(Tags, AcceptedForms) {
  struct Case {
    const char* text;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"<b 0x0102>", {1, 2}},
      {"<b 0A0b>", {0x0a, 0x0b}},
      {"text outside <b 0x01> is ignored", {1}},
      {"<dz 3><d><ds>", {0, 0, 0}},
      {"<wt 100><b 0x7f>", {0x7f}},
      {"<  b   0x01  >", {1}},
  };
  for (const Case& c : cases) {
    auto tags = ParseTags(c.text);
    ASSERT_TRUE(tags) << c.text << ": " << tags.error().Message();
    EXPECT_EQ(BuildSpecialPacket(*tags, 0, base::Time{}), c.want) << c.text;
  }
}

// Covers missing, empty, odd-length and non-hex bytes, counts that are zero, negative or too
// large, arguments on tags that take none, and unclosed or nested tags. "plain" fails because text
// outside tags leaves an empty result, and the last case because its two counts add up to 80000.
TEST(Tags, MalformedTextsAreRefused) {
  for (const char* bad : {"", "plain", "<b>", "<b 0x>", "<b 0x123>", "<b 0xgg>", "<r>", "<r x>",
                          "<r 0>", "<r 70000>", "<rc -1>", "<t 1>", "<c now>", "<q>", "<>",
                          "<b 0x01", "<b <r 2>>", "<wt 9000>", "<r 40000><r 40000>"}) {
    EXPECT_FALSE(ParseTags(bad)) << bad;
  }
}

TEST(MagicHeader, PickStaysInRange) {
  auto h = MagicHeader::Parse("1020325451-1020325455");
  ASSERT_TRUE(h);
  std::set<uint32_t> seen;
  // With five values and 500 uniform draws, the chance of missing one is below 1e-47, so the check
  // for all five is not flaky in practice.
  for (int k = 0; k < 500; k++) {
    uint32_t v = h->Pick();
    EXPECT_TRUE(h->Contains(v)) << v;
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);  // every value comes up
  EXPECT_EQ(MagicHeader::Parse("7")->Pick(), 7u);
  EXPECT_EQ(MagicHeader::Parse("0-4294967295")->ToString(), "0-4294967295");
  // Bounds must both be present and in order, and 4294967296 is one more than uint32_t holds.
  for (const char* bad : {"", "x", "5-", "-5", "9-3", "1-2-3", "4294967296"})
    EXPECT_FALSE(MagicHeader::Parse(bad)) << bad;
}

TEST(Classify, BySizeAndHeaderRange) {
  Obfuscation o = parse("s1=10\ns2=20\ns3=30\ns4=8\nh1=100-200\nh2=300\nh3=400-410\nh4=500-600\n");
  // The 0xee filler reads as 0xeeeeeeee, which lies outside every range used here, so a match can
  // only come from the type written at the given offset.
  auto dg = [](size_t size, size_t at, uint32_t type) {
    std::vector<uint8_t> d(size, 0xee);
    WriteLE32(d.data() + at, type);
    return d;
  };
  struct Case {
    std::vector<uint8_t> d;
    uint32_t type;
    size_t offset;
  };
  // Sizes are prefix plus message: 158 = 10 + 148, 112 = 20 + 92, 94 = 30 + 64, 40 = 8 + 32. The
  // refused ones have a value just outside its range, another type's value, or a type at the wrong
  // offset; 39 bytes is one short of 8 + 32. The 32-byte case is transport at offset 0 although s4
  // is 8.
  const Case cases[] = {
      {dg(158, 10, 150), 1, 10}, {dg(158, 10, 300), 0, 0}, {dg(158, 0, 150), 0, 0},
      {dg(112, 20, 300), 2, 20}, {dg(112, 20, 301), 0, 0}, {dg(94, 30, 405), 3, 30},
      {dg(94, 30, 411), 0, 0},   {dg(40, 8, 550), 4, 8},   {dg(1000, 8, 500), 4, 8},
      {dg(32, 0, 600), 4, 0},    {dg(39, 8, 550), 0, 0},   {dg(148, 0, 1), 0, 0},
      {dg(1000, 8, 601), 0, 0},
  };
  for (size_t k = 0; k < std::size(cases); k++) {
    auto c = o.Classify(cases[k].d);
    EXPECT_EQ(c.type, cases[k].type) << "case " << k;
    if (c.type != 0) {
      EXPECT_EQ(c.offset, cases[k].offset) << "case " << k;
    }
  }
  // Plain WireGuard: the canonical types at offset 0.
  Obfuscation plain;
  EXPECT_EQ(plain.Classify(dg(148, 0, 1)).type, 1u);
  EXPECT_EQ(plain.Classify(dg(92, 0, 2)).type, 2u);
  EXPECT_EQ(plain.Classify(dg(64, 0, 3)).type, 3u);
  EXPECT_EQ(plain.Classify(dg(32, 0, 4)).type, 4u);
  // Size and type must agree: 148 bytes is an initiation's length, but the value 2 belongs to a
  // response.
  EXPECT_EQ(plain.Classify(dg(148, 0, 2)).type, 0u);
}

// Two devices under one setting: traffic flows and every datagram on the
// wire has the shape the setting asks for.
class ObfuscatedPairTest : public PairTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ObfuscatedPairTest, TrafficFlowsAndWireMatchesSettings) {
  const std::string lines = GetParam();
  const Obfuscation o = parse(lines);
  // The timestamp bytes of special packets are compared with a sample built for this time, so the
  // initiation has to go out before the clock moves on to another second.
  const base::Time start = clock_.Now();
  startPair(128, lines, lines);
  handshakeAndExchange();
  auto back = testing::UDP4(b_.inner, a_.inner, 2000, 1000, "reply");
  b_.tun->to_device.Send(back);
  auto got = a_.tun->from_device.RecvFor(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);
  // A's passive keepalive (it received last), with the s4 prefix as well.
  clock_.Advance(kKeepaliveTimeout);
  ASSERT_TRUE(waitFor([&] {
    return net_->Count([&](const Datagram& d) {
      return d.data.size() == o.Padding(4) + kMessageKeepaliveSize;
    }) >= 1;
  }));

  auto a_addr = *ParseAddr(a_.underlay), b_addr = *ParseAddr(b_.underlay);
  std::vector<Datagram> sent = net_->Sent();
  auto typeOf = [](const Datagram& d, size_t at) { return ReadLE32(d.data.data() + at); };
  // Size alone would not do: with s1=52 and junk of 100 to 900 bytes, a junk packet may also be 52
  // + 148 = 200 bytes long. The type value tells them apart.
  auto isInit = [&](const Datagram& d) {
    return d.data.size() == o.Padding(1) + kMessageInitiationSize &&
           o.Header(1).Contains(typeOf(d, o.Padding(1)));
  };

  // A: the special packets, then the junk, then the initiation.
  std::vector<Datagram> from_a;
  for (auto& d : sent)
    if (d.from.addr == a_addr) from_a.push_back(d);
  size_t init_at = 0;
  while (init_at < from_a.size() && !isInit(from_a[init_at])) init_at++;
  ASSERT_LT(init_at, from_a.size()) << "no initiation in the capture";
  size_t specials = 0;
  for (const auto& tags : o.i_tags) specials += tags.empty() ? 0 : 1;
  ASSERT_EQ(init_at, specials + size_t(o.jc));
  // k walks the five slots and n the packets sent, so with only i1 and i3 set they are matched to
  // A's first and second datagrams.
  for (size_t k = 0, n = 0; k < 5; k++) {
    if (o.i_tags[k].empty()) continue;
    std::vector<uint8_t> sample = BuildSpecialPacket(o.i_tags[k], 0, start);
    const Datagram& d = from_a[n++];
    ASSERT_EQ(d.data.size(), sample.size()) << "i" << k + 1;
    for (size_t t = 0, pos = 0; t < o.i_tags[k].size(); t++) {
      const Tag& tag = o.i_tags[k][t];
      // Random parts differ from the sample on each build and the counter depends on the device,
      // so only fixed bytes and the time are compared.
      if (tag.kind == Tag::Kind::kBytes || tag.kind == Tag::Kind::kTimestamp) {
        EXPECT_TRUE(std::equal(d.data.begin() + pos, d.data.begin() + pos + tag.count,
                               sample.begin() + pos))
            << "i" << k + 1 << " tag " << t;
      }
      pos += tag.count;
    }
  }
  // Both bounds are inclusive; jmin=64 with jmax=64 pins every junk packet to 64 bytes.
  for (size_t k = specials; k < init_at; k++) {
    EXPECT_GE(from_a[k].data.size(), size_t(o.jmin));
    EXPECT_LE(from_a[k].data.size(), size_t(std::max(o.jmin, o.jmax)));
  }

  // B's response, and every transport datagram both ways.
  size_t responses = 0, transports = 0;
  for (const Datagram& d : sent) {
    if (d.from.addr == b_addr && d.data.size() == o.Padding(2) + kMessageResponseSize &&
        o.Header(2).Contains(typeOf(d, o.Padding(2))))
      responses++;
    // Transport messages vary in length, so the size is only a lower bound here and the H4 range
    // decides.
    if (d.data.size() >= o.Padding(4) + kMessageTransportSize &&
        o.Header(4).Contains(typeOf(d, o.Padding(4)))) {
      transports++;
      // What remains after the prefix and fixed part is the plaintext, which WireGuard pads to a
      // multiple of 16; a keepalive leaves 0.
      EXPECT_EQ((d.data.size() - o.Padding(4) - kMessageTransportSize) % 16, 0u);
    }
  }
  EXPECT_EQ(responses, 1u);
  EXPECT_GE(transports, 3u);
  // Nothing else went out: only the prelude, handshake and transport shapes.
  EXPECT_EQ(sent.size(), init_at + 1 + responses + transports);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ObfuscatedPairTest,
    ::testing::Values(
        "jc=3\njmin=10\njmax=20\n", "jc=2\njmin=64\njmax=64\n", "s1=15\ns2=40\n", "s3=24\ns4=8\n",
        "h1=1020325451-1020325551\nh2=3288052141-3288052241\nh3=1766607858-1766607958\n"
        "h4=2528465083-2528465183\n",
        "h1=5\nh2=6\nh3=7\nh4=8\n", "i1=<b 0xc70000000108><r 32><t>\ni3=<rc 8><rd 4><c>\n",
        // All together, and the strong junk values.
        "jc=4\njmin=40\njmax=70\ns1=52\ns2=19\ns3=24\ns4=8\nh1=1020325451-1020325551\n"
        "h2=3288052141-3288052241\nh3=1766607858-1766607958\nh4=2528465083-2528465183\n"
        "i1=<b 0xc70000000108><r 32><t>\ni2=<r 10>\n",
        "jc=10\njmin=100\njmax=900\ns1=52\ns2=19\nh1=1020325451\nh2=3288052141\nh3=1766607858\n"
        "h4=2528465083\n"));

TEST_F(PairTest, ObfuscatedCookieReplyUnderLoad) {
  const std::string lines = "s3=24\nh3=1766607858-1766607958\ns1=10\n";
  const Obfuscation o = parse(lines);
  // A load rate of 0 makes underLoad() true for every handshake message, so B answers A's first
  // initiation, which has no valid mac2 yet, with a cookie reply.
  startPair(/*b_under_load_rate=*/0, lines, lines);
  sendAB("cookie");
  auto b_addr = *ParseAddr(b_.underlay);
  ASSERT_TRUE(waitFor([&] {
    return net_->Count([&](const Datagram& d) {
      return d.from.addr == b_addr && d.data.size() == 24 + kMessageCookieReplySize &&
             o.Header(3).Contains(ReadLE32(d.data.data() + 24));
    }) == 1;
  }));
  // A must have taken in the cookie before the clock moves, because the retry that the advance
  // sets off needs it to compute the mac2 B asks for.
  ASSERT_TRUE(waitFor([&] { return a_.logged("received cookie reply"); }));
  clock_.Advance(kRekeyTimeout + kRekeyJitterMax);
  ASSERT_TRUE(recvB());
}

class MismatchTest : public PairTest,
                     public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(MismatchTest, HandshakeFailsCleanly) {
  startPair(128, GetParam().first, GetParam().second);
  sendAB("lost");
  EXPECT_FALSE(b_.tun->from_device.RecvFor(std::chrono::milliseconds(200)));
  // Each step covers the longest wait for one retry, so A gets room for 25 attempts and is
  // expected to have given up by then.
  for (int i = 0; i < 25; i++) clock_.Advance(kRekeyTimeout + kRekeyJitterMax);
  base::Error err = a_.dev->HandshakeError();
  EXPECT_TRUE(base::Is(err, ErrHandshakeDidNotComplete));
  EXPECT_NE(err.Message().find("handshake did not complete"), std::string::npos);
  EXPECT_TRUE(a_.logged("handshake did not complete"));
  EXPECT_FALSE(b_.tun->from_device.TryRecv());
}

// In the first two pairs B does not recognise A's initiation. In the last two B accepts it, but A
// drops the response: with s2=6 against s2=5 it is one byte too long, and 3000 lies outside
// 1000-2000.
INSTANTIATE_TEST_SUITE_P(Settings, MismatchTest,
                         ::testing::Values(std::make_pair("s1=10\n", ""),
                                           std::make_pair("", "h1=100\n"),
                                           std::make_pair("s2=5\n", "s2=6\n"),
                                           std::make_pair("h2=1000-2000\n", "h2=3000\n")));

}  // namespace
}  // namespace awg
