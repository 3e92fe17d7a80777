/*
 * Measures round trips through a transport, over HTTPS and over UDP. Both ways time a first
 * exchange as Setup, then repeat it over what that exchange opened, count failures as Lost and let
 * summarize turn the remaining times into RTT and Jitter. For UDP the port decides between a DNS
 * and a STUN probe, and a sequence number ties each reply to its probe. MeasureUDP goes through
 * the targets in order and returns the first that gives a measurement.
 */
#include "internal/transport/latency.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "lib/dns/dns.h"
#include "lib/netio/http_client.h"

namespace jux::transport {

const LatencyEnv& DefaultLatencyEnv() {
  // The order of the UDP targets matters: the first that answers is used, so those on port 53
  // serve as a fallback.
  static const LatencyEnv env{
      .udpTargets = {"stun.cloudflare.com:3478", "stun.l.google.com:19302", "1.1.1.1:53",
                     "9.9.9.9:53"},
      .page = "https://cp.cloudflare.com/generate_204",
      .dnsName = "example.com",
  };
  return env;
}

// Adds twice the jitter and the lost share of 500 ms to the RTT. With an RTT of 40 ms, a jitter of
// 5 ms and 1 of 10 lost: 40 + 10 + 50 = 100 ms.
base::Duration Latency::GameScore() const {
  base::Duration s = RTT + 2 * Jitter;
  // Multiplying before dividing keeps the fraction in whole nanoseconds; the test on Samples
  // prevents a division by zero.
  if (Lost > 0 && Samples > 0)
    s += base::nanoseconds(Lost * base::Duration(base::milliseconds(500)).count() / Samples);
  return s;
}

bool GameUDP(std::string_view target) { return !target.empty() && !target.ends_with(":53"); }

// Leaves l untouched and returns false when there are no samples. For 10, 12, 20 and 50 ms the RTT
// is 20 (the upper of the two middle values) and the Jitter is (50 - 10) / 2 = 20.
bool summarize(std::vector<base::Duration> samples, Latency& l) {
  if (samples.empty()) return false;
  std::sort(samples.begin(), samples.end());
  l.RTT = samples[samples.size() / 2];
  l.Jitter = (samples.back() - samples.front()) / 2;
  return true;
}

namespace {

// High byte first, as network formats want it: 0x1234 becomes 0x12, 0x34.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::vector<uint8_t> dnsProbe(uint16_t seq, std::string_view name) {
  // The name is ours and always valid; a bad one sends an empty probe that
  // simply goes unanswered.
  auto q = dns::NewQuery(name, dns::kTypeA, seq);
  return q ? std::move(*q) : std::vector<uint8_t>{};
}

// Builds a bare 20-byte STUN header: type, length, cookie and a 12-byte transaction ID made of seq
// and ten fixed characters. The server repeats the ID in its reply.
std::vector<uint8_t> stunProbe(uint16_t seq) {
  std::vector<uint8_t> b;
  put16(b, 0x0001);  // binding request
  // Length zero: no attributes follow the header.
  put16(b, 0);
  for (uint8_t c : {0x21, 0x12, 0xA4, 0x42}) b.push_back(c);  // magic cookie
  put16(b, seq);
  for (char c : std::string_view("JUXping123")) b.push_back(static_cast<uint8_t>(c));
  return b;
}

bool probeMatches(std::span<const uint8_t> reply, uint16_t seq, bool dns) {
  uint8_t hi = static_cast<uint8_t>(seq >> 8), lo = static_cast<uint8_t>(seq);
  // A DNS reply carries the query's ID in its first two bytes. The size is tested first, so a
  // short datagram is never read past its end.
  if (dns) return reply.size() >= 2 && reply[0] == hi && reply[1] == lo;
  // In STUN the ID starts at byte 8, after type, length and cookie.
  return reply.size() >= 20 && reply[8] == hi && reply[9] == lo;
}

LatencyResult MeasureLatency(const base::Context& ctx, Transport& t, std::string_view page,
                             int count, const LatencyEnv& env) {
  if (page.empty()) page = env.page;
  if (count < 1) count = kDefaultProbes;
  base::Clock& clock = env.Clock();
  netio::TransportOptions to;
  to.dial = t.AsDialer();
  to.tls = env.tls;
  // One idle connection is enough, as the exchanges run one after another; it lets the warm ones
  // skip dialling and the TLS handshake.
  to.max_idle_conns = 1;
  to.max_idle_conns_per_host = 1;
  to.idle_conn_timeout = base::seconds(30);
  to.clock = env.clock;
  auto rt = std::make_shared<netio::Transport>(std::move(to));
  netio::Client client({.transport = rt, .timeout = base::seconds(8), .clock = env.clock});

  auto exchange = [&]() -> base::Result<base::Duration> {
    ASSIGN_OR_RETURN(auto req, netio::Request::New(ctx, "GET", page));
    base::Time start = clock.Now();
    ASSIGN_OR_RETURN(auto resp, client.Do(std::move(req)));
    uint8_t buf[4096];
    size_t left = sizeof buf;
    // The body is read before closing, up to 4096 bytes, because an HTTP/1.1 connection can be
    // reused only once its response has been consumed. This time is part of the measurement.
    while (left > 0) {
      auto r = resp.body->Read(std::span<uint8_t>(buf, left));
      if (!r || *r == 0) break;
      left -= *r;
    }
    resp.body->Close();
    if (resp.status >= 500) return base::Fail(base::Errorf("код ответа {}", resp.status));
    return clock.Since(start);
  };

  LatencyResult out;
  // The first exchange also pays for the dial and the handshake, so it is kept out of the samples.
  auto cold = exchange();
  if (!cold) {
    rt->CloseIdleConnections();
    out.Err = cold.error();
    return out;
  }
  out.L.Setup = *cold;
  std::vector<base::Duration> samples;
  for (int i = 0; i < count && !ctx.Done(); i++) {
    auto d = exchange();
    if (d)
      samples.push_back(*d);
    else
      out.L.Lost++;
  }
  out.L.Samples = count;
  // Some lost exchanges are no error; it is one only when no warm exchange succeeded.
  if (!summarize(std::move(samples), out.L)) out.Err = base::Errorf("тёплые замеры не вернулись");
  rt->CloseIdleConnections();
  return out;
}

LatencyResult measureUDPTo(const base::Context& ctx, Transport& t, std::string_view target,
                           int count, const LatencyEnv& env) {
  if (count <= 0) count = kDefaultProbes;
  base::Clock& clock = env.Clock();
  LatencyResult out;
  // The budget for dialling and all probes: 10 probes of 1 s each would give 12 s.
  const base::Duration whole = count * env.probeTimeout + base::seconds(2);
  auto [mctx, cancel] = base::WithTimeout(ctx, whole, clock);
  base::ScopedCancel endCtx(cancel);
  auto dialed = t.Dial(mctx, "udp", target);
  if (!dialed) {
    out.Err = dialed.error();
    return out;
  }
  // The watchdogs may fire on the clock's task: they share the association.
  std::shared_ptr<netio::Conn> conn(std::move(*dialed));
  // Closing the association is what frees a blocked read when the whole budget runs out on the
  // environment's clock.
  auto watchdog = clock.AfterFunc(whole, [conn] { (void)conn->Close(); });

  const bool dns = target.ends_with(":53");
  // Starts from the low 16 bits of the clock and wraps from 65535 to 0.
  uint16_t seq = static_cast<uint16_t>(clock.Now().time_since_epoch().count() & 0xffff);
  std::vector<uint8_t> buf(512);
  auto probe = [&]() -> base::Result<base::Duration> {
    // A new number for each probe, so a late reply to an earlier one is not taken for this one's.
    seq++;
    auto pkt = dns ? dnsProbe(seq, env.dnsName) : stunProbe(seq);
    // Deadlines on the association are real time.
    base::Time deadline = base::RealClock().Now() + env.probeTimeout;
    // The caller's remaining time may shorten the deadline: with 1 s left, a probe timeout of 3 s
    // becomes 1 s.
    if (auto left = ctx.Remaining(); left && base::RealClock().Now() + *left < deadline)
      deadline = base::RealClock().Now() + *left;
    RETURN_IF_ERROR(conn->SetDeadline(deadline));
    base::Time start = clock.Now();
    RETURN_IF_ERROR(conn->Write(std::span<const uint8_t>(pkt)));
    // Stray and late datagrams are dropped and reading goes on, until a match arrives or the
    // deadline makes Read fail.
    while (true) {
      ASSIGN_OR_RETURN(size_t n, conn->Read(buf));
      if (probeMatches(std::span<const uint8_t>(buf.data(), n), seq, dns))
        return clock.Since(start);
    }
  };

  auto setupDog = clock.AfterFunc(kSetupWatchdog, [conn] { (void)conn->Close(); });
  auto setup = probe();
  // Must be stopped before the warm probes, or it would close the association in the middle of
  // them.
  setupDog->Stop();
  if (!setup) {
    watchdog->Stop();
    (void)conn->Close();
    out.Err = base::Errorf("UDP через путь не отвечает").Wrap(setup.error());
    return out;
  }
  out.L.Setup = *setup;
  std::vector<base::Duration> samples;
  for (int i = 0; i < count && !ctx.Done(); i++) {
    auto d = probe();
    if (d)
      samples.push_back(*d);
    else
      out.L.Lost++;
  }
  out.L.Samples = count;
  watchdog->Stop();
  (void)conn->Close();
  if (!summarize(std::move(samples), out.L))
    out.Err = base::Errorf("тёплые UDP-замеры не вернулись");
  return out;
}

UDPResult MeasureUDP(const base::Context& ctx, Transport& t, int count, const LatencyEnv& env) {
  base::Clock& clock = env.Clock();
  std::vector<base::Error> failures;
  for (const auto& target : env.udpTargets) {
    base::Time start = clock.Now();
    auto r = measureUDPTo(ctx, t, target, count, env);
    if (!r.Err) return UDPResult{.L = r.L, .Target = target};
    failures.push_back(base::Errorf("{}", target).Wrap(r.Err));
    // A target that was slow to fail ends the search, so a dead path does not cost the full wait
    // for each remaining target.
    if (clock.Since(start) > kSlowTarget || ctx.Done()) break;
  }
  return UDPResult{.Err = base::Join(failures)};
}

}  // namespace jux::transport
