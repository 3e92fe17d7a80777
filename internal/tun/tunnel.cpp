#include "internal/tun/tunnel.h"

#include <thread>

#include "lib/base/log.h"
#include "lib/base/task.h"

namespace jux::tun {

namespace {

std::atomic<bool> gameModeFlag{false};

constexpr base::Duration kSweepEvery = base::seconds(15);
constexpr size_t kLinkQueue = 512;

}  // namespace

void SetGameMode(bool on) { gameModeFlag = on; }
bool gameMode() { return gameModeFlag; }

// ---- flows ----

flowEntryPtr flows::add(std::function<void()> close, const std::string& network,
                        std::string_view route, flowRecPtr rec, EndpointID id, std::string host) {
  auto e = std::make_shared<flowEntry>();
  e->close = std::move(close);
  e->network = network;
  e->id = id;
  e->route = std::string(route);
  e->direct = route != kRouteNode;
  e->rec = std::move(rec);
  e->host = std::move(host);
  {
    std::lock_guard lock(mu_);
    if (!shut_) {
      m_.insert(e);
      return e;
    }
  }
  // Too late: closing ends the flow's relay at once.
  if (e->close) e->close();
  return e;
}

void flows::remove(const flowEntryPtr& e) {
  std::lock_guard lock(mu_);
  m_.erase(e);
}

void flows::closeAll() {
  std::set<flowEntryPtr> all;
  {
    std::lock_guard lock(mu_);
    all.swap(m_);
  }
  for (const auto& e : all) {
    if (e->close) e->close();
  }
}

void flows::shut() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  closeAll();
}

std::vector<flowEntryPtr> flows::snapshot() {
  std::lock_guard lock(mu_);
  return {m_.begin(), m_.end()};
}

size_t flows::size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

// ---- taskGate ----

bool taskGate::enter() {
  std::lock_guard lock(mu_);
  if (shut_) return false;
  inside_++;
  return true;
}

void taskGate::leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

void taskGate::shut() {
  std::lock_guard lock(mu_);
  shut_ = true;
}

void taskGate::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return inside_ == 0; });
}

bool Tunnel::spawn(std::function<void()> fn) {
  if (!gate_->enter()) return false;
  base::GoPooled([g = gate_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it holds goes before the tunnel may
    g->leave();
  });
  return true;
}

// ---- lifecycle ----

base::Result<std::shared_ptr<Tunnel>> Tunnel::Start(const base::Context& ctx, DialerPtr dialer,
                                                    Config cfg) {
  if (cfg.Name.empty()) cfg.Name = "jux0";
  if (cfg.MTU == 0) cfg.MTU = 1420;
  if (!cfg.Addr.IsValid()) cfg.Addr = *base::ParsePrefix("198.18.0.1/30");
  if (!dialer) return std::unexpected(base::Errorf("tun: не задан dialer"));
  win::Wintun& w = cfg.Wintun ? *cfg.Wintun : win::SystemWintun();
  ASSIGN_OR_RETURN(auto dev, openDevice(w, cfg.Name));

  auto t = std::shared_ptr<Tunnel>(new Tunnel());
  t->cfg_ = cfg;
  t->clock_ = cfg.Clock ? cfg.Clock : &base::RealClock();
  t->dev_ = std::move(dev);
  t->dialer_ = std::move(dialer);
  t->v4only_ = cfg.IPv4Only;
  if (auto st = t->setupNetstack(); !st) {
    (void)t->dev_->Close();
    return std::unexpected(st.error());
  }
  auto [tctx, cancel] = base::WithCancel(ctx);
  t->cancel_ = cancel;
  std::tie(t->flowCtx_, t->flowCancel_) = base::WithCancel(base::Context::Background());
  Tunnel* self = t.get();
  t->tasks_.emplace_back([self, tctx] { self->pumpDeviceToStack(tctx); });
  t->tasks_.emplace_back([self, tctx] { self->pumpStackToDevice(tctx); });
  t->tasks_.emplace_back([self, tctx] { self->runSweep(tctx); });
  return t;
}

base::Status Tunnel::setupNetstack() {
  netstack::Options opts;
  opts.clock = clock_;
  if (cfg_.LowMemory) netstack::LowMemoryTCP(opts.tcp);
  opts.tcp.sack = false;
  stack_ = std::make_unique<netstack::Stack>(opts);
  link_ = std::make_shared<netstack::LinkEndpoint>(kLinkQueue, cfg_.MTU);
  // An adapter that cuts large TCP segments itself takes the stack's whole.
  if (dev_->MaxSegment() > cfg_.MTU) link_->SetGSOMaxSize(dev_->MaxSegment());
  // A packet that someone waits for is written by the task that made it
  // (LinkEndpoint::WriteBehind); the pump writes the rest.
  link_->SetWriter([this](netstack::Segment& s) { writeToDevice(s); });
  if (auto st = stack_->CreateNIC(1, link_); !st)
    return base::Fail(base::Errorf("tun: создать NIC: {}", st.error().Message()));
  RETURN_IF_ERROR(stack_->SetSACK(false));
  RETURN_IF_ERROR(stack_->SetRouteTable(
      {{*netstack::Prefix::Parse("0.0.0.0/0"), 1}, {*netstack::Prefix::Parse("::/0"), 1}}));
  return installForwarders();
}

Tunnel::~Tunnel() { (void)Close(); }

base::Status Tunnel::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  if (cancel_) cancel_();
  // No new flow task starts; running dials end, and so do the flows.
  gate_->shut();
  if (flowCancel_) flowCancel_();
  udp_.shut();
  tcp_.shut();
  // The pumps stop before the adapter goes: ending the session wakes the
  // inbound read without freeing what it reads from.
  if (dev_) dev_->Stop();
  if (link_) link_->Close();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  if (dev_) (void)dev_->Close();
  // Closing the stack ends the application sides that flow tasks still hold.
  if (stack_) stack_->Close();
  gate_->wait();
  trim_.Stop();
  return base::Ok();
}

base::Status Tunnel::Err() const { return base::Ok(); }

// Waits for a packet, takes what else is queued behind it (up to a batch),
// and hands them to the stack in one delivery: the connections they reach
// answer with one ACK each and wake their readers once.
void Tunnel::pumpDeviceToStack(base::Context ctx) {
  constexpr size_t kBatch = 64;
  // A few large segments make a batch as well as many small packets do.
  constexpr size_t kBatchBytes = 512 << 10;
  // The packets stay where the adapter read them until the stack has taken
  // the batch.
  std::vector<std::span<const uint8_t>> held, batch;
  std::vector<uint8_t> checksummed;  // per packet of the batch
  size_t bytes = 0;
  bool vouched = false;
  auto take = [&](std::span<const uint8_t> p) {
    held.push_back(p);
    pktsIn_++;
    bytesIn_ += p.size();
    bytes += p.size();
    uint8_t version = p[0] >> 4;
    if (version == 4 || version == 6) {
      batch.push_back(p);
      checksummed.push_back(vouched);
    }
  };
  // In turns: a new connection's handler runs on the task that read its
  // SYN, and another reads on.
  netstack::LinkEndpoint::ServeReads([&] {
    if (ctx.Done()) return false;
    auto p = dev_->Receive(true, &vouched);
    if (!p) {
      if (base::Is(p.error(), ErrAdapterClosed) || ctx.Done()) return false;
      if (++readErrs_ <= 3) base::Logf("tun: чтение из {}: {}", cfg_.Name, p.error().Message());
      ctx.Wait(base::milliseconds(10));
      return true;
    }
    if (p->empty()) return true;
    take(*p);
    while (held.size() < kBatch && bytes < kBatchBytes) {
      auto more = dev_->Receive(false, &vouched);
      if (!more || more->empty()) break;  // an error shows on the next Receive
      take(*more);
    }
    link_->InjectBatch(batch, checksummed);
    for (auto h : held) dev_->Release(h);
    held.clear();
    batch.clear();
    checksummed.clear();
    bytes = 0;
    return true;
  });
}

void Tunnel::writeToDevice(netstack::Segment& s) {
  if (s.data.empty()) return;
  if (auto n = dev_->Write(s.data, s.gso_size); n) {
    pktsOut_++;
    bytesOut_ += s.data.size();
  }
}

void Tunnel::pumpStackToDevice(base::Context ctx) {
  while (!ctx.Done() && link_->PumpWrites(ctx)) {
  }
}

void Tunnel::runSweep(base::Context ctx) {
  while (base::SleepFor(ctx, kSweepEvery, *clock_)) pass_.sweep(clock_->Now());
}

// ---- what the user sees ----

Conn Tunnel::connOf(const flowEntryPtr& e) {
  flowRec::counts c;
  if (e->rec) c = e->rec->snapshot();
  return makeConn(e->network, e->route, e->host, e->id.dst, c.opened, c.up, c.down, clock_->Now());
}

std::vector<Conn> Tunnel::Connections() {
  std::vector<Conn> out;
  for (flows* t : {&tcp_, &udp_})
    for (const auto& e : t->snapshot())
      if (e->id.dst.Port() != 53) out.push_back(connOf(e));
  sortConns(out);
  return out;
}

void Tunnel::closeEntry(flows& table, const flowEntryPtr& e) {
  table.remove(e);
  if (e->id.dst.Port() != 53) noteClose(connOf(e), clock_->Now());
  trim_.ended(tcp_.size() + udp_.size(), *clock_);
}

// ---- setters ----

void Tunnel::SetDialer(DialerPtr d) {
  // Answers learned through the old node may not hold through the new one.
  dns_.Flush();
  {
    std::unique_lock lock(dialMu_);
    dialer_ = std::move(d);
  }
  pass_.bump();
  brk_.ok();
  udp_.closeAll();
}

void Tunnel::SetSplit(SplitterPtr split, DialerPtr direct) {
  std::unique_lock lock(dialMu_);
  split_ = std::move(split);
  direct_ = std::move(direct);
}

void Tunnel::SetFlowSplit(FlowSplitterPtr fs) {
  std::unique_lock lock(dialMu_);
  flow_ = std::move(fs);
}

void Tunnel::SetAI(SplitterPtr matcher, DialerPtr aiDialer) {
  std::unique_lock lock(dialMu_);
  ai_ = std::move(matcher);
  aiDialer_ = std::move(aiDialer);
}

void Tunnel::SetUDP(DialerPtr d) {
  std::unique_lock lock(dialMu_);
  udpDialer_ = std::move(d);
}

void Tunnel::SetDNSProxy(base::IPAddr virt, std::string upstream) {
  {
    std::unique_lock lock(dialMu_);
    dnsVirtual_ = virt;
    dnsUpstream_ = std::move(upstream);
  }
  dns_.Flush();
}

dnsRewriteResult Tunnel::dnsRewrite(const std::string&, const EndpointID& id) const {
  base::IPAddr virt;
  std::string upstream;
  {
    std::shared_lock lock(dialMu_);
    virt = dnsVirtual_;
    upstream = dnsUpstream_;
  }
  return dnsRewriteFor(virt, upstream, id.dst);
}

std::pair<bool, std::string> Tunnel::Suspect() {
  base::Time now = clock_->Now();
  pass_.sweep(now);
  return pass_.Suspect(now);
}

bool Tunnel::SuspectQuick() { return pass_.SuspectQuick(clock_->Now()); }

}  // namespace jux::tun
