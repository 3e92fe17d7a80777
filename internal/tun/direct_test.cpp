#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/tun/tun.h"
#include "lib/netio/socket.h"

namespace jux::tun {
namespace {

TEST(DirectDialer, UnicastInterfaceOptionByteOrder) {
  EXPECT_EQ(unicastIfValue(7, false), htonl(7));  // IPv4: network order
  EXPECT_EQ(unicastIfValue(7, true), 7u);         // IPv6: host order
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (bool v6 : {false, true}) {
      int fd = socket(v6 ? AF_INET6 : AF_INET, type, 0);
      ASSERT_GE(fd, 0);
      auto st = bindUnicastIf(fd, 1, v6);
      EXPECT_TRUE(st) << type << v6 << ": " << st.error().Message();
      close(fd);
    }
  }
}

TEST(DirectDialer, BindsOrFailsByInterfaceName) {
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    auto ln = netio::Listen("tcp", host);
    ASSERT_TRUE(ln);
    std::string addr = (*ln)->Addr().address;
    for (const char* name : {"", "lo"}) {
      auto c = DirectDialer(name)->Dial(base::Context(), "tcp", addr);
      ASSERT_TRUE(c) << name << ": " << c.error().Message();
      ASSERT_TRUE((*ln)->Accept(base::Context()));
    }
  }
  auto ln = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr().address;
  for (const char* name : {"lo"}) {
    auto c = DirectDialer(name)->Dial(base::Context(), "tcp", addr);
    ASSERT_TRUE(c) << name << ": " << c.error().Message();
    auto peer = (*ln)->Accept(base::Context());
    ASSERT_TRUE(peer);
  }
  auto bad = DirectDialer("jxnone" + std::to_string(getpid()))->Dial(base::Context(), "tcp", addr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("no such network interface"), std::string::npos)
      << bad.error().Message();
}

}  // namespace
}  // namespace jux::tun
