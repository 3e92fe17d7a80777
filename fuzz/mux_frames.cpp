// The Mux.Cool frames a server sends back on a shared connection. The first
// byte picks the size of the pieces the carrier hands out; the rest is the
// server. Two streams are open on it, TCP (id 1) and UDP (id 2), and each is
// read to its end: a stream never gets more bytes than the frames carried,
// a datagram never more than a frame holds, an error has words, and the
// frames we wrote parse back as ours.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"
#include "lib/proxy/mux.h"
#include "lib/proxy/stream.h"

namespace {

// Tells the harness when the session let go of its carrier: the reading
// task has ended and nothing of this run is left behind.
class Carrier final : public proxy::ForwardingConn {
 public:
  Carrier(netio::ConnPtr inner, std::promise<void> gone)
      : ForwardingConn(std::move(inner)), gone_(std::move(gone)) {}
  ~Carrier() override { gone_.set_value(); }

 private:
  std::promise<void> gone_;
};

// The first carrier is the input; one dialled after the server's input ran
// out and ended the session gets nothing.
class Server final : public proxy::Outbound {
 public:
  Server(std::string in, size_t piece, std::string* out, std::vector<std::future<void>>* gone)
      : in_(std::move(in)), piece_(piece), out_(out), gone_(gone) {}
  base::Result<netio::ConnPtr> Dial(const base::Context&, const proxy::Destination& d) override {
    FUZZ_CHECK(d.host == proxy::kMuxHost, "a stream not to mux");
    std::promise<void> p;
    gone_->push_back(p.get_future());
    std::string in = gone_->size() == 1 ? in_ : "";
    return netio::ConnPtr(std::make_unique<Carrier>(
        std::make_unique<fuzz::MemConn>(std::move(in), piece_, out_), std::move(p)));
  }

 private:
  std::string in_;
  size_t piece_;
  std::string* out_;
  std::vector<std::future<void>>* gone_;
};

// The data the server's frames carry, all streams together.
size_t carried(std::string_view s) {
  size_t total = 0;
  while (s.size() >= 2) {
    size_t meta = size_t(uint8_t(s[0])) << 8 | uint8_t(s[1]);
    if (s.size() < 2 + meta || meta < 4) break;
    bool data = s[2 + 3] & 1;
    s.remove_prefix(2 + meta);
    if (!data) continue;
    if (s.size() < 2) break;
    size_t n = size_t(uint8_t(s[0])) << 8 | uint8_t(s[1]);
    s.remove_prefix(2);
    total += std::min(n, s.size());
    s.remove_prefix(std::min(n, s.size()));
  }
  return total;
}

// Every frame we wrote: its id is one of ours, a New names a network, and
// the lengths add up.
void checkOurs(std::string_view s) {
  while (!s.empty()) {
    FUZZ_CHECK(s.size() >= 2, "a cut frame of ours");
    size_t meta = size_t(uint8_t(s[0])) << 8 | uint8_t(s[1]);
    FUZZ_CHECK(meta >= 4 && s.size() >= 2 + meta, "a frame of ours with short metadata");
    uint16_t id = uint16_t(uint8_t(s[2]) << 8 | uint8_t(s[3]));
    uint8_t status = uint8_t(s[4]), option = uint8_t(s[5]);
    FUZZ_CHECK(id == 1 || id == 2, "a frame of ours for a stream we never opened");
    if (status == 1)
      FUZZ_CHECK(meta > 5 && (s[6] == 1 || s[6] == 2), "a New frame of no network");
    s.remove_prefix(2 + meta);
    if (option & 1) {
      FUZZ_CHECK(s.size() >= 2, "a frame of ours without its data length");
      size_t n = size_t(uint8_t(s[0])) << 8 | uint8_t(s[1]);
      FUZZ_CHECK(s.size() >= 2 + n, "a frame of ours shorter than its data");
      s.remove_prefix(2 + n);
    }
  }
}

}  // namespace

FUZZ_ENTRY {
  if (size == 0) return 0;
  std::string in(fuzz::Text(data + 1, size - 1));
  size_t piece = 1 + data[0] % 64;
  std::string written;
  std::vector<std::future<void>> gone;
  {
    proxy::MuxConfig cfg;
    cfg.enabled = true;
    cfg.xudpProxyUDP443 = "allow";
    proxy::MuxOutbound mux(std::make_unique<Server>(in, piece, &written, &gone), cfg);
    auto tcp = mux.Dial(base::Context::Background(), {proxy::Network::kTCP, "example.com", 80});
    FUZZ_CHECK(tcp, "the TCP stream did not open");
    auto udp = mux.Dial(base::Context::Background(), {proxy::Network::kUDP, "1.1.1.1", 53});
    FUZZ_CHECK(udp, "the UDP stream did not open");
    size_t total = 0;
    uint8_t buf[70000];
    for (auto* c : {&*tcp, &*udp}) {
      bool isUdp = c == &*udp;
      // A short buffer for the stream, so that chunks are read in parts.
      std::span<uint8_t> b = isUdp ? std::span(buf) : std::span(buf, 1 + data[0] % 97);
      for (;;) {
        auto n = (*c)->Read(b);
        if (!n) {
          FUZZ_CHECK(!n.error().Message().empty(), "an error without words");
          break;
        }
        if (*n == 0) break;  // empty datagrams are dropped: 0 is the end
        FUZZ_CHECK(!isUdp || *n <= 0xffff, "a datagram larger than a frame holds");
        total += *n;
      }
    }
    FUZZ_CHECK(total <= carried(in), "the streams got more bytes than the frames carried");
    if (data[0] & 0x80) (void)(*tcp)->Write(std::string(in.substr(0, 300)));
    (void)(*udp)->Write(std::string("a datagram"));
  }
  for (auto& g : gone) g.wait();
  checkOurs(written);
  return 0;
}
