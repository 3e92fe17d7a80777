// The tunnel: the Wintun adapter through which the machine's traffic enters,
// the user-space stack that takes every flow from it, and the choice of route
// per flow (the node, direct past the tunnel, the AI exit). This header holds
// the interfaces through which the rest of the system plugs into the tunnel,
// the adapter helpers and the foreign-tunnel check; tunnel.h holds Tunnel.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/netio/conn.h"

namespace jux::tun {

// Opens a connection to "host:port". The node route (a transport), the
// direct dialer and the AI exit have this shape. Called from many flow tasks
// at once.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                            std::string_view address) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// A Dialer over a plain dial function.
DialerPtr DialerFunc(netio::Dialer fn);

// Whether a destination goes direct, and what it learns from DNS answers.
class Splitter {
 public:
  virtual ~Splitter() = default;
  virtual bool Direct(const base::IPAddr& addr) = 0;
  virtual void ObserveDNS(std::span<const uint8_t> msg) = 0;
};
using SplitterPtr = std::shared_ptr<Splitter>;

// Whether one flow (by its source, that is its program) goes direct.
class FlowSplitter {
 public:
  virtual ~FlowSplitter() = default;
  virtual bool DirectFlow(const std::string& network, const base::AddrPort& src,
                          const base::AddrPort& dst) = 0;
};
using FlowSplitterPtr = std::shared_ptr<FlowSplitter>;

// The context key under which a node dial carries a function of one error:
// the transport calls it with errors of that connection learned after the
// dial.
struct ErrorTrackerKey {};
using ErrorTracker = std::function<void(const base::Error&)>;
base::Context WithErrorTracker(const base::Context& ctx, ErrorTracker fn);
// The function in ctx, or none.
ErrorTracker ErrorTrackerOf(const base::Context& ctx);

// ---- the adapter ----

// The adapter's fixed GUID and tunnel type.
inline constexpr std::string_view kAdapterGUID = "{C5EC5EC5-0B46-4A47-B467-0000C5E00001}";
inline constexpr std::string_view kTunnelType = "JUX";
inline constexpr uint32_t kRingCapacity = 0x800000;

// The next adapter open asks for no fixed GUID (network changes of an
// earlier run were replayed; its adapter may linger under the GUID).
void MarkAfterCrash();

// Binds every socket it dials to the named interface (IP_UNICAST_IF /
// IPV6_UNICAST_IF for datagrams, SO_BINDTODEVICE for streams); an empty name
// binds nothing. The interface is looked up at each dial.
DialerPtr DirectDialer(const std::string& ifname);

// Binds fd to the interface: a datagram socket by the unicast-interface
// option (IPv4 takes the index in network byte order, IPv6 in host order), a
// stream socket to the device.
base::Status bindUnicastIf(int fd, uint32_t index, bool v6);
// The option's value as the platform defines it.
uint32_t unicastIfValue(uint32_t index, bool v6);

// ---- foreign tunnels ----

// The set of the system's own open adapters.
void markOurs(const std::string& name, bool on);
bool ours(const std::string& name);

struct adapterInfo {
  std::string name;  // friendly name
  std::string desc;
  bool up = false;
};
bool isTunnelDesc(std::string_view desc);
// The friendly name of the first foreign tunnel adapter that is up, or "".
std::string ForeignTunnel(const std::string& own);
// Same over a given adapter list (the machine's, in the platform's order).
std::string foreignTunnelIn(const std::vector<adapterInfo>& list, const std::string& own);
// A label for the kind of client whose adapters are usually named so.
std::string KnownClient(const std::string& name);

}  // namespace jux::tun
