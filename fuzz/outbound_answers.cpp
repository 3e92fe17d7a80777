// What a VLESS or Trojan server sends back on a proxied connection: VLESS's
// answer header (version, addons) and then the stream, or for UDP the
// length-framed datagrams; Trojan's stream, or its datagrams with an address
// in front. The first byte picks: bit 0, Trojan; bit 1, UDP; the rest, the
// size of the pieces the connection hands out. A stream reads as exactly
// what followed a well-formed header, datagrams as what their frames held
// (cut to the buffer), and an error has words.
#include <algorithm>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"
#include "lib/proxy/dns.h"
#include "lib/proxy/outbound.h"

namespace {

struct Client {
  proxy::Config cfg;
  proxy::Logger log{proxy::LogLevel::kNone};
  std::unique_ptr<proxy::Resolver> resolver;
  std::unique_ptr<proxy::Outbound> outbound;
  std::string in;
  size_t piece = 1;

  explicit Client(bool trojan) {
    auto c = proxy::LoadConfig(
        trojan ? R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[
                   {"address":"127.0.0.1","port":1,"password":"pw"}]}}]})"
               : R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[
                   {"address":"127.0.0.1","port":1,"users":[
                   {"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]}}]})");
    FUZZ_CHECK(c, "the harness's document did not load");
    cfg = std::move(*c);
    auto& oc = cfg.outbounds[0];
    auto builder = trojan ? proxy::ParseTrojan(oc, "o") : proxy::ParseVless(oc, "o");
    FUZZ_CHECK(builder, "the harness's outbound did not parse");
    netio::Dialer dial = [this](const base::Context&, std::string_view,
                                std::string_view) -> base::Result<netio::ConnPtr> {
      return netio::ConnPtr(std::make_unique<fuzz::MemConn>(in, piece, nullptr));
    };
    resolver = std::make_unique<proxy::Resolver>(cfg.dns, dial, base::RealClock(), log);
    auto ob = (*builder)(proxy::OutboundEnv{oc, dial, *resolver, base::RealClock(), log});
    FUZZ_CHECK(ob, "the harness's outbound did not build");
    outbound = std::move(*ob);
  }
};

// The datagrams after a header: each a two-byte length and its bytes, behind
// an address for Trojan. Stops at the first that is cut; empty ones are none.
std::vector<std::string> datagrams(std::string_view s, bool trojan) {
  std::vector<std::string> out;
  for (;;) {
    if (trojan) {
      if (s.empty()) break;
      uint8_t atyp = uint8_t(s[0]);
      size_t addr = atyp == 1 ? 4 : atyp == 4 ? 16 : atyp == 3 && s.size() > 1 ? 1 + uint8_t(s[1]) : 0;
      if (addr == 0 || s.size() < 1 + addr + 2) break;
      s.remove_prefix(1 + addr + 2);  // the address and port
    }
    if (s.size() < 2) break;
    size_t n = size_t(uint8_t(s[0])) << 8 | uint8_t(s[1]);
    size_t skip = 2 + (trojan ? 2 : 0);  // Trojan's CRLF
    if (s.size() < skip + n) break;
    if (n > 0) out.emplace_back(s.substr(skip, n));  // an empty one is passed over
    s.remove_prefix(skip + n);
  }
  return out;
}

}  // namespace

FUZZ_ENTRY {
  if (size == 0) return 0;
  bool trojan = data[0] & 1, udp = data[0] & 2;
  static Client clients[2] = {Client(false), Client(true)};
  Client& cl = clients[trojan];
  cl.in.assign(fuzz::Text(data + 1, size - 1));
  cl.piece = 1 + (data[0] >> 2);
  auto c = cl.outbound->Dial(base::Context::Background(),
                             {udp ? proxy::Network::kUDP : proxy::Network::kTCP, "example.com", 53});
  FUZZ_CHECK(c, "the dial failed");
  std::string_view in = cl.in;
  // VLESS's header: version 0, the length of the addons, the addons.
  bool header = trojan || (in.size() >= 2 && in[0] == 0 && in.size() >= 2 + size_t(uint8_t(in[1])));
  std::string_view rest = trojan ? in : header ? in.substr(2 + size_t(uint8_t(in[1]))) : "";
  std::vector<std::string> want = udp ? datagrams(rest, trojan) : std::vector<std::string>{};
  std::string got;
  size_t count = 0;
  uint8_t buf[1000];
  for (;;) {
    auto n = (*c)->Read(std::span(buf, 1 + data[0] % sizeof buf));
    if (!n) {
      FUZZ_CHECK(!n.error().Message().empty(), "an error without words");
      break;
    }
    if (*n == 0) {
      // A clean end comes only after everything the server sent.
      FUZZ_CHECK(udp ? count == want.size() : got == rest, "an end before the server's");
      break;
    }
    std::string_view d(reinterpret_cast<const char*>(buf), *n);
    if (udp) {
      FUZZ_CHECK(count < want.size(), "a datagram the server never sent");
      FUZZ_CHECK(want[count].starts_with(d) &&
                     (d.size() == want[count].size() || d.size() == 1 + data[0] % sizeof buf),
                 "a datagram that is not the server's");
      count++;
    } else {
      got.append(d);
      FUZZ_CHECK(rest.starts_with(got), "a stream that is not the server's");
    }
  }
  (void)(*c)->Close();
  return 0;
}
