/*
 * Runs an AmneziaWG endpoint on a user-space network stack and carries the flows opened inside its
 * tunnel on to their destinations through kernel sockets. Start brings up the device, installs the
 * TCP and UDP forwarders, attaches the key service and writes a client configuration from the same
 * constants the device was given. CountWire and Counted watch the device's port from outside with
 * nftables rules whose offsets come from those constants too; CountWire has to run first, or the
 * counts stay at -1.
 */
#include "tests/e2e/awg_node.h"

#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/transport/awg_testing.h"
#include "internal/transport/pq.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"
#include "lib/proxy/relay.h"

namespace jux::e2e {

namespace tu = transport::testutil;

namespace {

// The values both ends share: junk before the handshake, padding of the
// handshake messages, and message types of their own.
constexpr int kJc = 4, kJmin = 40, kJmax = 90, kS1 = 27, kS2 = 43;
// kH[i] takes the place of plain WireGuard's type i + 1; CountWire relies on that order when it
// picks kH[0] and kH[3].
constexpr uint32_t kH[4] = {1402024711, 928378123, 2003456789, 1147213902};

constexpr base::Duration kDialLimit = base::seconds(10);
// A UDP flow with no datagram either way for this long ends.
constexpr base::Duration kUDPIdle = base::seconds(60);

// A handshake initiation's size on the wire: its fixed 148 bytes after the
// S1 random bytes.
constexpr int kInitiationSize = 148 + kS1;
constexpr const char* kWireTable = "jxawgwire";

// The 32 bits of a message type as nftables reads them off the wire, where
// it stands little-endian.
std::string wireType(uint32_t t) { return fmt::format("{:#010x}", __builtin_bswap32(t)); }

std::string deviceLines() {
  return fmt::format("jc={}\njmin={}\njmax={}\ns1={}\ns2={}\nh1={}\nh2={}\nh3={}\nh4={}\n", kJc,
                     kJmin, kJmax, kS1, kS2, kH[0], kH[1], kH[2], kH[3]);
}

// The node's own addresses inside the tunnel: what no listener takes there
// is refused, not carried on.
bool own(const netstack::Address& a) {
  std::string s = a.String();
  return s == tu::kServerIP || s == transport::kPQAddress;
}

// Dials the destination before completing the client's handshake, so a destination that cannot be
// reached looks refused to the client rather than opened and then dropped.
void forwardTCP(std::unique_ptr<netstack::TCPRequest> r) {
  const netstack::AddrPort dst = r->ID().local;
  if (own(dst.addr)) return r->Refuse();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialLimit);
  auto out = netio::Dial(ctx, "tcp", dst.String());
  cancel();
  if (!out) return r->Refuse();
  auto in = r->Complete();
  if (!in) {
    (void)(*out)->Close();
    return;
  }
  proxy::Relay(**in, **out, proxy::PolicyLevel{}, base::RealClock());
  (void)(*in)->Close();
  (void)(*out)->Close();
}

// Copies datagrams one way until either side fails or the flow idles out;
// then ends both sides, so that the other direction stops too.
void copyUDP(const std::function<base::Result<size_t>(std::span<uint8_t>)>& read,
             const std::function<bool(std::span<const uint8_t>)>& write,
             const std::function<void()>& idle, const std::function<void()>& end) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // Either direction pushes back the deadlines of both sockets, so a flow busy one way does not
    // time out on its quiet side.
    idle();
    auto n = read(buf);
    // An empty datagram is not an end: n holds 0 then, and the zero bytes are written on.
    if (!n || !write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  end();
}

void forwardUDP(const netstack::FlowID& id, netio::PacketConnPtr flow) {
  std::shared_ptr<netio::PacketConn> in(std::move(flow));
  if (own(id.local.addr)) {
    (void)in->Close();
    return;
  }
  // The addresses are copied because id is a reference and the detached thread may outlive this
  // call; app is the client's end, where replies are sent.
  std::thread([in, dst = id.local.String(), app = netio::Addr{"udp", id.remote.String()}] {
    auto dialed = netio::Dial(base::Context::Background(), "udp", dst);
    if (!dialed) {
      (void)in->Close();
      return;
    }
    std::shared_ptr<netio::Conn> out(std::move(*dialed));
    auto end = [in, out] {
      (void)in->Close();
      (void)out->Close();
    };
    auto idle = [in, out] {
      base::Time until = base::RealClock().Now() + kUDPIdle;
      (void)in->SetReadDeadline(until);
      (void)out->SetReadDeadline(until);
    };
    std::thread back(
        copyUDP, [out](std::span<uint8_t> b) { return out->Read(b); },
        [in, app](std::span<const uint8_t> b) { return bool(in->WriteTo(b, app)); }, idle, end);
    copyUDP(
        [in](std::span<uint8_t> b) -> base::Result<size_t> {
          auto r = in->ReadFrom(b);
          if (!r) return std::unexpected(r.error());
          return r->first;
        },
        [out](std::span<const uint8_t> b) { return bool(out->Write(b)); }, idle, end);
    // end has closed both sockets by now, which stops the other copy; destroying a thread that was
    // not joined would terminate the process.
    back.join();
  }).detach();
}

}  // namespace

base::Result<std::unique_ptr<AWGNode>> AWGNode::Start(const std::string& host, int port) {
  std::unique_ptr<AWGNode> n(new AWGNode);
  n->node_ = std::make_unique<tu::Node>(deviceLines(), static_cast<uint16_t>(port));
  if (n->node_->Port() != port) {
    return base::Fail(base::Errorf("узел AmneziaWG не занял порт {}", port));
  }
  netstack::Stack& s = n->node_->Net().Stack();
  // Promiscuous mode admits packets for addresses the stack does not hold, and spoofing lets it
  // answer from them; the forwarders need both to stand in for arbitrary destinations.
  RETURN_IF_ERROR(s.SetPromiscuousMode(1, true));
  RETURN_IF_ERROR(s.SetSpoofing(1, true));
  RETURN_IF_ERROR(s.SetTCPForwarder(netstack::kForwarderMaxInFlight, forwardTCP));
  RETURN_IF_ERROR(s.SetUDPForwarder(forwardUDP));
  n->keys_ = std::make_unique<tu::KeyService>(
      *n->node_, [](int i) { return fmt::format("10.9.0.{}", 9 + i); });
  // After keys_ is set, because the handler keeps a raw pointer to it.
  n->SetKeyService(true);

  awg::KeyPair client = awg::GenerateKeyPair();
  n->node_->AddPeer(client.public_hex, kAmneziaClientIP);
  n->conf_ = fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = {}/32\nDNS = 1.1.1.1\nMTU = 1420\n"
      "Jc = {}\nJmin = {}\nJmax = {}\nS1 = {}\nS2 = {}\nH1 = {}\nH2 = {}\nH3 = {}\nH4 = {}\n\n"
      "[Peer]\nPublicKey = {}\nEndpoint = {}:{}\nAllowedIPs = 0.0.0.0/0\n"
      "PersistentKeepalive = 25\n",
      tu::b64OfHex(client.private_hex), kAmneziaClientIP, kJc, kJmin, kJmax, kS1, kS2, kH[0], kH[1],
      kH[2], kH[3], tu::b64OfHex(n->node_->Keys().public_hex), host, port);
  return n;
}

// Members die in reverse order of declaration, so without the explicit reset keys_ would go before
// node_.
AWGNode::~AWGNode() {
  (void)netio::nettest::Run({"nft", "delete", "table", "inet", kWireTable});
  // The device and its services first: they call into the key service.
  node_.reset();
}

void AWGNode::SetKeyService(bool on) {
  if (on == serving_) return;
  serving_ = on;
  if (!on) return node_->StopServing(transport::kPQAddress, transport::kPQPort);
  node_->ServeHTTP(transport::kPQAddress, transport::kPQPort,
                   [k = keys_.get()](const tu::HTTPRequest& r) { return (*k)(r); });
}

int AWGNode::Exchanges() const { return keys_->exchanges; }

std::pair<std::string, std::string> AWGNode::LastExchange() const { return keys_->Last(); }

std::string AWGNode::State() const {
  auto s = node_->Dev().IpcGet();
  return s ? *s : "";
}

base::Status AWGNode::CountWire() {
  (void)netio::nettest::Run({"nft", "delete", "table", "inet", kWireTable});
  // @th offsets count bits from the UDP header, 8 bytes long, so 64 is the payload's start. With
  // S1 = 27 the type of a padded initiation sits at 64 + 8 * 27 = 280, in a datagram of UDP length
  // 8 + 175 = 183. wireType(1) prints as 0x01000000.
  std::string rules = fmt::format(
      "table inet {} {{\n chain in {{\n  type filter hook input priority -10; policy accept;\n"
      "  udp dport {} @th,64,32 {{ {}, {}, {}, {} }} counter comment \"plain\"\n"
      "  udp dport {} udp length {} @th,{},32 {} counter comment \"initiations\"\n"
      "  udp dport {} @th,64,32 {} counter comment \"data\"\n }}\n}}\n",
      kWireTable, node_->Port(), wireType(1), wireType(2), wireType(3), wireType(4), node_->Port(),
      8 + kInitiationSize, 64 + 8 * kS1, wireType(kH[0]), node_->Port(), wireType(kH[3]));
  std::string file = fmt::format("/tmp/jxawgwire{}.nft", ::getpid());
  // The temporary stream closes at the end of the statement, so nft reads a complete file.
  std::ofstream(file) << rules;
  auto r = netio::nettest::Run({"nft", "-f", file});
  std::remove(file.c_str());
  if (!r) return base::Fail(r.error());
  if (r->first != 0) return base::Fail(base::Errorf("nft: {}\n{}", r->second, rules));
  return base::Ok();
}

AWGNode::Wire AWGNode::Counted() {
  Wire w;
  auto r = netio::nettest::Run({"nft", "list", "table", "inet", kWireTable});
  if (!r || r->first != 0) return w;
  for (const std::string& line : base::Split(r->second, "\n")) {
    size_t at = line.find("counter packets ");
    if (at == std::string::npos) continue;
    // The searched text is 16 characters long, and stol stops at the space after the number.
    long n = std::stol(line.substr(at + 16));
    if (line.ends_with("comment \"plain\"")) w.plain = n;
    if (line.ends_with("comment \"initiations\"")) w.initiations = n;
    if (line.ends_with("comment \"data\"")) w.data = n;
  }
  return w;
}

}  // namespace jux::e2e
