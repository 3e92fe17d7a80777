// IP Helper over the real Linux network of a namespace: routes of the main
// table, unicast addresses and links through rtnetlink, change
// notifications from its multicast groups, and the name servers of an
// interface written to resolv.conf. The answers and codes are those of
// EmulatedIpHelperRoutes.
//
// Mapping: an interface's LUID is Windows' (type << 48 | index << 24), with
// the type from the link's hardware type (a TUN device is a virtual adapter,
// as a Wintun one). Linux has no interface metric: the one set here is kept
// by this object and added to the metric of every route created through the
// interface afterwards, as Windows adds them. Router discovery and the
// configuration flags are kept as set; DAD off makes new IPv6 addresses skip
// it.
//
// Name servers: while any interface has some, resolv.conf lists them (the
// original's search and options lines kept); when the last are cleared, the
// original comes back byte for byte (a symlink as the symlink). The original
// and the servers are saved in the state folder before resolv.conf changes,
// so that a new process clears what a killed one set: clearing the servers
// of an interface that is gone restores them too.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/win/iphelper_routes.h"
#include "lib/win/netlink.h"

namespace win {

struct LinuxNetOptions {
  std::string netns;                        // "" for the process's own
  std::string resolvConf = "/etc/resolv.conf";
  std::string stateDir;                     // "" for HostDir() + "/net"
  int notifyBuffer = 0;  // the notifications' receive buffer in bytes; 0: the kernel's
};

class LinuxIpHelperRoutes : public IpHelperRoutes {
 public:
  explicit LinuxIpHelperRoutes(LinuxNetOptions opts = {});
  ~LinuxIpHelperRoutes() override;
  LinuxIpHelperRoutes(const LinuxIpHelperRoutes&) = delete;
  LinuxIpHelperRoutes& operator=(const LinuxIpHelperRoutes&) = delete;

  uint32_t GetIpForwardTable2(uint32_t family, std::vector<MibIpForwardRow2>* table) override;
  uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) override;
  uint32_t SetIpInterfaceEntry(const MibIpInterfaceRow& row) override;
  uint32_t GetIfEntry2(MibIfRow2* row) override;
  uint32_t ConvertInterfaceIndexToLuid(uint32_t index, Luid* luid) override;
  using IpHelperRoutes::GetAdaptersAddresses;
  uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags,
                                std::vector<IpAdapterAddresses>* out) override;
  uint32_t GetIpForwardEntry2(MibIpForwardRow2* row) override;
  uint32_t CreateIpForwardEntry2(const MibIpForwardRow2& row) override;
  uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2& row) override;
  uint32_t CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) override;
  uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) override;
  uint32_t SetInterfaceDnsSettings(Luid luid, const DnsInterfaceSettings& settings) override;
  uint32_t GetUnicastIpAddressTable(uint32_t family,
                                    std::vector<MibUnicastIpAddressRow>* table) override;
  uint32_t NotifyRouteChange2(uint32_t family, RouteChangeCallback callback,
                              bool initialNotification, NotifyHandle* handle) override;
  uint32_t NotifyIpInterfaceChange(uint32_t family, InterfaceChangeCallback callback,
                                   bool initialNotification, NotifyHandle* handle) override;
  uint32_t NotifyUnicastIpAddressChange(uint32_t family, AddressChangeCallback callback,
                                        bool initialNotification, NotifyHandle* handle) override;
  uint32_t CancelMibChangeNotify2(NotifyHandle handle) override;

  struct Link;
  struct Notifier;

 private:
  // The request socket, opened on first use; nullptr when it cannot be.
  nl::Socket* sock(uint32_t* code);
  uint32_t links(std::vector<Link>* out, uint32_t index = 0);
  uint32_t linkOf(Luid luid, uint32_t index, Link* out);
  // A dump of request, each message handed to take with the LUIDs of the
  // links as they are now.
  using RowTaker =
      std::function<void(const nlmsghdr* h, const std::function<Luid(uint32_t)>& luidOf)>;
  // With known, the links that the caller has just read.
  uint32_t dump(nl::Message& request, const RowTaker& take,
                const std::vector<Link>* known = nullptr);
  uint32_t routes(uint32_t family, std::vector<MibIpForwardRow2>* out,
                  std::vector<uint32_t>* priorities = nullptr,
                  const std::vector<Link>* known = nullptr);
  uint32_t addresses(uint32_t family, std::vector<MibUnicastIpAddressRow>* out,
                     const std::vector<Link>* known = nullptr);
  // Fills known_ from the kernel unless the watch socket has heard of no
  // change since it was filled.
  uint32_t linksAndAddresses();
  // The code of a request that changed links or addresses; on success the
  // kept reading is dropped. Under mu_.
  uint32_t changed(int err);
  uint32_t registerCallback(int kind, uint32_t family, void* callback, bool initial,
                            NotifyHandle* handle);

  struct Settings {  // what Linux does not keep, per index and family
    uint32_t metric = 0;
    bool automaticMetric = true;
    uint32_t routerDiscovery = kRouterDiscoveryDhcp;
    uint32_t dadTransmits = 1;
    bool managedConfig = false;
    bool otherStatefulConfig = false;
    uint32_t sitePrefixLength = 0;
  };

  LinuxNetOptions opts_;
  std::mutex mu_;  // guards sock_, settings_ and the resolver's files
  std::unique_ptr<nl::Socket> sock_;
  std::map<std::pair<uint32_t, uint32_t>, Settings> settings_;
  // Links and addresses (every family) as last read, kept while watch_, a
  // socket of the link and address groups, hears no change: status polls
  // ask for the adapters many times a second. Under mu_.
  std::unique_ptr<nl::Socket> watch_;
  struct Known;
  struct DropKnown {
    void operator()(Known* k) const;
  };
  std::unique_ptr<Known, DropKnown> known_;
  std::mutex notifyMu_;  // guards notifier_ while it is made
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace win
