// VLESS (see protocols/proxy-protocols.md, section 1): a request header with
// the user's UUID and the destination before the first payload, a two-byte
// (plus addons) response header before the first answer. UDP runs one
// destination per connection, each datagram behind a two-byte length.
#include <charconv>
#include <atomic>
#include <mutex>

#include "lib/proxy/mux.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/stream.h"

namespace proxy {
namespace {

struct VlessSettings {
  ServerAddress server;
  std::array<uint8_t, 16> id{};
};

class VlessConn : public ForwardingConn {
 public:
  VlessConn(netio::ConnPtr inner, std::vector<uint8_t> header, bool udp)
      : ForwardingConn(std::move(inner)), header_(std::move(header)), udp_(udp) {}

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> out;
    std::lock_guard lk(wmu_);
    if (!sent_) out = header_;
    if (udp_) {
      if (buf.size() > 0xffff) return base::Fail(base::Errorf("proxy: vless: datagram too large"));
      out.push_back(static_cast<uint8_t>(buf.size() >> 8));
      out.push_back(static_cast<uint8_t>(buf.size()));
    }
    out.insert(out.end(), buf.begin(), buf.end());
    sent_ = true;
    RETURN_IF_ERROR(inner_->Write(out));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!answered_) {
      if (!sent_) {
        // A client that listens first still has to name its destination. A
        // write under way sends it: waiting for that write could wait for
        // this very read on a carrier with bounded buffers.
        std::unique_lock lk(wmu_, std::try_to_lock);
        if (lk.owns_lock() && !sent_) {
          sent_ = true;
          RETURN_IF_ERROR(inner_->Write(header_));
        }
      }
      uint8_t head[2];
      auto r = netio::ReadFull(*inner_, head);
      if (!r)
        return base::Fail(
            base::Errorf("proxy: vless: the server closed the connection without answering "
                         "(wrong id, or the destination failed)")
                .Wrap(r.error()));
      if (head[0] != 0)
        return base::Fail(base::Errorf("proxy: vless: the server answered version {}", head[0]));
      std::vector<uint8_t> addons(head[1]);
      RETURN_IF_ERROR(netio::ReadFull(*inner_, addons));
      answered_ = true;
    }
    if (!udp_) return inner_->Read(buf);
    uint8_t len[2];
    auto r = inner_->Read(std::span(len, 1));
    if (!r) return base::Fail(r.error());
    if (*r == 0) return size_t{0};
    RETURN_IF_ERROR(netio::ReadFull(*inner_, std::span(len + 1, 1)));
    size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
    std::vector<uint8_t> d(n);
    RETURN_IF_ERROR(netio::ReadFull(*inner_, d));
    n = std::min(n, buf.size());  // a short buffer truncates, as a datagram socket does
    std::copy_n(d.begin(), n, buf.begin());
    return n;
  }

 private:
  std::vector<uint8_t> header_;
  bool udp_;
  std::mutex wmu_;  // orders writes; sent_ changes under it
  std::atomic<bool> sent_{false};
  bool answered_ = false;  // read side only
};

class Vless : public Outbound {
 public:
  Vless(VlessSettings s, StreamOpener opener) : s_(std::move(s)), opener_(std::move(opener)) {}

  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override {
    ASSIGN_OR_RETURN(netio::ConnPtr c, opener_.Open(ctx, s_.server.host, s_.server.port));
    std::vector<uint8_t> h;
    h.reserve(32 + dest.host.size());
    h.push_back(0);
    for (uint8_t b : s_.id) h.push_back(b);
    h.push_back(0);  // no addons: no flow
    bool udp = dest.network == Network::kUDP;
    if (dest.host == kMuxHost) {
      h.push_back(3);  // Mux: no destination of its own
    } else {
      h.push_back(udp ? 2 : 1);
      PutVlessAddress(h, dest);
    }
    return netio::ConnPtr(std::make_unique<VlessConn>(std::move(c), std::move(h), udp));
  }

 private:
  VlessSettings s_;
  StreamOpener opener_;
};

std::optional<std::array<uint8_t, 16>> parseUUID(std::string_view s) {
  std::string hex;
  for (char c : s)
    if (c != '-') hex.push_back(c);
  if (hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; i++) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

}  // namespace

base::Result<OutboundBuilder> ParseVless(const OutboundConfig& config, std::string_view where) {
  std::string w(where);
  ASSIGN_OR_RETURN(const nlohmann::json* vnext, OneServer(config.settings, "vnext", w));
  std::string sw = w + ".vnext[0]";
  VlessSettings s;
  ASSIGN_OR_RETURN(s.server, ParseServer(*vnext, sw));
  ASSIGN_OR_RETURN(const nlohmann::json* user, OneServer(*vnext, "users", sw));
  std::string uw = sw + ".users[0]";
  ASSIGN_OR_RETURN(std::string id, RequiredText(*user, "id", uw));
  auto uuid = parseUUID(id);
  if (!uuid) return base::Fail(base::Errorf("proxy: {}.id: {} is not a UUID", uw, Quoted(id)));
  s.id = *uuid;
  auto enc = user->find("encryption");
  if (enc != user->end() && !(enc->is_string() && (*enc == "none" || *enc == "")))
    return base::Fail(
        base::Errorf("proxy: {}.encryption: {} is not supported (VLESS encryption; only \"none\")",
                     uw, Quoted(enc->is_string() ? enc->get<std::string>() : enc->dump())));
  auto flow = user->find("flow");
  if (flow != user->end() && !(flow->is_string() && flow->get<std::string>().empty()))
    return base::Fail(
        base::Errorf("proxy: {}.flow: {} is not supported (XTLS flows)", uw,
                     Quoted(flow->is_string() ? flow->get<std::string>() : flow->dump())));
  auto dec = config.settings.find("decryption");
  (void)dec;
  StreamConfig stream = config.stream;
  return OutboundBuilder(
      [s, stream](const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
        ASSIGN_OR_RETURN(StreamOpener opener, StreamOpener::New(stream, env.dial));
        return std::make_unique<Vless>(s, std::move(opener));
      });
}

}  // namespace proxy
