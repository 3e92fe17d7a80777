/*
 * Runs the plain dialer against a real TCP listener on the loopback address. The fixture opens a
 * fresh listener for each test and clears the process-wide hook afterwards, so the tests do not
 * affect one another.
 */
#include "internal/netx/netx.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/netio/socket.h"

namespace jux::netx {
namespace {

class NetxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; the tests read the real one back through Addr().
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
  }
  void TearDown() override {
    // The hooks set below capture locals of a test by reference, so none may still be set when the
    // next test dials.
    SetControlHook(nullptr);
    (void)listener_->Close();
  }
  std::unique_ptr<netio::Listener> listener_;
};

TEST_F(NetxTest, DialsWithoutAHook) {
  auto c = DialContext(base::Context::Background(), "tcp", listener_->Addr().address);
  ASSERT_TRUE(c) << c.error().Message();
  auto peer = listener_->Accept(base::Context::Background());
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*c)->Write("hi"));
  uint8_t buf[2];
  ASSERT_TRUE(netio::ReadFull(**peer, buf));
  EXPECT_EQ(std::string(buf, buf + 2), "hi");
}

TEST_F(NetxTest, HookSeesEverySocketAndCanRefuse) {
  std::vector<std::string> seen;
  SetControlHook([&](int fd, std::string_view network, std::string_view address) {
    EXPECT_GE(fd, 0);
    seen.push_back(std::string(network) + " " + std::string(address));
    return base::Ok();
  });
  std::string addr = listener_->Addr().address;
  ASSERT_TRUE(DialContext(base::Context::Background(), "tcp", addr));
  auto d = Dialer(base::seconds(2));
  ASSERT_TRUE(d(base::Context::Background(), "tcp4", addr));
  // A literal IP address needs one socket per dial, so two dials leave two entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find(addr), std::string::npos);

  const base::Error refused = base::Error::New("refused by hook");
  SetControlHook([&](int, std::string_view, std::string_view) { return base::Fail(refused); });
  auto c = DialContext(base::Context::Background(), "tcp", addr);
  ASSERT_FALSE(c);
  // The hook's own error must stay recognisable in what the dial returns.
  EXPECT_TRUE(base::Is(c.error(), refused)) << c.error().Message();
}

TEST_F(NetxTest, CancelledContextEndsTheDial) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto c = DialContext(ctx, "tcp", listener_->Addr().address);
  ASSERT_FALSE(c);
}

}  // namespace
}  // namespace jux::netx
