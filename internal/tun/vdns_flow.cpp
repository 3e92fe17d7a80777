// The network half of the virtual DNS: one exchange per UDP flow to port 53,
// answered from the cache, over UDP through the node, or over TCP when UDP is
// slow or cannot be dialled.
#include "internal/tun/forward.h"
#include "lib/base/chan.h"
#include "lib/dns/dns.h"

namespace jux::tun {

namespace {

constexpr size_t kDNSBuffer = 4096;
constexpr base::Duration kFirstQuery = base::seconds(5);
constexpr base::Duration kTCPFallback = base::milliseconds(1500);
constexpr base::Duration kResolveLimit = base::seconds(5);
constexpr base::Duration kTCPExchange = base::seconds(5);

// Socket deadlines follow the wall clock whatever clock the tunnel keeps.
base::Time wallIn(base::Duration d) { return base::RealClock().Now() + d; }

struct dnsEvent {
  enum Kind { kAnswer, kFallback, kTimeout } kind;
  std::vector<uint8_t> msg;
};

}  // namespace

void Tunnel::observeDNS(std::span<const uint8_t> answer) {
  SplitterPtr split, ai;
  {
    std::shared_lock lock(dialMu_);
    split = split_;
    ai = ai_;
  }
  names_.learn(answer);
  if (split) split->ObserveDNS(answer);
  if (ai) ai->ObserveDNS(answer);
}

Tunnel::dnsAnswer Tunnel::dnsTCP(std::span<const uint8_t> query, const flowRecPtr& rec,
                                 const EndpointID& id) {
  if (query.size() > 0xFFFF) return std::nullopt;
  auto [d, route] = dial("tcp", rec, id);
  if (!d) return std::nullopt;
  netio::ConnPtr c = std::move(d->conn);
  // Close does not wait out the exchange's time limit.
  uint64_t onClose = flowCtx_.OnDone([conn = c.get()] { (void)conn->Close(); });
  base::ScopedCancel done([&] {
    flowCtx_.RemoveOnDone(onClose);
    (void)c->Close();
    d->cancel();
  });
  (void)c->SetDeadline(wallIn(kTCPExchange));
  // The answer goes to the application whatever it holds, so only its
  // framing is read here.
  if (!dns::WriteTCP(*c, query)) return std::nullopt;
  auto ans = dns::ReadTCP(*c);
  if (!ans || ans->empty()) return std::nullopt;
  rec->received(static_cast<int64_t>(ans->size()), clock_->Now());
  return std::move(*ans);
}

Tunnel::dnsAnswer Tunnel::resolveDNS(std::shared_ptr<netio::Conn> app,
                                     std::shared_ptr<netio::Conn> out, std::vector<uint8_t> query,
                                     const flowRecPtr& rec, const EndpointID& id) {
  // Room for two answers and both timers, so no sender ever blocks; late
  // answers are simply never received.
  auto ch = std::make_shared<base::Chan<dnsEvent>>(4);
  // The helpers end when the flow closes app and out (or the tunnel does).
  if (out) {
    spawn([this, app, out, rec] {
      std::vector<uint8_t> buf(kDNSBuffer);
      for (;;) {
        auto n = app->Read(buf);
        if (!n) return;
        if (*n == 0) continue;
        rec->sent(static_cast<int64_t>(*n), clock_->Now());
        if (!out->Write(std::span<const uint8_t>(buf.data(), *n))) return;
      }
    });
    spawn([this, out, rec, ch] {
      std::vector<uint8_t> buf(kDNSBuffer);
      auto n = out->Read(buf);
      if (!n || *n == 0) return;
      rec->received(static_cast<int64_t>(*n), clock_->Now());
      ch->TrySend(dnsEvent{dnsEvent::kAnswer, std::vector<uint8_t>(buf.begin(), buf.begin() + *n)});
    });
  }
  auto overall = clock_->AfterFunc(kResolveLimit, [ch] { ch->TrySend({dnsEvent::kTimeout, {}}); });
  std::shared_ptr<base::Timer> fallback;
  if (out)
    fallback = clock_->AfterFunc(kTCPFallback, [ch] { ch->TrySend({dnsEvent::kFallback, {}}); });
  else
    ch->TrySend({dnsEvent::kFallback, {}});
  dnsAnswer result;
  for (;;) {
    auto ev = ch->Recv(flowCtx_);
    if (!ev || ev->kind == dnsEvent::kTimeout) break;
    if (ev->kind == dnsEvent::kAnswer) {
      result = std::move(ev->msg);
      break;
    }
    spawn([this, query, rec, id, ch] {
      if (auto a = dnsTCP(query, rec, id)) ch->TrySend({dnsEvent::kAnswer, std::move(*a)});
    });
  }
  overall->Stop();
  if (fallback) fallback->Stop();
  return result;
}

void Tunnel::handleDNS(std::shared_ptr<netio::Conn> a, const EndpointID& id) {
  std::vector<uint8_t> query(kDNSBuffer);
  (void)a->SetReadDeadline(wallIn(kFirstQuery));
  auto n = a->Read(query);
  (void)a->SetReadDeadline(base::Time{});
  if (!n || *n == 0) {
    (void)a->Close();
    return;
  }
  query.resize(*n);
  if (auto hit = dns_.lookup(query, clock_->Now())) {
    observeDNS(*hit);
    (void)a->Write(*hit);
    (void)a->Close();
    return;
  }
  auto rec = pass_.openFlow(id.dst.Addr().String(), "udp", id.dst.Port(), clock_->Now());
  base::Time start = clock_->Now();
  auto answer = [&](const dnsAnswer& ans) {
    if (!ans) return;
    observeDNS(*ans);
    dns_.store(query, *ans, clock_->Now());
    (void)a->Write(*ans);
  };
  auto [d, route] = dial("udp", rec, id);
  if (!d) {
    answer(resolveDNS(a, nullptr, query, rec, id));
    (void)a->Close();
    rec->closed(start);
    return;
  }
  std::shared_ptr<netio::Conn> b(std::move(d->conn));
  auto entry = udp_.add(
      [a, b] {
        (void)a->Close();
        (void)b->Close();
      },
      "udp", route, rec, id, "");
  rec->sent(static_cast<int64_t>(query.size()), clock_->Now());
  if (b->Write(query)) answer(resolveDNS(a, b, query, rec, id));
  (void)a->Close();
  (void)b->Close();
  udp_.remove(entry);
  d->cancel();
  rec->closed(start);
}

}  // namespace jux::tun
