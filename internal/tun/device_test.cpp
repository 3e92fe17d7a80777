/*
 * Runs openDevice and the device it returns against an in-memory Wintun. Faults are injected by
 * name with Fail, and the outcome is read from the recorded creations, the adapters still present
 * and the packets sent. Each test has its own MemoryWintun, but the crash mark is shared by the
 * whole process, so a test that sets it must also use it up.
 */
#include "internal/tun/device.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/tun/tun.h"
#include "lib/win/win_errors.h"

namespace jux::tun {
namespace {

const win::Guid kFixed = *win::ParseGuid(kAdapterGUID);

TEST(Device, FixedGuidUnlessAfterCrash) {
  win::MemoryWintun w;
  {
    auto d = openDevice(w, "jux0");
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_TRUE(ours("jux0"));
    EXPECT_EQ((*d)->Name(), "jux0");
    EXPECT_NE((*d)->LUID(), 0u);
    ASSERT_TRUE((*d)->Close());
    EXPECT_FALSE(ours("jux0"));
    EXPECT_TRUE((*d)->Close());  // twice: nothing
  }
  MarkAfterCrash();
  // The device is a temporary, destroyed and its adapter closed within this statement. It uses up
  // the crash mark, so the jux1 open below gets the fixed GUID again.
  ASSERT_TRUE(openDevice(w, "jux0"));
  ASSERT_TRUE(openDevice(w, "jux1"));
  auto c = w.Creations();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].guid, kFixed);
  EXPECT_EQ(c[0].tunnelType, "JUX");
  EXPECT_FALSE(c[1].guid);  // the one open after the crash
  EXPECT_EQ(c[2].guid, kFixed);
}

TEST(Device, FallsBackToOpenThenToNewGuid) {
  win::MemoryWintun w;
  w.AddExisting("jux0");
  auto d = openDevice(w, "jux0");  // creation clashes; the existing one opens
  ASSERT_TRUE(d) << d.error().Message();
  // Refused creations are recorded too: 1 here, then 3 after jux2, which tries with the fixed GUID
  // and again without.
  EXPECT_EQ(w.Creations().size(), 1u);

  w.Fail("create-guid", win::kErrorAccessDenied);
  auto d2 = openDevice(w, "jux2");
  ASSERT_TRUE(d2) << d2.error().Message();
  auto c = w.Creations();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_FALSE(c[2].guid);

  w.Fail("create", win::kErrorAccessDenied);
  auto d3 = openDevice(w, "jux3");
  ASSERT_FALSE(d3);
  EXPECT_EQ(d3.error().Message(),
            "tun: адаптер Wintun (нужны права администратора и wintun.dll рядом с juxd.exe): "
            "ошибка Windows 5");
  EXPECT_FALSE(ours("jux3"));
}

TEST(Device, SessionFailureClosesAdapter) {
  win::MemoryWintun w;
  w.Fail("session", win::kErrorInvalidParameter);
  auto d = openDevice(w, "jux0");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "tun: сессия Wintun: ошибка Windows 87");
  EXPECT_TRUE(w.Adapters().empty());
  EXPECT_FALSE(ours("jux0"));
}

TEST(Device, ReadWriteAndClose) {
  win::MemoryWintun w;
  auto d = openDevice(w, "jux0");
  ASSERT_TRUE(d);
  device& dev = **d;
  std::vector<uint8_t> buf(4);
  ASSERT_TRUE(w.Deliver("jux0", {0x45, 1, 2, 3, 4, 5}));
  auto n = dev.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);  // cut to the buffer
  EXPECT_EQ(buf[3], 3);

  std::vector<uint8_t> big(kRingCapacity / 2 + 1, 0x45);
  // Each packet is half the ring plus one byte, so the first fits but two together exceed the
  // capacity by 2.
  EXPECT_EQ(*dev.Write(big), big.size());
  EXPECT_EQ(*dev.Write(big), 0u);  // the ring is full: dropped
  EXPECT_EQ(w.Sent("jux0").size(), 1u);

  w.Fail("receive", win::kErrorInvalidParameter);
  auto bad = dev.Read(buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tun: приём Wintun: ошибка Windows 87");
  // Clears the fault, so that the errors below come from Close alone.
  w.Fail("receive", win::kNoError);

  ASSERT_TRUE(dev.Close());
  EXPECT_TRUE(base::Is(dev.Read(buf).error(), ErrAdapterClosed));
  EXPECT_TRUE(base::Is(dev.Write(buf).error(), ErrAdapterClosed));
}

// Stop wakes a waiting read and ends reads and writes, leaving the adapter
// for Close.
TEST(Device, StopEndsTheSessionButNotTheAdapter) {
  win::MemoryWintun w;
  auto d = openDevice(w, "jux0");
  ASSERT_TRUE(d);
  base::Error readErr;
  std::thread reader([&] {
    std::vector<uint8_t> buf(64);
    for (;;) {
      // Read gives 0 whenever 500 ms pass without a packet, so the thread keeps calling until the
      // session's end arrives as an error.
      auto n = (*d)->Read(buf);
      if (!n) {
        readErr = n.error();
        return;
      }
    }
  });
  (*d)->Stop();
  reader.join();
  EXPECT_TRUE(base::Is(readErr, ErrAdapterClosed)) << readErr.Message();
  std::vector<uint8_t> pkt{0x45, 0, 0, 0};
  // closed_ is still false here; the error comes from the session refusing a send slot.
  EXPECT_TRUE(base::Is((*d)->Write(pkt).error(), ErrAdapterClosed));
  EXPECT_EQ(w.Adapters(), std::vector<std::string>{"jux0"});
  ASSERT_TRUE((*d)->Close());
  EXPECT_TRUE(w.Adapters().empty());
}

}  // namespace
}  // namespace jux::tun
