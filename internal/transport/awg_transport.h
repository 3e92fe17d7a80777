// The AmneziaWG transport: an AmneziaWG (or plain WireGuard) device on an
// AWGStack, configured by UAPI text built from the profile, dialling TCP and
// UDP from inside the tunnel. Names inside the tunnel are resolved by DNS over
// TCP through the tunnel itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/awg_config.h"
#include "internal/core/profile.h"
#include "internal/resolve/resolve.h"
#include "internal/transport/awg_stack.h"
#include "internal/transport/transport.h"
#include "lib/awg/awg.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace jux::transport {

inline constexpr int kAWGDefaultMTU = 1280;
inline constexpr base::Duration kEndpointLookup = base::seconds(8);
inline constexpr base::Duration kAWGDialTCP = base::seconds(10);
inline constexpr std::string_view kDefaultTunnelDNS = "1.1.1.1:53";
inline constexpr std::string_view kPrimeTarget = "1.1.1.1:9";
inline constexpr base::Duration kPrimeWait = base::seconds(3);

// The in-tunnel resolver: DNS over TCP to one server through the stack.
class tunnelResolver {
 public:
  tunnelResolver(std::shared_ptr<AWGStack> stack, std::string server);
  // IPv4 addresses only.
  base::Result<resolve::Addrs> LookupIPv4(const base::Context& ctx, const std::string& name);
  const std::string& Server() const { return server_; }

 private:
  std::string server_;
  resolve::LookupFunc lookup_;
};

// The server of the in-tunnel resolver: the first entry of dns that trimmed
// is an IPv4 address, at port 53; "1.1.1.1:53" without one.
std::string tunnelDNSServer(const std::vector<std::string>& dns);

class AWGTransport final : public Transport, public PQer {
 public:
  AWGTransport(std::unique_ptr<awg::Device> dev, std::shared_ptr<AWGStack> net,
               std::string dnsServer);
  ~AWGTransport() override;

  base::Status Close() override;
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override;
  std::string Kind() const override { return "awg"; }
  bool PostQuantum() const override { return pq_; }
  void SetPostQuantum(bool on) { pq_ = on; }
  // The zero time when closed, unreadable or before any handshake.
  base::Time LastHandshake();
  base::Status Rebind();
  // Wakes a second-generation AmneziaWG tunnel; reports nothing.
  void prime(base::Clock& clock = base::RealClock());

  AWGStack& Net() { return *net_; }
  const tunnelResolver& DNS() const { return dns_; }

 private:
  bool closed();

  std::unique_ptr<awg::Device> dev_;
  std::shared_ptr<AWGStack> net_;
  std::mutex mu_;  // guards done_
  bool done_ = false;
  tunnelResolver dns_;
  bool pq_ = false;
};

// Opens the device and returns the transport (upgraded to post-quantum keys
// when asked and the profile is not the user's own).
base::Result<TransportPtr> openAWG(const core::Profile& p, const OpenOptions& opts);
base::Result<std::unique_ptr<AWGTransport>> openAWGDevice(const core::Profile& p,
                                                          const OpenOptions& opts);

// ---- the steps, for the tests ----

// The UAPI set lines for a new device.
base::Result<std::string> uapiConfig(const core::AWGConfig& c, std::string_view profileAddr,
                                     const OpenOptions& opts);
// Standard base64 of 32 bytes as 64 lower-case hexadecimal characters.
base::Result<std::string> keyHex(std::string_view key);
// "ip:port" ("[ip]:port" for IPv6) of the endpoint.
base::Result<std::string> resolveEndpoint(std::string_view endpoint, std::string_view profileAddr);
// Second-generation AmneziaWG values: S3 or S4 set, or a range in H1 to H4.
bool awg2(const core::AWGConfig& c);
// The latest handshake in a UAPI get text; the zero time when none.
base::Time lastHandshake(std::string_view state);
// The stack's MTU for a configuration.
int awgMTU(const core::AWGConfig& c);
// The host parts of the configuration's Address list.
base::Result<std::vector<base::IPAddr>> awgAddresses(const core::AWGConfig& c);

// A binder that asks protect about each socket before the device uses it.
class protectedBind final : public awg::Bind {
 public:
  protectedBind(std::unique_ptr<awg::Bind> inner, ProtectFunc protect)
      : inner_(std::move(inner)), protect_(std::move(protect)) {}
  base::Result<Opened> Open(uint16_t port) override;
  base::Status Close() override { return inner_->Close(); }
  base::Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Status Send(std::span<const std::span<const uint8_t>> bufs,
                    const awg::Endpoint& ep) override {
    return inner_->Send(bufs, ep);
  }
  base::Result<awg::Endpoint> ParseEndpoint(std::string_view s) override {
    return inner_->ParseEndpoint(s);
  }
  size_t BatchSize() override { return inner_->BatchSize(); }

 private:
  std::unique_ptr<awg::Bind> inner_;
  ProtectFunc protect_;
};

}  // namespace jux::transport
