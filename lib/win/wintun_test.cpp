#include "lib/win/wintun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "lib/netio/checksum.h"
#include "lib/netio/tun_offload.h"
#include "lib/win/iphelper_routes.h"

namespace win {
namespace {

TEST(WintunGuid, ParsesAndPrintsInPlatformByteOrder) {
  auto g = ParseGuid("{C5EC5EC5-0B46-4A47-B467-0000C5E00001}");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)[0], 0xC5);
  EXPECT_EQ((*g)[3], 0xC5);
  EXPECT_EQ((*g)[4], 0x46);  // second group little-endian
  EXPECT_EQ((*g)[8], 0xB4);  // last two groups as written
  EXPECT_EQ(GuidString(*g), "{C5EC5EC5-0B46-4A47-B467-0000C5E00001}");
  for (const char* bad :
       {"", "C5EC5EC5-0B46-4A47-B467-0000C5E00001", "{C5EC5EC5-0B46-4A47-B467-0000C5E0000G}",
        "{C5EC5EC5+0B46-4A47-B467-0000C5E00001}"}) {
    EXPECT_FALSE(ParseGuid(bad)) << bad;
  }
}

TEST(WintunGuid, CoCreateGuidIsSeedableVersion4) {
  SeedGuids(42);
  Guid a{}, b{}, again{};
  ASSERT_EQ(CoCreateGuid(&a), 0u);
  ASSERT_EQ(CoCreateGuid(&b), 0u);
  EXPECT_NE(a, b);
  SeedGuids(42);
  ASSERT_EQ(CoCreateGuid(&again), 0u);
  EXPECT_EQ(a, again);
  std::string text = GuidString(a);
  EXPECT_EQ(text[15], '4') << text;                                          // version
  EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;  // variant
  EXPECT_EQ(ParseGuid(text), a);

  FailGuids(0x80004005);
  EXPECT_EQ(CoCreateGuid(&a), 0x80004005u);
  FailGuids(kNoError);
  EXPECT_EQ(CoCreateGuid(&a), 0u);
}

// The emulated host lists an adapter while it exists, by its name and LUID,
// and leaves a seeded interface of the same index alone.
TEST(MemoryWintun, AdaptersJoinTheHost) {
  EmulatedIpHelperRoutes& host = EmulatedHostIpHelperRoutes();
  host.Clear();
  MemoryWintun w;
  auto a = w.CreateAdapter("jux0", "JUX", nullptr);
  ASSERT_TRUE(a);
  uint64_t luid = (*a)->GetLUID();
  auto listed = [&](const std::string& alias) -> const EmulatedIpHelperRoutes::Interface* {
    static EmulatedIpHelperRoutes::Interface found;
    for (const auto& i : host.Interfaces()) {
      if (i.alias == alias) return &(found = i);
    }
    return nullptr;
  };
  ASSERT_NE(listed("jux0"), nullptr);
  EXPECT_EQ(listed("jux0")->luid, luid);
  std::vector<IpAdapterAddresses> adapters;
  ASSERT_EQ(host.GetAdaptersAddresses(0, &adapters), kNoError);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].luid, luid);
  MibIpInterfaceRow v6{kAfInet6, luid};
  EXPECT_EQ(host.GetIpInterfaceEntry(&v6), kNoError);

  // A seeded interface holding the next adapter's index stays as seeded.
  EmulatedIpHelperRoutes::Interface eth;
  eth.index = uint32_t((luid >> 24) & 0xffffff) + 1;
  eth.alias = "Ethernet";
  host.AddInterface(eth);
  auto b = w.CreateAdapter("jux1", "JUX", nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(listed("jux1"), nullptr);
  ASSERT_NE(listed("Ethernet"), nullptr);
  (*b)->Close();
  EXPECT_NE(listed("Ethernet"), nullptr);

  (*a)->Close();
  EXPECT_EQ(listed("jux0"), nullptr);
  host.Clear();
}

TEST(MemoryWintun, AdaptersByName) {
  MemoryWintun w;
  Guid g{};
  auto a = w.CreateAdapter("jux0", "JUX", &g);
  ASSERT_TRUE(a);
  EXPECT_EQ(w.CreateAdapter("jux0", "JUX", nullptr).error(), kErrorAlreadyExists);
  EXPECT_TRUE(w.OpenAdapter("jux0"));
  EXPECT_FALSE(w.OpenAdapter("other"));
  auto c = w.Creations();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].guid);
  EXPECT_FALSE(c[1].guid);
  (*a)->Close();
  EXPECT_TRUE(w.Adapters().empty());
  w.Fail("create-guid", kErrorAccessDenied);
  EXPECT_EQ(w.CreateAdapter("x", "JUX", &g).error(), kErrorAccessDenied);
  EXPECT_TRUE(w.CreateAdapter("x", "JUX", nullptr));
}

TEST(MemoryWintun, SessionRingsAndEnd) {
  MemoryWintun w;
  auto a = w.CreateAdapter("jux0", "JUX", nullptr);
  ASSERT_TRUE(a);
  auto s = (*a)->StartSession(100);
  ASSERT_TRUE(s);
  auto& sess = **s;
  EXPECT_EQ(sess.ReceivePacket().error(), kErrorNoMoreItems);
  EXPECT_EQ(sess.WaitReadEvent(0), kWaitTimeout);
  ASSERT_TRUE(w.Deliver("jux0", {0x45, 1, 2}));
  EXPECT_EQ(sess.WaitReadEvent(0), kWaitObject0);
  auto p = sess.ReceivePacket();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 3u);
  sess.ReleaseReceivePacket(*p);

  auto slot = sess.AllocateSendPacket(60);
  ASSERT_TRUE(slot);
  (*slot)[0] = 0x60;
  sess.SendPacket(*slot);
  // The ring holds 100 bytes until the far side takes them.
  EXPECT_EQ(sess.AllocateSendPacket(60).error(), kErrorBufferOverflow);
  auto sent = w.Sent("jux0");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 0x60);
  EXPECT_TRUE(sess.AllocateSendPacket(60));

  sess.End();
  EXPECT_EQ(sess.ReceivePacket().error(), kErrorHandleEof);
  EXPECT_EQ(sess.AllocateSendPacket(1).error(), kErrorHandleEof);
  EXPECT_EQ(sess.WaitReadEvent(1000), kWaitObject0);
}

// A network namespace of the test's own, removed at the end.
struct TestNamespace {
  std::string name;
  explicit TestNamespace(const std::string& prefix) : name(prefix + std::to_string(getpid())) {
    made = std::system(("ip netns add " + name).c_str()) == 0;
  }
  ~TestNamespace() {
    if (made) (void)!std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str());
  }
  bool made = false;
};

// The TUN backend carries the kernel's own packets: a ping sent into the
// adapter inside a namespace arrives in the receive ring.
TEST(LinuxTunWintun, KernelPacketsArrive) {
  ASSERT_EQ(geteuid(), 0u) << "needs root for a network namespace and /dev/net/tun";
  TestNamespace tns("jxw");
  ASSERT_TRUE(tns.made);
  const std::string& ns = tns.name;
  LinuxTunWintun w(ns);
  std::string dev = "jw" + std::to_string(getpid());
  auto a = w.CreateAdapter(dev, "JUX", nullptr);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(w.CreateAdapter(dev, "JUX", nullptr).error(), kErrorAlreadyExists);
  EXPECT_NE((*a)->GetLUID(), 0u);
  auto s = (*a)->StartSession(0x800000);
  ASSERT_TRUE(s);
  std::string ip = "ip -n " + ns + " ";
  ASSERT_EQ(std::system((ip + "addr add 10.78.0.1/24 dev " + dev).c_str()), 0);
  ASSERT_EQ(std::system((ip + "link set " + dev + " up").c_str()), 0);
  ASSERT_EQ(
      std::system(("ip netns exec " + ns + " ping -c1 -W1 10.78.0.2 >/dev/null 2>&1 &").c_str()),
      0);
  auto& sess = **s;
  bool gotEcho = false;
  for (int i = 0; i < 40 && !gotEcho; i++) {
    auto p = sess.ReceivePacket();
    if (!p) {
      ASSERT_EQ(p.error(), kErrorNoMoreItems);
      sess.WaitReadEvent(100);
      continue;
    }
    // IPv4, ICMP, echo request to 10.78.0.2.
    if (p->size() >= 28 && (*p)[0] >> 4 == 4 && (*p)[9] == 1 && (*p)[19] == 2 && (*p)[20] == 8)
      gotEcho = true;
    sess.ReleaseReceivePacket(*p);
  }
  EXPECT_TRUE(gotEcho);
  sess.End();
  EXPECT_EQ(sess.ReceivePacket().error(), kErrorHandleEof);
  EXPECT_EQ(sess.WaitReadEvent(5000), kWaitObject0);
  (*a)->Close();
  EXPECT_EQ((*a)->Close(), kNoError);
}

// An adapter of the TUN backend in a namespace of the test's own, with an
// address and an MTU, up, and its session.
struct AdapterInNamespace {
  explicit AdapterInNamespace(const std::string& prefix)
      : ns(prefix), dev("jw" + prefix.substr(3) + std::to_string(getpid())), w(ns.name) {}
  ~AdapterInNamespace() {
    session.reset();
    if (adapter) adapter->Close();
  }
  void Open(const std::string& cidr, int mtu) {
    ASSERT_EQ(geteuid(), 0u) << "needs root for a network namespace and /dev/net/tun";
    ASSERT_TRUE(ns.made);
    auto a = w.CreateAdapter(dev, "JUX", nullptr);
    ASSERT_TRUE(a) << a.error();
    adapter = std::move(*a);
    auto s = adapter->StartSession(0x800000);
    ASSERT_TRUE(s);
    session = std::move(*s);
    std::string ip = "ip -n " + ns.name + " ";
    ASSERT_EQ(std::system((ip + "addr add " + cidr + " dev " + dev).c_str()), 0);
    ASSERT_EQ(std::system((ip + "link set " + dev + " mtu " + std::to_string(mtu) + " up").c_str()),
              0);
  }
  TestNamespace ns;
  std::string dev;
  LinuxTunWintun w;
  std::unique_ptr<WintunAdapter> adapter;
  std::unique_ptr<WintunSession> session;
};

// Waits for the next received packet that pred accepts (others are let go).
std::vector<uint8_t> ReceiveMatching(WintunSession& sess,
                                     const std::function<bool(std::span<const uint8_t>)>& pred) {
  for (int i = 0; i < 100; i++) {
    auto p = sess.ReceivePacket();
    if (!p) {
      sess.WaitReadEvent(100);
      continue;
    }
    std::vector<uint8_t> out(p->begin(), p->end());
    sess.ReleaseReceivePacket(*p);
    if (pred(out)) return out;
  }
  return {};
}

uint16_t TransportSum(std::span<const uint8_t> ip4) {
  size_t hl = (ip4[0] & 0x0f) * 4u;
  uint32_t len = static_cast<uint32_t>(ip4.size() - hl);
  uint64_t s = netio::ChecksumAdd(0, ip4.subspan(12, 8)) + ip4[9] + (len >> 16) + (len & 0xffff);
  return netio::ChecksumFold(netio::ChecksumAdd(s, ip4.subspan(hl)));
}

// With the device's offloads the kernel hands datagrams with a partial
// checksum, which the session says it vouches for, and takes a TCP segment
// far past the MTU as one: its reset for that segment acknowledges all of it.
TEST(LinuxTunWintun, OffloadsVouchForChecksumsAndTakeLargeSegments) {
  AdapterInNamespace a("jxwo");
  ASSERT_NO_FATAL_FAILURE(a.Open("10.79.0.1/24", 1500));
  auto& sess = *a.session;
  ASSERT_EQ(sess.MaxSegmentSize(), 65535u) << "the kernel refused the TUN offloads";

  // A datagram of the kernel's, with the partial checksum.
  ASSERT_EQ(std::system(("ip netns exec " + a.ns.name +
                         " bash -c 'echo offload > /dev/udp/10.79.0.2/9' >/dev/null 2>&1")
                            .c_str()),
            0);
  auto udp =
      ReceiveMatching(sess, [](auto p) { return p.size() > 28 && p[0] == 0x45 && p[9] == 17; });
  ASSERT_FALSE(udp.empty());
  // Its checksum is the kernel's partial one, which the reader may trust
  // or complete.
  EXPECT_TRUE(sess.ReceivedChecksumVouched());
  ASSERT_TRUE(netio::tun::FinishReceived({.flags = 1, .csum_start = 20, .csum_offset = 6}, udp));
  EXPECT_EQ(TransportSum(udp), 0xffff);

  // A 20000-byte TCP segment from 10.79.0.2 to a port nobody listens on.
  constexpr size_t kPayload = 20000;
  std::vector<uint8_t> seg(20 + 20 + kPayload, 0x5a);
  std::fill(seg.begin(), seg.begin() + 40, 0);
  seg[0] = 0x45;
  seg[2] = static_cast<uint8_t>(seg.size() >> 8);
  seg[3] = static_cast<uint8_t>(seg.size());
  seg[6] = 0x40;
  seg[8] = 64;
  seg[9] = 6;
  const uint8_t src[] = {10, 79, 0, 2}, dst[] = {10, 79, 0, 1};
  std::copy(src, src + 4, seg.begin() + 12);
  std::copy(dst, dst + 4, seg.begin() + 16);
  uint16_t ipsum =
      static_cast<uint16_t>(~netio::ChecksumFold(netio::ChecksumAdd(0, std::span(seg).first(20))));
  seg[10] = static_cast<uint8_t>(ipsum >> 8);
  seg[11] = static_cast<uint8_t>(ipsum);
  uint8_t* t = &seg[20];
  t[0] = 0x9c, t[1] = 0x40;  // 40000
  t[2] = 0x00, t[3] = 0x09;  // 9
  t[6] = 0x10;               // seq 4096
  t[12] = 0x50;
  t[13] = 0x08;  // PSH
  t[14] = 0xff, t[15] = 0xff;
  uint16_t tsum = static_cast<uint16_t>(~TransportSum(seg));
  t[16] = static_cast<uint8_t>(tsum >> 8);
  t[17] = static_cast<uint8_t>(tsum);
  auto slot = sess.AllocateSendPacket(static_cast<uint32_t>(seg.size()));
  ASSERT_TRUE(slot);
  std::copy(seg.begin(), seg.end(), slot->begin());
  sess.SendSegment(*slot, 1460);

  auto rst = ReceiveMatching(
      sess, [](auto p) { return p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && (p[33] & 0x04); });
  ASSERT_FALSE(rst.empty()) << "no reset for the segment";
  uint32_t ack =
      uint32_t(rst[28]) << 24 | uint32_t(rst[29]) << 16 | uint32_t(rst[30]) << 8 | rst[31];
  EXPECT_EQ(ack, 4096 + kPayload);
  EXPECT_EQ(TransportSum(rst), 0xffff);
  sess.End();
}

// A sent packet's buffer serves the next send, and never one that a slot
// still holds: slots held at once keep their own bytes.
TEST(LinuxTunWintun, SendSlotsReuseSentBuffersButNeverAHeldOne) {
  AdapterInNamespace t("jxws");
  ASSERT_NO_FATAL_FAILURE(t.Open("10.81.0.1/24", 1500));
  auto& sess = *t.session;
  auto a = sess.AllocateSendPacket(1400), b = sess.AllocateSendPacket(1400);
  ASSERT_TRUE(a && b);
  std::fill(a->begin(), a->end(), 0xaa);
  std::fill(b->begin(), b->end(), 0xbb);
  sess.SendPacket(*a);  // not a packet the kernel takes: it drops it
  auto c = sess.AllocateSendPacket(1000);
  ASSERT_TRUE(c);
  // Taken as it was, not made and zeroed again.
  EXPECT_EQ(c->data(), a->data());
  EXPECT_EQ(std::count(c->begin(), c->end(), 0xaa), 1000)
      << "the sent packet's buffer was not reused";
  std::fill(c->begin(), c->end(), 0xcc);
  auto d = sess.AllocateSendPacket(1400);
  ASSERT_TRUE(d);
  EXPECT_NE(d->data(), b->data());
  EXPECT_NE(d->data(), c->data());
  EXPECT_EQ(std::count(b->begin(), b->end(), 0xbb), 1400);
  EXPECT_EQ(std::count(c->begin(), c->end(), 0xcc), 1000);
  for (auto slot : {*b, *c, *d}) sess.SendPacket(slot);
  sess.End();
}

// Received packets stay valid until released, also many at once and past
// what the session keeps in its own buffer.
TEST(LinuxTunWintun, HeldPacketsStayIntactUntilReleased) {
  AdapterInNamespace t("jxwh");
  // Datagrams of 60000 bytes cross whole.
  ASSERT_NO_FATAL_FAILURE(t.Open("10.80.0.1/24", 65000));
  auto& sess = *t.session;
  constexpr int kCount = 24;
  // Datagram i is 60000 bytes of the value i + 1, sent from inside the namespace.
  std::thread([&] {
    int nsfd = open(("/var/run/netns/" + t.ns.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    ASSERT_EQ(setns(nsfd, CLONE_NEWNET), 0);
    close(nsfd);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.80.0.2", &to.sin_addr);
    std::vector<uint8_t> d(60000);
    for (int i = 0; i < kCount; i++) {
      std::fill(d.begin(), d.end(), uint8_t(i + 1));
      EXPECT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                ssize_t(d.size()));
    }
    close(fd);
  }).join();
  std::vector<std::span<const uint8_t>> held;
  for (int tries = 0; tries < 200 && held.size() < kCount; tries++) {
    auto p = sess.ReceivePacket();
    if (!p) {
      sess.WaitReadEvent(100);
      continue;
    }
    if (p->size() < 60000 || (*p)[9] != 17) {
      sess.ReleaseReceivePacket(*p);
      continue;
    }
    held.push_back(*p);
  }
  ASSERT_EQ(held.size(), size_t(kCount));
  for (size_t i = 0; i < held.size(); i++) {
    auto payload = held[i].subspan(28);
    EXPECT_EQ(std::count(payload.begin(), payload.end(), uint8_t(i + 1)), 60000) << "packet " << i;
  }
  for (auto p : held) sess.ReleaseReceivePacket(p);
  sess.End();
}

}  // namespace
}  // namespace win
