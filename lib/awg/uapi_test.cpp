// The UAPI text: set then get round trips, the AmneziaWG keys, peer
// operations, and bad lines answered with their errno and nothing applied.
#include <gtest/gtest.h>

#include "lib/awg/awg.h"
#include "lib/awg/testing/chan_tun.h"
#include "lib/awg/testing/mem_net.h"

namespace awg {
namespace {

// Gives each test a fresh device on an in-memory network with a hand-driven clock. The device
// starts down, and only the listen port test brings it up.
class UapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tun = testing::NewChanTun();
    dev_ = NewDevice(std::move(tun.device), net_->NewBind("10.1.0.1"), Logger{},
                     DeviceOptions{&clock_});
  }
  void TearDown() override { dev_->Close(); }

  // Dereferences the result unchecked, so it is meant for a device that is still open.
  std::string get() { return *dev_->IpcGet(); }

  // Declared before dev_, which is given its address. Members are destroyed in reverse order, so
  // the clock outlives the device.
  base::ManualClock clock_;
  std::shared_ptr<testing::MemNetwork> net_ = std::make_shared<testing::MemNetwork>();
  std::unique_ptr<Device> dev_;
  KeyPair self_ = GenerateKeyPair();
  KeyPair peer1_ = GenerateKeyPair();
  KeyPair peer2_ = GenerateKeyPair();
  // 62 ones and two more digits make 64 hex digits, the 32 bytes of a key.
  const std::string psk_ = std::string(62, '1') + "ab";
};

TEST_F(UapiTest, SetThenGetRoundTrip) {
  std::string set = fmt::format(
      "private_key={}\nlisten_port=51820\nfwmark=42\n"
      "public_key={}\npreshared_key={}\nendpoint=[2001:db8::1]:51821\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.9.0.0/24\nallowed_ip=fd00::/64\n",
      self_.private_hex, peer1_.public_hex, psk_);
  ASSERT_TRUE(dev_->IpcSet(set));
  // The same lines in the order IpcGet writes them, with those it adds itself: the protocol
  // version, the handshake time and the counters, all zero because the device was never up.
  std::string want = fmt::format(
      "private_key={}\nlisten_port=51820\nfwmark=42\n"
      "public_key={}\npreshared_key={}\nprotocol_version=1\nendpoint=[2001:db8::1]:51821\n"
      "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.9.0.0/24\nallowed_ip=fd00::/64\n",
      self_.private_hex, peer1_.public_hex, psk_);
  EXPECT_EQ(get(), want);
  // The text as the device gives it back is itself a valid set.
  std::string again = get();
  // Cuts out the four lines from last_handshake_time_sec to rx_bytes. They report state, and
  // parseSet would refuse them as unknown peer keys. protocol_version=1 can stay, since a set
  // accepts it.
  ASSERT_TRUE(dev_->IpcSet(again.substr(0, again.find("last_handshake")) +
                           again.substr(again.find("persistent_keepalive"))));
  EXPECT_EQ(get(), want);
}

TEST_F(UapiTest, AmneziaKeysRoundTrip) {
  // Mixes header ranges such as h1 with single values such as h3. i2 is absent, so the exact
  // comparison below also shows that a key not set gives no line.
  std::string awg =
      "jc=4\njmin=40\njmax=70\ns1=52\ns2=19\ns3=24\ns4=8\n"
      "h1=1020325451-1020325551\nh2=3288052141-3288052241\nh3=1766607858\nh4=2528465083-"
      "2528465183\n"
      "i1=<b 0xc70000000108><r 32><t>\ni3=<r 10>\n";
  ASSERT_TRUE(dev_->IpcSet(fmt::format("private_key={}\n", self_.private_hex) + awg));
  EXPECT_EQ(get(), fmt::format("private_key={}\n", self_.private_hex) + awg);
}

TEST_F(UapiTest, HostBitsOfAllowedIPsAreCleared) {
  ASSERT_TRUE(dev_->IpcSet(fmt::format(
      "public_key={}\nallowed_ip=10.9.0.77/24\nallowed_ip=fd00::1:2/112\n", peer1_.public_hex)));
  EXPECT_NE(get().find("allowed_ip=10.9.0.0/24\nallowed_ip=fd00::1:0/112\n"), std::string::npos);
}

TEST_F(UapiTest, PeerOperations) {
  ASSERT_TRUE(dev_->IpcSet(
      fmt::format("private_key={}\npublic_key={}\nallowed_ip=10.0.0.0/8\nallowed_ip=10.1.0.0/16\n"
                  "public_key={}\nallowed_ip=10.2.0.0/16\n",
                  self_.private_hex, peer1_.public_hex, peer2_.public_hex)));

  // A prefix belongs to one peer: giving it to peer2 takes it from peer1.
  ASSERT_TRUE(
      dev_->IpcSet(fmt::format("public_key={}\nallowed_ip=10.1.0.0/16\n", peer2_.public_hex)));
  std::string text = get();
  size_t p1 = text.find(peer1_.public_hex), p2 = text.find(peer2_.public_hex);
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p2, std::string::npos);
  // Cuts out one peer's lines, so the test does not depend on the order of the peers. at points to
  // the hex digits behind public_key=, so the next match belongs to the following peer, and the
  // last section runs to the end of the text.
  auto section = [&](size_t at) {
    size_t end = text.find("public_key=", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  EXPECT_EQ(section(p1).find("10.1.0.0/16"), std::string::npos);
  EXPECT_NE(section(p2).find("10.1.0.0/16"), std::string::npos);

  // Removing one prefix, replacing the rest.
  ASSERT_TRUE(
      dev_->IpcSet(fmt::format("public_key={}\nallowed_ip=-10.2.0.0/16\n", peer2_.public_hex)));
  // Searching the whole text is enough, since no other peer was given this prefix.
  EXPECT_EQ(get().find("10.2.0.0/16"), std::string::npos);
  ASSERT_TRUE(dev_->IpcSet(fmt::format(
      "public_key={}\nreplace_allowed_ips=true\nallowed_ip=172.16.0.0/12\n", peer1_.public_hex)));
  text = get();
  EXPECT_EQ(text.find("10.0.0.0/8"), std::string::npos);
  EXPECT_NE(text.find("172.16.0.0/12"), std::string::npos);

  // update_only does not create; remove removes; our own key is ignored.
  KeyPair stranger = GenerateKeyPair();
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\nupdate_only=true\nallowed_ip=1.2.3.4/32\n",
                                       stranger.public_hex)));
  EXPECT_EQ(get().find(stranger.public_hex), std::string::npos);
  ASSERT_TRUE(dev_->IpcSet(fmt::format("public_key={}\nremove=true\n", peer1_.public_hex)));
  EXPECT_EQ(get().find(peer1_.public_hex), std::string::npos);
  // self_ is the identity set at the start of the test, so parseSet marks this section as dummy:
  // the set succeeds, but neither peer nor prefix is stored.
  ASSERT_TRUE(
      dev_->IpcSet(fmt::format("public_key={}\nallowed_ip=9.9.9.9/32\n", self_.public_hex)));
  EXPECT_EQ(get().find("9.9.9.9"), std::string::npos);

  ASSERT_TRUE(dev_->IpcSet("replace_peers=true\n"));
  // The private_key line is still there but does not contain this string, so a match could only
  // come from a peer section.
  EXPECT_EQ(get().find("public_key="), std::string::npos);
}

TEST_F(UapiTest, BadLinesAreRefusedAndNothingApplied) {
  ASSERT_TRUE(dev_->IpcSet(
      fmt::format("private_key={}\nlisten_port=1000\npublic_key={}\nallowed_ip=10.0.0.0/8\n",
                  self_.private_hex, peer1_.public_hex)));
  // Compared again after each case, so a change that slipped through shows up at the text that
  // caused it.
  const std::string before = get();
  // Differs from the key in force. Were it applied before the bad line behind it was found, the
  // comparison with before would fail.
  const std::string fresh_key = GenerateKeyPair().private_hex;
  struct Case {
    std::string text;
    // errno is a macro, so the field cannot have that plain name.
    int errno_;
    std::string says;
  };
  // Opens a section for the peer that already exists, so the lines added to it are read as peer
  // keys.
  const std::string pk = "public_key=" + peer1_.public_hex + "\n";
  // Some cases put a good line before the bad one, to show that it is not applied either. Others
  // sit at a limit: 65536 is the first value past 16 bits, and 0xabc has three digits, which do
  // not make whole bytes. h1=5-10 and h2=8 are each well formed and clash only together. The last
  // case gives a device key inside a peer section.
  const Case cases[] = {
      {"private_key=" + fresh_key + "\nno equals sign\n", kIpcErrorProtocol,
       "failed to parse line"},
      {"private_key=abcd\n", kIpcErrorInvalid, "failed to set private_key"},
      {"private_key=" + std::string(64, 'z') + "\n", kIpcErrorInvalid, "failed to set private_key"},
      {"private_key=" + fresh_key + "\nlisten_port=70000\n", kIpcErrorInvalid, "listen_port"},
      {"listen_port=-1\n", kIpcErrorInvalid, "listen_port"},
      {"fwmark=x\n", kIpcErrorInvalid, "invalid fwmark"},
      {"replace_peers=yes\n", kIpcErrorInvalid, "replace_peers"},
      {"bogus=1\n", kIpcErrorInvalid, "invalid UAPI device key: bogus"},
      {"jc=-1\n", kIpcErrorInvalid, "jc"},
      {"s4=abc\n", kIpcErrorInvalid, "s4"},
      {"h2=abc\n", kIpcErrorInvalid, "h2"},
      {"i1=<x 1>\n", kIpcErrorInvalid, "unknown tag <x>"},
      {"i2=<b 0xabc>\n", kIpcErrorInvalid, "odd number of hex digits"},
      {"i2=<b 0xzz>\n", kIpcErrorInvalid, "not hex"},
      {"i3=<r>\n", kIpcErrorInvalid, "needs a byte count"},
      {"i3=<r 0>\n", kIpcErrorInvalid, "out of range"},
      {"i4=<b 0x12\n", kIpcErrorInvalid, "unterminated"},
      {"i5=just text\n", kIpcErrorInvalid, "no tags"},
      {"i5=<t 5>\n", kIpcErrorInvalid, "takes no value"},
      {"jmin=50\njmax=10\n", kIpcErrorInvalid, "jmin"},
      {"h1=5-3\n", kIpcErrorInvalid, "h1"},
      {"h1=5-10\nh2=8\n", kIpcErrorInvalid, "overlap"},
      {"s1=70000\n", kIpcErrorInvalid, "s1"},
      {"public_key=123\n", kIpcErrorInvalid, "failed to get peer by public key"},
      {pk + "allowed_ip=10.1.0.0/16\nendpoint=nowhere\n", kIpcErrorInvalid,
       "failed to set endpoint"},
      {pk + "endpoint=1.2.3.4:99999\n", kIpcErrorInvalid, "failed to set endpoint"},
      {pk + "endpoint=host.example:51820\n", kIpcErrorInvalid, "failed to set endpoint"},
      {pk + "allowed_ip=10.0.0.0/33\n", kIpcErrorInvalid, "failed to set allowed ip"},
      {pk + "allowed_ip=banana\n", kIpcErrorInvalid, "failed to set allowed ip"},
      {pk + "persistent_keepalive_interval=65536\n", kIpcErrorInvalid, "persistent keepalive"},
      {pk + "preshared_key=00\n", kIpcErrorInvalid, "preshared key"},
      {pk + "protocol_version=2\n", kIpcErrorInvalid, "invalid protocol version: 2"},
      {pk + "remove=false\n", kIpcErrorInvalid, "remove"},
      {pk + "update_only=1\n", kIpcErrorInvalid, "update only"},
      {pk + "replace_allowed_ips=on\n", kIpcErrorInvalid, "replace allowedips"},
      {pk + "listen_port=5\n", kIpcErrorInvalid, "invalid UAPI peer key: listen_port"},
  };
  for (const Case& c : cases) {
    auto st = dev_->IpcSet(c.text);
    // ASSERT ends the test here, because the lines below read the error, which a successful result
    // does not have.
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(IpcErrno(st.error()), c.errno_) << c.text;
    EXPECT_NE(st.error().Message().find(c.says), std::string::npos) << st.error().Message();
    EXPECT_EQ(get(), before) << c.text;
  }
}

TEST_F(UapiTest, WholeExchanges) {
  EXPECT_EQ(dev_->IpcHandle(fmt::format("set=1\nprivate_key={}\n\n", self_.private_hex)),
            "errno=0\n\n");
  EXPECT_EQ(dev_->IpcHandle("get=1\n\n"),
            fmt::format("private_key={}\nerrno=0\n\n", self_.private_hex));
  // A line without an equals sign is a protocol error, -71 (EPROTO on Linux), while a known key
  // with a bad value gives -22 (EINVAL).
  EXPECT_EQ(dev_->IpcHandle("set=1\nwhat\n\n"), "errno=-71\n\n");
  EXPECT_EQ(dev_->IpcHandle("set=1\nlisten_port=x\n\n"), "errno=-22\n\n");
  // The x stands where the blank line should be, at index 6 of the request.
  EXPECT_EQ(dev_->IpcHandle("get=1\nx\n"), "errno=-22\n\n");
  EXPECT_EQ(dev_->IpcHandle("put=1\n\n"), "errno=-22\n\n");
  // Lines after the blank line that ends a set are not part of it.
  EXPECT_EQ(dev_->IpcHandle("set=1\nfwmark=3\n\nfwmark=x\n"), "errno=0\n\n");
  // Shows that the set before it was really applied up to its blank line, and not merely answered
  // with errno=0.
  EXPECT_NE(dev_->IpcHandle("get=1\n\n").find("fwmark=3\n"), std::string::npos);
}

TEST_F(UapiTest, ListenPortReadsBackTheBoundPort) {
  ASSERT_TRUE(dev_->IpcSet(fmt::format("private_key={}\n", self_.private_hex)));
  ASSERT_TRUE(dev_->Up());
  // No port was configured, so the number can only come from the open sockets. Matching the first
  // digit avoids relying on the exact port handed out.
  EXPECT_NE(get().find("listen_port=4"), std::string::npos);  // MemNetwork ports start at 40000
  ASSERT_TRUE(dev_->Down());
  // With the sockets closed IpcGet falls back to the configured port, which is still 0, so the
  // line disappears.
  EXPECT_EQ(get().find("listen_port"), std::string::npos);
}

}  // namespace
}  // namespace awg
