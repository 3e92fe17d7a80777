// Trojan (see protocols/proxy-protocols.md, section 2): inside TLS, the hex
// SHA-224 of the password, the command and the destination go before the
// first payload; there is no answer header. UDP carries each datagram with
// its address and length.
#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "lib/base/base64.h"
#include "lib/proxy/outbound.h"
#include "lib/proxy/protocol_util.h"
#include "lib/proxy/stream.h"

namespace proxy {
namespace {

struct TrojanSettings {
  ServerAddress server;
  std::string key;  // hex SHA-224 of the password
};

class TrojanConn : public ForwardingConn, public SessionEnder {
 public:
  TrojanConn(netio::ConnPtr inner, std::vector<uint8_t> header, std::optional<Destination> udp)
      : ForwardingConn(std::move(inner)), header_(std::move(header)), udp_(std::move(udp)) {}

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> out;
    std::lock_guard lk(wmu_);
    if (!sent_) out = header_;
    if (udp_) {
      if (buf.size() > 0xffff) return base::Fail(base::Errorf("proxy: trojan: datagram too large"));
      PutSocksAddress(out, *udp_);
      out.push_back(static_cast<uint8_t>(buf.size() >> 8));
      out.push_back(static_cast<uint8_t>(buf.size()));
      out.push_back('\r');
      out.push_back('\n');
    }
    out.insert(out.end(), buf.begin(), buf.end());
    sent_ = true;
    RETURN_IF_ERROR(inner_->Write(out));
    return buf.size();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!sent_) {
      // A write under way sends the header; waiting for it could wait for
      // this very read on a carrier with bounded buffers.
      std::unique_lock lk(wmu_, std::try_to_lock);
      if (lk.owns_lock() && !sent_) {
        sent_ = true;
        RETURN_IF_ERROR(inner_->Write(header_));
      }
    }
    if (!udp_) {
      auto n = inner_->Read(buf);
      if (n && *n == 0 && !any_)
        return base::Fail(base::Errorf(
            "proxy: trojan: the server closed the connection without answering (wrong password, or "
            "the destination failed)"));
      if (n && *n > 0) any_ = true;
      return n;
    }
    // ATYP address port, length, CRLF, payload. An empty datagram is passed
    // over: read as 0 it would end the association.
    for (;;) {
      uint8_t atyp = 0;
      auto r = inner_->Read(std::span(&atyp, 1));
      if (!r) return base::Fail(r.error());
      if (*r == 0) {
        if (!any_)
          return base::Fail(
              base::Errorf("proxy: trojan: the server closed the connection without answering"));
        return size_t{0};
      }
      any_ = true;
      size_t addrLen = atyp == 1 ? 4 : atyp == 4 ? 16 : 0;
      if (atyp == 3) {
        uint8_t l = 0;
        RETURN_IF_ERROR(netio::ReadFull(*inner_, std::span(&l, 1)));
        addrLen = l;
      } else if (addrLen == 0) {
        return base::Fail(base::Errorf("proxy: trojan: bad address type {} in a datagram", atyp));
      }
      std::vector<uint8_t> rest(addrLen + 2 + 2 + 2);
      RETURN_IF_ERROR(netio::ReadFull(*inner_, rest));
      size_t n = static_cast<size_t>(rest[addrLen + 2]) << 8 | rest[addrLen + 3];
      if (n == 0) continue;
      std::vector<uint8_t> d(n);
      RETURN_IF_ERROR(netio::ReadFull(*inner_, d));
      n = std::min(n, buf.size());
      std::copy_n(d.begin(), n, buf.begin());
      return n;
    }
  }

  // Trojan has no end of the upload alone: a server takes the carrier's end
  // (a TLS close_notify, a FIN) for the end of the session, and drops the
  // answer still to come. The server learns of the end when the connection
  // closes, as with its own clients.
  base::Status CloseWrite() override { return base::Fail(netio::ErrUnsupported); }
  base::Status EndSession() override {
    std::lock_guard lk(wmu_);
    return inner_->CloseWrite();
  }

 private:
  std::vector<uint8_t> header_;
  std::optional<Destination> udp_;
  std::mutex wmu_;  // orders writes; sent_ changes under it
  std::atomic<bool> sent_{false};
  bool any_ = false;  // read side: something came back
};

class Trojan : public Outbound {
 public:
  Trojan(TrojanSettings s, StreamOpener opener) : s_(std::move(s)), opener_(std::move(opener)) {}

  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override {
    ASSIGN_OR_RETURN(netio::ConnPtr c, opener_.Open(ctx, s_.server.host, s_.server.port));
    std::vector<uint8_t> h(s_.key.begin(), s_.key.end());
    h.push_back('\r');
    h.push_back('\n');
    bool udp = dest.network == Network::kUDP;
    h.push_back(udp ? 3 : 1);
    PutSocksAddress(h, dest);
    h.push_back('\r');
    h.push_back('\n');
    std::optional<Destination> u;
    if (udp) u = dest;
    return netio::ConnPtr(std::make_unique<TrojanConn>(std::move(c), std::move(h), u));
  }

 private:
  TrojanSettings s_;
  StreamOpener opener_;
};

}  // namespace

base::Result<OutboundBuilder> ParseTrojan(const OutboundConfig& config, std::string_view where) {
  std::string w(where);
  ASSIGN_OR_RETURN(const nlohmann::json* srv, OneServer(config.settings, "servers", w));
  std::string sw = w + ".servers[0]";
  TrojanSettings s;
  ASSIGN_OR_RETURN(s.server, ParseServer(*srv, sw));
  ASSIGN_OR_RETURN(std::string password, RequiredText(*srv, "password", sw));
  uint8_t md[28];
  unsigned len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  s.key = base::HexEncode(std::span<const uint8_t>(md, len));
  if (auto flow = srv->find("flow");
      flow != srv->end() && flow->is_string() && !flow->get<std::string>().empty())
    return base::Fail(base::Errorf("proxy: {}.flow: {} is not supported (XTLS flows)", sw,
                                   Quoted(flow->get<std::string>())));
  StreamConfig stream = config.stream;
  return OutboundBuilder([s, stream](
                             const OutboundEnv& env) -> base::Result<std::unique_ptr<Outbound>> {
    ASSIGN_OR_RETURN(StreamOpener opener, StreamOpener::New(stream, env.dial, nullptr, &env.clock));
    return std::make_unique<Trojan>(s, std::move(opener));
  });
}

}  // namespace proxy
