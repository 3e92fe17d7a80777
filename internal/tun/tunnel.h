// Tunnel joins the adapter to a user-space stack and routes every flow the
// stack takes: through the node dialer, directly past the tunnel, or to the
// AI exit. Start makes it and its three tasks (inbound pump, outbound pump,
// passive-health sweep); the single owner calls Close, which also ends every
// flow and waits for the flow tasks, so none of them outlives it (Close must
// not be called from a flow task). Setters and getters may be called from
// any task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/tun/device.h"
#include "internal/tun/passive.h"
#include "internal/tun/trim.h"
#include "internal/tun/tun.h"
#include "internal/tun/vdns.h"
#include "internal/tun/visits.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/ip.h"
#include "lib/netstack/netstack.h"
#include "lib/win/wintun.h"

namespace jux::tun {

struct Config {
  std::string Name;   // "jux0"
  base::Prefix Addr;  // 198.18.0.1/30; reported only
  uint32_t MTU = 0;   // 1420
  bool LowMemory = false;
  bool IPv4Only = false;
  // The adapter facility and the clock; the process's own when unset.
  win::Wintun* Wintun = nullptr;
  base::Clock* Clock = nullptr;
};

// A flow's endpoints as the stack reports them: src is the application's own
// address, dst the one it sent to.
struct EndpointID {
  base::AddrPort src, dst;
};

// Route names.
inline constexpr std::string_view kRouteNode = "node";
inline constexpr std::string_view kRouteDirect = "direct";
inline constexpr std::string_view kRouteAI = "ai";

// "tun: нода не отвечает, пауза новых соединений"
extern const base::Error ErrBreaker;
// "tun: DoT к виртуальному DNS отвергнут"
extern const base::Error ErrVirtualDoT;

// Pauses new node dials after a run of failures: the 8th failure in a row
// starts 250 ms, each further pause doubles up to 5 s; a success clears it.
class breaker {
 public:
  bool allow(base::Time now);
  void failed(base::Time now);
  void ok();

 private:
  std::mutex mu_;  // guards the fields below
  int fails_ = 0;
  base::Duration pause_{};
  base::Time until_{};
};

struct flowEntry {
  std::function<void()> close;
  std::string network;
  EndpointID id;
  bool direct = false;
  std::string route;
  flowRecPtr rec;
  std::string host;
};
using flowEntryPtr = std::shared_ptr<flowEntry>;

// Live flows of one protocol.
class flows {
 public:
  // Once shut, the new entry is closed at once and not kept.
  flowEntryPtr add(std::function<void()> close, const std::string& network, std::string_view route,
                   flowRecPtr rec, EndpointID id, std::string host);
  void remove(const flowEntryPtr& e);
  // Closes every flow (outside the lock: closing ends relays that remove
  // their own entries). Later flows are kept again.
  void closeAll();
  // closeAll for good: the tunnel is closing.
  void shut();
  std::vector<flowEntryPtr> snapshot();
  size_t size();

 private:
  std::mutex mu_;  // guards m_ and shut_
  std::set<flowEntryPtr> m_;
  bool shut_ = false;
};

// Counts the flow tasks of one tunnel (the forwarders' calls, relays, DNS
// helpers): each enters before it touches the tunnel and leaves when done
// with it. Close shuts the gate and waits for those inside, so that no flow
// task outlives the tunnel. Shared with the stack's forwarders, which may
// call after the tunnel is gone.
class taskGate {
 public:
  // False once shut: the task must not start.
  bool enter();
  void leave();
  void shut();
  // Waits until every task that entered has left.
  void wait();

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool shut_ = false;
  int inside_ = 0;
};

// Sets the package-wide game-mode flag (longer UDP idle limit).
void SetGameMode(bool on);
bool gameMode();

class tcpRequest;
class udpRequest;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  ~Tunnel();

  // The tunnel and its tasks; ctx bounds the tasks.
  static base::Result<std::shared_ptr<Tunnel>> Start(const base::Context& ctx, DialerPtr dialer,
                                                     Config cfg);
  base::Status Close();

  const std::string& Name() const { return cfg_.Name; }
  const base::Prefix& Addr() const { return cfg_.Addr; }
  int MTU() const { return static_cast<int>(cfg_.MTU); }
  uint64_t LUID() const { return dev_->LUID(); }
  std::pair<uint64_t, uint64_t> Stats() const { return {dials_, dialFails_}; }
  std::tuple<uint64_t, uint64_t, uint64_t> Packets() const {
    return {pktsIn_, pktsOut_, readErrs_};
  }
  std::pair<uint64_t, uint64_t> Bytes() const { return {bytesIn_, bytesOut_}; }
  base::Status Err() const;
  size_t UDPFlows() { return udp_.size(); }
  size_t TCPFlows() { return tcp_.size(); }

  void SetDialer(DialerPtr d);
  void SetSplit(SplitterPtr split, DialerPtr direct);
  void SetFlowSplit(FlowSplitterPtr fs);
  void SetAI(SplitterPtr matcher, DialerPtr aiDialer);
  void SetUDP(DialerPtr d);
  void SetIPv4Only(bool on) { v4only_ = on; }
  void SetDNSProxy(base::IPAddr virt, std::string upstream);
  // Where a flow to the virtual DNS address goes instead, or that it is
  // refused; TCP and UDP alike.
  dnsRewriteResult dnsRewrite(const std::string& network, const EndpointID& id) const;

  std::pair<bool, std::string> Suspect();
  bool SuspectQuick();
  // Closes the flows whose route choice would now differ; their number.
  int Reconsider();

  // ---- routing of one flow ----
  struct choice {
    DialerPtr d;
    bool alternative = false;
  };
  choice dialerFor(const std::string& network, const EndpointID& id);
  struct dialed {
    netio::ConnPtr conn;
    base::CancelFunc cancel;
    std::string route;
  };
  // The route's error comes back with the route name.
  std::pair<base::Result<dialed>, std::string> dial(const std::string& network,
                                                    const flowRecPtr& rec, const EndpointID& id);
  passive& pass() { return pass_; }
  flows& tcpFlows() { return tcp_; }
  flows& udpFlows() { return udp_; }
  netstack::Stack& stack() { return *stack_; }
  // The forwarders' handlers: a TCP request is dialled on the calling task
  // and completed or refused; a UDP flow runs on a task of its own. The
  // relay of a completed TCP flow runs on a task of its own too, unless
  // `relayHere`: the caller's task is the flow's for its whole life.
  void onTCP(std::unique_ptr<tcpRequest> req, bool relayHere = false);
  void onUDP(std::unique_ptr<udpRequest> req);
  base::Clock& clock() { return *clock_; }

  // ---- the virtual DNS ----
  using dnsAnswer = std::optional<std::vector<uint8_t>>;
  // One exchange: over out when given (passing the application's retries
  // on), with TCP through the node after a pause or at once without out.
  dnsAnswer resolveDNS(std::shared_ptr<netio::Conn> app, std::shared_ptr<netio::Conn> out,
                       std::vector<uint8_t> query, const flowRecPtr& rec, const EndpointID& id);
  dnsAnswer dnsTCP(std::span<const uint8_t> query, const flowRecPtr& rec, const EndpointID& id);
  // Shows an answer given to an application to the names and split tables.
  void observeDNS(std::span<const uint8_t> answer);
  dnsCache& dnsAnswers() { return dns_; }

  // ---- what the user sees ----
  // The live flows other than DNS, newest first.
  std::vector<Conn> Connections();
  std::vector<Visit> History() { return HistoryWith(Connections()); }
  Conn connOf(const flowEntryPtr& e);
  // Takes a flow out of its table and notes its close in the history.
  void closeEntry(flows& table, const flowEntryPtr& e);
  names& learned() { return names_; }

 private:
  Tunnel() = default;
  base::Status setupNetstack();
  base::Status installForwarders();
  void pumpDeviceToStack(base::Context ctx);
  void writeToDevice(netstack::Segment& s);
  void pumpStackToDevice(base::Context ctx);
  void runSweep(base::Context ctx);
  // Runs fn on a task of its own inside the gate; false (fn not run) once
  // the tunnel is closing.
  bool spawn(std::function<void()> fn);
  void relayAccepted(std::shared_ptr<netio::Conn> a, std::shared_ptr<netio::Conn> b,
                     base::CancelFunc cancel, flowRecPtr rec, flowEntryPtr entry);
  bool refusedOutright(const EndpointID& id);
  void handleUDP(std::shared_ptr<netio::Conn> app, EndpointID id);
  void handleDNS(std::shared_ptr<netio::Conn> app, const EndpointID& id);

  Config cfg_;
  base::Clock* clock_ = nullptr;
  std::atomic<bool> v4only_{false};
  std::unique_ptr<device> dev_;
  std::unique_ptr<netstack::Stack> stack_;
  std::shared_ptr<netstack::LinkEndpoint> link_;
  base::CancelFunc cancel_;
  std::vector<std::jthread> tasks_;
  // Every flow's dial context derives from flowCtx_, which Close cancels.
  base::Context flowCtx_;
  base::CancelFunc flowCancel_;
  std::shared_ptr<taskGate> gate_ = std::make_shared<taskGate>();

  mutable std::shared_mutex dialMu_;  // guards the routing fields below
  DialerPtr dialer_, direct_, aiDialer_, udpDialer_;
  SplitterPtr split_, ai_;
  FlowSplitterPtr flow_;
  base::IPAddr dnsVirtual_;
  std::string dnsUpstream_;

  std::atomic<uint64_t> dials_{0}, dialFails_{0};
  breaker brk_;
  std::atomic<uint64_t> pktsIn_{0}, pktsOut_{0}, readErrs_{0}, bytesIn_{0}, bytesOut_{0};
  passive pass_;
  flows udp_, tcp_;
  burstTrim trim_;
  dnsCache dns_;
  names names_;

  std::mutex mu_;  // guards closed_
  bool closed_ = false;
};

}  // namespace jux::tun
