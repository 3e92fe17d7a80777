// The site's own DNS-over-HTTPS points and the spoofing check.
#include "internal/resolve/dns_wire.h"
#include "internal/resolve/resolve.h"
#include "lib/base/chan.h"
#include "lib/base/task.h"
#include "lib/base/url.h"

namespace jux::resolve {

// Points that are not https, lack a host or have an unreadable address are skipped silently, and
// the rest still apply. An empty list, or one with no valid point, removes the current sources.
void Resolver::SetOwnDoH(const std::vector<OwnDoH>& points) {
  std::vector<std::pair<std::string, base::IPAddr>> accepted;
  std::string key;
  for (const auto& p : points) {
    auto u = base::ParseURL(p.URL);
    if (!u || u->Scheme != "https" || u->Hostname().empty()) continue;
    auto ip = base::ParseAddr(p.IP);
    if (!ip) continue;
    accepted.emplace_back(p.URL, *ip);
    // Built from the text as given and in the given order, so the same points in another order
    // count as a change.
    key += p.URL + "@" + p.IP + ";";
  }
  {
    std::lock_guard lk(ownMu_);
    // An unchanged list keeps its sources, so repeating the call does not build new clients.
    if (key == ownKey_) return;
  }
  // Clients are made outside the lock; a racing call with other points wins
  // or loses whole.
  std::vector<LookupFunc> funcs;
  for (const auto& [url, ip] : accepted) funcs.push_back(opts_.own(url, ip));
  std::lock_guard lk(ownMu_);
  // The list and its key change under one lock, so the key always describes the sources beside it.
  own_ = std::move(funcs);
  ownKey_ = std::move(key);
}

std::vector<LookupFunc> Resolver::ownFuncs() {
  std::lock_guard lk(ownMu_);
  // Returns a copy, so the caller can run the sources without the lock while another call replaces
  // the list.
  return own_;
}

std::string Resolver::ownKey() {
  std::lock_guard lk(ownMu_);
  return ownKey_;
}

namespace {

std::string addrList(const Addrs& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ' ';
    out += addrs[i].String();
  }
  return out + "]";
}

// One A query over UDP, and the one datagram that comes back, decoded.
base::Result<dnsAnswer> udpQuery(const base::Context& ctx, const netio::Dialer& dial,
                                 const std::string& server, uint16_t id) {
  ASSIGN_OR_RETURN(std::string query, buildQuery(kProbeName, id));
  ASSIGN_OR_RETURN(netio::ConnPtr conn, dial(ctx, "udp", server));
  // Read may block with no reply coming, and closing the connection when the context ends is what
  // wakes it.
  uint64_t hook = ctx.OnDone([c = conn.get()] { (void)c->Close(); });
  auto exchange = [&]() -> base::Result<dnsAnswer> {
    RETURN_IF_ERROR(conn->Write(query));
    std::vector<uint8_t> buf(1500);
    ASSIGN_OR_RETURN(size_t n, conn->Read(buf));
    return parseAnswer(std::span<const uint8_t>(buf.data(), n));
  };
  auto r = exchange();
  // The hook holds a bare pointer to the connection, so it is removed before conn goes away.
  ctx.RemoveOnDone(hook);
  (void)conn->Close();
  // A read broken by the hook fails with a closed-connection error; the context's own error gives
  // the real reason.
  if (!r && ctx.Done()) return base::Fail(ctx.Err());
  return r;
}

}  // namespace

Spoof Resolver::CheckSpoof(const base::Context& ctx) {
  auto [cctx, cancel] = base::WithTimeout(ctx, kSpoofTimeout, *clock_);
  base::ScopedCancel stop(cancel);
  // Stop ends the check's DoH task too, rather than waiting out its time.
  stopHook stopped(life_, cancel);

  // Room for one value lets the task leave its result without waiting for the receiver. The
  // channel is shared, so it lives as long as either side needs it.
  auto https = std::make_shared<base::Chan<std::shared_ptr<base::Result<Addrs>>>>(1);
  std::vector<LookupFunc> json{opts_.json1, opts_.json2};
  // Everything is captured by copy, because the task runs beside this function and must not rely
  // on its locals.
  if (!tasks_->Go([=] {
        base::Result<Addrs> last = Addrs{};
        for (const auto& fn : json) {
          last = fn(cctx, std::string(kProbeName));
          // The second source is asked only when the first fails or returns no addresses.
          if (last && !last->empty()) break;
        }
        https->TrySend(std::make_shared<base::Result<Addrs>>(std::move(last)));
      })) {
    https->TrySend(std::make_shared<base::Result<Addrs>>(Addrs{}));  // stopped
  }

  uint16_t id = static_cast<uint16_t>(clock_->Now().time_since_epoch().count() & 0xffff);
  auto udp = udpQuery(cctx, opts_.dialer(kConnectTimeout), opts_.spoofServer, id);
  // Waits without a context, which works because both the task and the branch for a refused task
  // put one value in the channel.
  auto h = https->Recv();
  Addrs dohAddrs = (h && **h) ? ***h : Addrs{};

  // Checked before the UDP result: without addresses to compare with, no verdict is possible,
  // whatever plain DNS said.
  if (dohAddrs.empty()) return {false, "не с чем сверить: DoH не ответил"};
  if (!udp) return {false, "обычный DNS к 1.1.1.1 не отвечает: " + udp.error().Message()};
  // Code 3 is NXDOMAIN, the claim that the name does not exist, which contradicts the addresses
  // DoH has just given.
  if (udp->rcode == 3) {
    return {true, fmt::format("провайдер подменяет DNS: на заблокированный домен «домена нет» "
                              "(aa={}), настоящие адреса знает только DoH",
                              udp->authoritative ? "true" : "false")};
  }
  // One shared address is enough to clear the provider, since a name may give different subsets to
  // different queries. With {A, B} over UDP and {B, C} over DoH, B settles it.
  for (const auto& a : udp->a) {
    if (std::find(dohAddrs.begin(), dohAddrs.end(), a) != dohAddrs.end()) {
      return {false, "подмены DNS не видно"};
    }
  }
  return {true, fmt::format("провайдер подменяет DNS: адреса {} вместо {}", addrList(udp->a),
                            addrList(dohAddrs))};
}

}  // namespace jux::resolve
