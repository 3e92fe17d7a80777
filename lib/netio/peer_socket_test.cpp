#include "lib/netio/peer_socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/netio/socket.h"

namespace netio {
namespace {

// A client connected to a listener on host, and the accepted end.
struct Pair {
  ConnPtr client, accepted;
};
Pair connect(const std::string& host) {
  auto l = Listen("tcp", JoinHostPort(host, "0"));
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return {};
  auto c = Dial(base::Context(), "tcp", (*l)->Addr().address);
  EXPECT_TRUE(c) << c.error().Message();
  auto a = (*l)->Accept(base::Context());
  EXPECT_TRUE(a) << a.error().Message();
  if (!c || !a) return {};
  return {std::move(*c), std::move(*a)};
}

// The accepted end's view of its client: held while the client's program
// has the socket, half-closed or not; released once it closed it, and once
// the socket is gone (a reset), which on loopback cannot mean elsewhere.
TEST(PeerSocket, TellsAHalfCloseFromAClose) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    for (bool reset : {false, true}) {
      Pair p = connect(host);
      ASSERT_TRUE(p.accepted);
      auto peer = PeerOf(*p.accepted);
      ASSERT_TRUE(peer);
      EXPECT_EQ(peer->local.String(), p.client->LocalAddr().address);
      EXPECT_EQ(HoldOf(*peer), SocketHold::kHeld);
      ASSERT_TRUE(p.client->CloseWrite());
      uint8_t b[1];
      EXPECT_EQ(p.accepted->Read(b).value_or(9), 0u);
      EXPECT_EQ(HoldOf(*peer), SocketHold::kHeld) << "a half-close";
      (void)p.client->Close();
      EXPECT_EQ(HoldOf(*peer), SocketHold::kReleased) << "a close";
      if (reset) {
        // Bytes to a closed socket are answered with a reset, which ends it.
        (void)p.accepted->Write(std::string("x"));
        base::Time give = base::RealClock().Now() + base::seconds(5);
        while (p.accepted->Write(std::string("x")) && base::RealClock().Now() < give)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(HoldOf(*peer), SocketHold::kReleased) << "gone";
      }
    }
  }
}

// A socket not found where it may belong to another host or namespace
// tells nothing.
TEST(PeerSocket, NotFoundElsewhereIsUnknown) {
  SocketEnds far{*base::ParseAddrPort("192.0.2.7:40000"), *base::ParseAddrPort("198.51.100.9:80")};
  EXPECT_EQ(HoldOf(far), SocketHold::kUnknown);
  SocketEnds mixed{*base::ParseAddrPort("127.0.0.1:40000"), *base::ParseAddrPort("[::1]:80")};
  EXPECT_EQ(HoldOf(mixed), SocketHold::kUnknown);
  auto ctx = WithClientSocket(base::Context(), far);
  ASSERT_TRUE(ClientSocketOf(ctx));
  EXPECT_EQ(ClientSocketOf(ctx)->remote.String(), "198.51.100.9:80");
  EXPECT_FALSE(ClientSocketOf(base::Context()));
}

}  // namespace
}  // namespace netio
