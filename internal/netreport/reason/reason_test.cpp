/*
 * Checks how errors become failure codes and how the ring of recent codes fills the gaps. The
 * first test provokes real failures on loopback sockets, so it covers the errors the network layer
 * really returns, and the second feeds constructed ones through a table. The RingTest cases put a
 * manual clock under the process-wide ring and empty it before each test, since its notes would
 * otherwise carry over from one test to the next.
 */
#include "internal/netreport/reason/reason.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/resolve/resolve.h"
#include "lib/base/context.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"
#include "lib/netio/tls.h"

namespace jux::netreport::reason {
namespace {

// A loopback listener that answers every connection with plain text and closes.
class PlainServer {
 public:
  PlainServer() {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = std::move(*l);
    // Serves one connection after another until Accept fails, which is the only way out of the
    // loop.
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept(base::Context::Background());
        if (!c) return;
        std::string_view reply = "HTTP/1.1 400 Bad Request\r\n\r\n";
        (void)(*c)->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
        (*c)->Close();
      }
    });
  }
  ~PlainServer() {
    // Closing comes first because it makes Accept fail and ends the thread; joining first would
    // wait for ever.
    l_->Close();
    t_.join();
  }
  std::string Address() const { return l_->Addr().address; }

 private:
  std::unique_ptr<netio::Listener> l_;
  std::thread t_;
};

// A dial that succeeds fails the test but still returns, with an empty error, which Classify turns
// into "".
base::Error dialErr(std::string_view address) {
  auto c = netio::Dial(base::Context::Background(), "tcp", address);
  EXPECT_FALSE(c) << address;
  return c ? base::Error() : c.error();
}

TEST(Classify, RealErrorsOfThisMachine) {
  // A closed loopback port: listen, note the port, close.
  std::string closed;
  {
    // Port 0 lets the system choose a free port. Its address is saved before closing, and after
    // that nobody listens there, so the dial is refused.
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    closed = (*l)->Addr().address;
    (*l)->Close();
  }
  EXPECT_EQ(Classify(dialErr(closed)), "refused");
  // The top-level name "invalid" is reserved and does not resolve, so the result does not depend
  // on a real host.
  EXPECT_EQ(Classify(dialErr("name.invalid:80")), "dns");

  auto srv = netio::nettest::HTTPSServer::Start([](auto&, auto&) {});
  ASSERT_TRUE(srv);
  auto raw = netio::Dial(base::Context::Background(), "tcp", (*srv)->Address());
  ASSERT_TRUE(raw);
  // Only the server name is set and no root for the test server's certificate, so verification has
  // to fail.
  netio::TLSConfig untrusted;
  untrusted.server_name = "127.0.0.1";
  auto tls = netio::TLSClient(base::Context::Background(), std::move(*raw), untrusted);
  ASSERT_FALSE(tls);
  EXPECT_EQ(Classify(tls.error()), "tls");

  // A peer that speaks no TLS: the record header is wrong.
  PlainServer plain;
  raw = netio::Dial(base::Context::Background(), "tcp", plain.Address());
  ASSERT_TRUE(raw);
  netio::TLSConfig cfg;
  // With verification off, the certificate can't be the cause; what fails is the plain "HTTP/"
  // text where a TLS record header belongs.
  cfg.insecure_skip_verify = true;
  tls = netio::TLSClient(base::Context::Background(), std::move(*raw), cfg);
  ASSERT_FALSE(tls);
  EXPECT_NE(base::As<netio::RecordHeaderError>(tls.error()), nullptr) << tls.error().Message();
  EXPECT_EQ(Classify(tls.error()), "tls");

  // EOF from a peer that closed, then a read past its deadline.
  raw = netio::Dial(base::Context::Background(), "tcp", plain.Address());
  ASSERT_TRUE(raw);
  uint8_t buf[4096];
  // The reply is 28 bytes and the buffer 4096, so the stream ends in the middle of the read, which
  // gives the unexpected EOF and not the plain one.
  auto full = netio::ReadFull(**raw, buf);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), netio::ErrUnexpectedEOF));
  // The added context must not hide the cause, which is still found in the chain.
  EXPECT_EQ(Classify(base::Errorf("vless: ответ").Wrap(full.error())), "reset");

  // Nobody accepts here. The system completes the connection from the listen backlog, so the dial
  // succeeds and the read gets no data until its deadline.
  auto quiet = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(quiet);
  raw = netio::Dial(base::Context::Background(), "tcp", (*quiet)->Addr().address);
  ASSERT_TRUE(raw);
  (*raw)->SetDeadline(base::RealClock().Now() + std::chrono::milliseconds(1));
  auto n = (*raw)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(isTimeout(n.error()));
  EXPECT_EQ(Classify(n.error()), "timeout");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A cancelled context is a wish of the caller, not a failure, and so gets no code.
  EXPECT_EQ(Classify(ctx.Err()), "");
  // A zero time-out expires at once. Unlike a cancellation, it counts as a failure and has a code.
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), base::Duration(0));
  dctx.Wait(std::chrono::seconds(5));
  EXPECT_EQ(Classify(dctx.Err()), "timeout");
  dcancel();
}

TEST(Classify, TextsAndKindsInStepOrder) {
  // Some rows fit several checks and pin which comes first, such as "stalled: read timeout". The
  // rows with a bare number carry a Windows socket error and the text "x", so only the walk over
  // the error details can recognise them.
  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {base::Error(), ""},
      {base::Errorf("ничего"), ""},
      {base::Errorf("awg: Квантовая защита не поднялась"), "pq"},
      {base::Errorf("dial udp: connect").Wrap(base::FromErrno(ENETUNREACH)), "no_network"},
      {base::Errorf("stalled: read timeout"), "stall"},
      {base::Errorf("туннель поднялся, но трафик через него не идёт: x"), "no_traffic"},
      {base::Errorf("код ответа 502"), "http_status"},
      {base::Errorf("dial tcp: lookup example: no such host"), "dns"},
      {base::Errorf("resolve").Wrap(resolve::ErrNotFound), "dns"},
      {base::Errorf("tls: handshake failure"), "tls"},
      {base::Errorf("x").Wrap(netio::ErrCertificate), "tls"},
      {base::Errorf("x").Wrap(base::FromErrno(EHOSTUNREACH)), "unreachable"},
      {base::Errorf("x").Wrap(base::FromErrno(ECONNRESET)), "reset"},
      {base::Errorf("x").Wrap(base::FromErrno(EPIPE)), "reset"},
      {base::Error::New("x").WithDetail(base::Errno{10054}), "reset"},
      {base::Error::New("x").WithDetail(base::Errno{10061}), "refused"},
      {base::Error::New("x").WithDetail(base::Errno{10065}), "unreachable"},
      {base::Error::New("x").WithDetail(base::Errno{10051}), "no_network"},
      {base::Errorf("EOF"), "reset"},
      {base::Errorf("read").Wrap(netio::ErrClosed), "reset"},
      {base::Errorf("x").Wrap(base::ErrDeadlineExceeded), "timeout"},
      {base::Errorf("read").Wrap(netio::ErrTimeout), "timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.err), c.code) << c.err.Message();
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClock(&clock_); }
  // The ring outlives the fixture, and clock_ does not: without this the ring would keep a pointer
  // to a destroyed clock.
  void TearDown() override { SetClock(nullptr); }
  // Goes through Note, so the text must be one that Classify recognises, or nothing is stored.
  void note(const char* text) { Note(base::Error::New(text)); }
  base::ManualClock clock_;
};

TEST_F(RingTest, ForMapsThenClassifiesThenAsksTheRing) {
  base::Error timeout = base::Errorf("read tcp 1.2.3.4:443: i/o timeout");
  // A mapped engine code wins although the error alone would give "timeout".
  EXPECT_EQ(For("pq_unavailable", timeout), "pq");
  EXPECT_EQ(For("stopped", base::Errorf("tls: handshake failure")), "stopped");
  EXPECT_EQ(For("tls", base::Error()), "tls");
  // An unmapped code gives way to what the error tells, and stands in the next check only because
  // there is no error and the ring is empty.
  EXPECT_EQ(For("node_unreachable", timeout), "timeout");
  EXPECT_EQ(For("node_unreachable", base::Error()), "node_unreachable");
  EXPECT_EQ(For("", base::Error()), "other");
  EXPECT_EQ(For("error", base::Error()), "other");

  note("tls: bad certificate");
  note("tls: bad certificate");
  note("i/o timeout");
  note("no such meaning");  // no code: not noted
  // Two tls notes against one timeout; with no error to classify, the majority replaces the
  // caller's code.
  EXPECT_EQ(For("node_unreachable", base::Error()), "tls");
  EXPECT_EQ(For("pq", base::Error()), "tls");  // "pq" is neither a reason nor canonical
}

TEST_F(RingTest, RecentIsTheMostFrequentWithTheLatestWinningTies) {
  // Both codes end at two, and tls gets there last. The second round has the order swapped, so dns
  // wins.
  for (auto t : {"tls", "no such host", "no such host", "tls"}) note(t);
  EXPECT_EQ(Recent(), "tls");
  // Setting the same clock again serves to empty the ring.
  SetClock(&clock_);
  for (auto t : {"no such host", "tls", "tls", "no such host"}) note(t);
  EXPECT_EQ(Recent(), "dns");

  SetClock(&clock_);
  note("tls");
  // One second past the three-minute window.
  clock_.Advance(std::chrono::seconds(181));
  EXPECT_EQ(Recent(), "");
  // The old tls note is still stored but outside the window, so a single new note is enough to
  // win.
  note("connection refused");
  EXPECT_EQ(Recent(), "refused");
}

TEST_F(RingTest, TheRingKeepsTheLast64) {
  for (int i = 0; i < 6; i++) note("tls");
  for (int i = 0; i < 64; i++) note("EOF");
  // The six "tls" notes were pushed out although they are recent.
  EXPECT_EQ(Recent(), "reset");
  // This note takes the place of the oldest EOF, leaving 63 resets against one tls.
  note("tls");
  EXPECT_EQ(Recent(), "reset");
}

}  // namespace
}  // namespace jux::netreport::reason
