// IP Helper's forward route and interface tables (GetIpForwardTable2,
// GetIpInterfaceEntry, GetIfEntry2, ConvertInterfaceIndexToLuid,
// GetAdaptersAddresses), its changes of single routes, unicast addresses and
// an interface's name servers, with the rows reduced to the fields the system
// reads and writes. Addresses are base::IPAddr in place of SOCKADDR_INET.
// EmulatedIpHelperRoutes keeps interfaces, addresses, name servers and routes
// in memory that tests seed and inspect, and answers changes with the codes
// Windows gives: an add of what exists kErrorObjectAlreadyExists, a delete or
// lookup of a missing row kErrorNotFound, of a missing interface
// kErrorFileNotFound.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/ip.h"
#include "lib/win/call_faults.h"
#include "lib/win/win_errors.h"

namespace win {

using Luid = uint64_t;

// Interface types (IFTYPE).
constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypePpp = 23;
constexpr uint32_t kIfTypeSoftwareLoopback = 24;
constexpr uint32_t kIfTypeIeee80211 = 71;
constexpr uint32_t kIfTypeTunnel = 131;
constexpr uint32_t kIfTypeWwanPp = 243;
constexpr uint32_t kIfTypeWwanPp2 = 244;

// Operational status (IF_OPER_STATUS).
constexpr uint32_t kIfOperStatusUp = 1;
constexpr uint32_t kIfOperStatusDown = 2;

// Route protocols (NL_ROUTE_PROTOCOL) used here.
constexpr uint32_t kRouteProtocolNetMgmt = 3;
constexpr uint32_t kRouteProtocolLocal = 2;

// MIB_IPFORWARD_ROW2.
struct MibIpForwardRow2 {
  Luid interfaceLuid = 0;
  uint32_t interfaceIndex = 0;
  base::IPAddr destinationPrefix;  // DestinationPrefix.Prefix
  uint8_t prefixLength = 0;        // DestinationPrefix.PrefixLength
  base::IPAddr nextHop;
  uint32_t metric = 0;
  uint32_t protocol = kRouteProtocolNetMgmt;
  bool loopback = false;
};

// Router discovery (NL_ROUTER_DISCOVERY_BEHAVIOR).
constexpr uint32_t kRouterDiscoveryDisabled = 0;
constexpr uint32_t kRouterDiscoveryEnabled = 1;
constexpr uint32_t kRouterDiscoveryDhcp = 2;

// MIB_IPINTERFACE_ROW: family and interfaceLuid (or, when the LUID is 0,
// interfaceIndex) in; the rest out.
struct MibIpInterfaceRow {
  uint32_t family = kAfInet;
  Luid interfaceLuid = 0;
  uint32_t interfaceIndex = 0;
  uint32_t metric = 0;
  bool useAutomaticMetric = true;
  bool connected = false;
  uint32_t nlMtu = 0;
  uint32_t routerDiscoveryBehavior = kRouterDiscoveryDhcp;
  uint32_t dadTransmits = 1;
  bool managedAddressConfigurationSupported = false;
  bool otherStatefulConfigurationSupported = false;
  uint32_t sitePrefixLength = 0;  // IPv6 only; an IPv4 row must keep 0
};

// MIB_IF_ROW2: interfaceLuid (or, when it is 0, interfaceIndex) in.
struct MibIfRow2 {
  Luid interfaceLuid = 0;
  uint32_t interfaceIndex = 0;
  std::u16string alias;
  std::u16string description;
  uint32_t type = 0;
  uint32_t mtu = 0;
  uint32_t operStatus = 0;
  bool mediaConnected = false;  // MediaConnectState == MediaConnectStateConnected
};

// Suffix origins of a unicast address (NL_SUFFIX_ORIGIN).
constexpr uint32_t kSuffixOriginOther = 0;
constexpr uint32_t kSuffixOriginManual = 1;
constexpr uint32_t kSuffixOriginWellKnown = 2;
constexpr uint32_t kSuffixOriginDhcp = 3;
constexpr uint32_t kSuffixOriginLinkLayerAddress = 4;
constexpr uint32_t kSuffixOriginRandom = 5;  // a temporary (privacy) IPv6 address

// MIB_UNICASTIPADDRESS_ROW: interfaceLuid (or, when it is 0, interfaceIndex),
// the address and its on-link prefix length. The table read also fills the
// IPv6 scope id (sin6_scope_id) and the suffix origin.
struct MibUnicastIpAddressRow {
  Luid interfaceLuid = 0;
  uint32_t interfaceIndex = 0;
  base::IPAddr address;
  uint8_t onLinkPrefixLength = 0;
  uint32_t scopeId = 0;
  uint32_t suffixOrigin = kSuffixOriginManual;
};

// Change notifications (MIB_NOTIFICATION_TYPE).
constexpr uint32_t kMibParameterNotification = 0;
constexpr uint32_t kMibAddInstance = 1;
constexpr uint32_t kMibDeleteInstance = 2;
constexpr uint32_t kMibInitialNotification = 3;

// A registration of a change callback; 0 is none.
using NotifyHandle = uint64_t;
// The callbacks run on a thread of the system, one call at a time, and must
// not cancel their own registration. The row is null for the initial
// notification.
using RouteChangeCallback = std::function<void(const MibIpForwardRow2* row, uint32_t type)>;
using InterfaceChangeCallback = std::function<void(const MibIpInterfaceRow* row, uint32_t type)>;
using AddressChangeCallback = std::function<void(const MibUnicastIpAddressRow* row, uint32_t type)>;

// DNS_INTERFACE_SETTINGS (version 1), with the fields the system sets.
constexpr uint32_t kDnsInterfaceSettingsVersion1 = 1;
constexpr uint64_t kDnsSettingIpv6 = 0x0001;
constexpr uint64_t kDnsSettingNameserver = 0x0002;
constexpr uint64_t kDnsSettingSearchList = 0x0004;
struct DnsInterfaceSettings {
  uint32_t version = kDnsInterfaceSettingsVersion1;
  uint64_t flags = 0;         // which family (kDnsSettingIpv6) and which fields are set
  std::u16string nameServer;  // comma-separated addresses; empty clears them
  std::u16string searchList;
};

// GetAdaptersAddresses flags (GAA_FLAG_*): parts of the answer left out.
constexpr uint32_t kGaaFlagSkipAnycast = 0x0002;
constexpr uint32_t kGaaFlagSkipMulticast = 0x0004;
constexpr uint32_t kGaaFlagSkipDnsServer = 0x0008;

// One IP_ADAPTER_ADDRESSES entry.
struct IpAdapterAddresses {
  uint32_t ifIndex = 0;      // IPv4 index, 0 without IPv4
  uint32_t ipv6IfIndex = 0;  // IPv6 index, 0 without IPv6
  std::string adapterName;   // the interface GUID in braces
  std::u16string friendlyName;
  std::u16string description;
  uint32_t ifType = 0;
  uint32_t operStatus = 0;
  uint32_t mtu = 0;
  Luid luid = 0;
  std::vector<base::Prefix> unicastAddresses;  // address and on-link prefix length
  std::vector<base::IPAddr> dnsServers;
};

class IpHelperRoutes {
 public:
  virtual ~IpHelperRoutes() = default;
  // Every route of a family (kAfInet, kAfInet6; 0 for both) in table order.
  virtual uint32_t GetIpForwardTable2(uint32_t family, std::vector<MibIpForwardRow2>* table) = 0;
  virtual uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) = 0;
  // Writes the row's settings back (family and LUID or index name it).
  virtual uint32_t SetIpInterfaceEntry(const MibIpInterfaceRow& row) = 0;
  virtual uint32_t GetIfEntry2(MibIfRow2* row) = 0;
  virtual uint32_t ConvertInterfaceIndexToLuid(uint32_t index, Luid* luid) = 0;
  // Adapters with addresses of family (0 for both), in index order, without
  // what flags (kGaaFlag*) leave out.
  virtual uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags,
                                        std::vector<IpAdapterAddresses>* out) = 0;
  uint32_t GetAdaptersAddresses(uint32_t family, std::vector<IpAdapterAddresses>* out) {
    return GetAdaptersAddresses(family, 0, out);
  }

  // The row of this interface, destination and next hop, with its metric
  // and protocol filled in.
  virtual uint32_t GetIpForwardEntry2(MibIpForwardRow2* row) = 0;
  // Adds the route as given (interface, destination, next hop, metric).
  virtual uint32_t CreateIpForwardEntry2(const MibIpForwardRow2& row) = 0;
  virtual uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2& row) = 0;
  virtual uint32_t CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) = 0;
  virtual uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) = 0;
  // Sets the name servers of one family of the interface. Windows names the
  // interface by its GUID (ConvertInterfaceLuidToGuid first); here the LUID
  // stands for both steps.
  virtual uint32_t SetInterfaceDnsSettings(Luid luid, const DnsInterfaceSettings& settings) = 0;

  // Every unicast address of a family (0 for both).
  virtual uint32_t GetUnicastIpAddressTable(uint32_t family,
                                            std::vector<MibUnicastIpAddressRow>* table) = 0;
  // Change callbacks for a family (0 for both); with initialNotification the
  // callback is called once soon after with type kMibInitialNotification.
  // The callback stays registered until CancelMibChangeNotify2.
  virtual uint32_t NotifyRouteChange2(uint32_t family, RouteChangeCallback callback,
                                      bool initialNotification, NotifyHandle* handle) = 0;
  virtual uint32_t NotifyIpInterfaceChange(uint32_t family, InterfaceChangeCallback callback,
                                           bool initialNotification, NotifyHandle* handle) = 0;
  virtual uint32_t NotifyUnicastIpAddressChange(uint32_t family, AddressChangeCallback callback,
                                                bool initialNotification, NotifyHandle* handle) = 0;
  // Ends a registration; once it returns, its callback is not running and
  // will not run again.
  virtual uint32_t CancelMibChangeNotify2(NotifyHandle handle) = 0;
};

// The host's interfaces and routes. Safe for use from several tasks.
class EmulatedIpHelperRoutes : public IpHelperRoutes {
 public:
  // One family's side of an interface (absent: no MIB_IPINTERFACE_ROW).
  struct IpInterface {
    bool present = false;
    uint32_t metric = 25;
    bool connected = true;
    uint32_t mtu = 1500;
    uint32_t routerDiscovery = kRouterDiscoveryDhcp;
    uint32_t dadTransmits = 1;
    bool managedConfig = false;
    bool otherStatefulConfig = false;
    bool automaticMetric = true;
    uint32_t sitePrefixLength = 0;
  };
  struct Interface {
    uint32_t index = 0;
    Luid luid = 0;  // 0: made from the type and index as Windows does
    std::string alias;
    std::string description;
    std::string guid;
    uint32_t type = kIfTypeEthernet;
    uint32_t operStatus = kIfOperStatusUp;
    bool mediaConnected = true;
    IpInterface v4{true};
    IpInterface v6{};
    std::vector<std::string> addresses;  // "192.168.1.10/24"
    std::vector<std::string> dnsServers;
    // Suffix origins by address text ("2001:db8::5"); others are manual.
    std::map<std::string, uint32_t> suffixOrigins;
  };
  struct Route {
    std::string prefix;   // "0.0.0.0/0"
    std::string nextHop;  // "192.168.1.1"; empty: on-link (the unspecified address)
    uint32_t interfaceIndex = 0;
    uint32_t metric = 0;
    bool loopback = false;
    uint32_t protocol = kRouteProtocolNetMgmt;
  };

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
  // A search list is accepted and not kept: nothing here reads it back.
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

  EmulatedIpHelperRoutes() = default;
  ~EmulatedIpHelperRoutes() override;
  EmulatedIpHelperRoutes(const EmulatedIpHelperRoutes&) = delete;
  EmulatedIpHelperRoutes& operator=(const EmulatedIpHelperRoutes&) = delete;

  // Seeding. AddInterface replaces one of the same index; AddRoute appends to
  // the table (a route whose texts do not parse is refused with false).
  void AddInterface(Interface iface);
  bool AddRoute(const Route& route);
  void RemoveInterface(uint32_t index);
  void Clear();
  // Faults, by kind of call: "forward" (the table), "ipinterface",
  // "ifentry", "luid", "setipinterface", "adapters", "getroute", "addroute", "delroute",
  // "addaddress", "deladdress", "dns", "addresstable", "notifyroute",
  // "notifyinterface", "notifyaddress". Fail makes every call of the kind fail
  // with code (kNoError stops it); FailNth makes only the n-th call of the
  // kind from now on fail (n = 1: the next one), once.
  void Fail(const std::string& call, uint32_t code);
  void FailNth(const std::string& call, int n, uint32_t code);

  // Inspection.
  std::vector<Interface> Interfaces();
  std::vector<MibIpForwardRow2> Routes();
  // The number of calls of a kind so far (the names of Fail).
  int Calls(const std::string& call);
  // The LUID Windows gives an interface of this type and index.
  static Luid MakeLuid(uint32_t type, uint32_t index);
  // Change callbacks registered and not cancelled.
  size_t Registrations();
  // Waits until every change made so far has been handed to the callbacks.
  void WaitNotified();

 private:
  const Interface* byLuidOrIndexLocked(Luid luid, uint32_t index) const;
  Interface* byLuidOrIndexLocked(Luid luid, uint32_t index);
  std::vector<MibIpForwardRow2>::iterator findRouteLocked(const MibIpForwardRow2& row);

  // Change notifications: every change of the tables (the seeding calls
  // included) queues one per row, and one task of the host hands them to
  // the callbacks registered then, as Windows calls them from a thread of
  // its own. Defined in iphelper_notify.cpp.
  struct Change {
    enum Kind { kRoute, kInterface, kAddress } kind = kRoute;
    uint32_t type = kMibAddInstance;
    MibIpForwardRow2 route;
    MibIpInterfaceRow iface;
    MibUnicastIpAddressRow address;
  };
  struct Registration {
    Change::Kind kind = Change::kRoute;
    uint32_t family = 0;
    RouteChangeCallback route;
    InterfaceChangeCallback iface;
    AddressChangeCallback address;
  };
  void routeChangedLocked(const MibIpForwardRow2& row, uint32_t type);
  void interfaceChangedLocked(const Interface& iface, uint32_t family, uint32_t type);
  void addressChangedLocked(const Interface& iface, const std::string& text, uint32_t type);
  void interfaceGoneLocked(const Interface& iface);
  void queueChange(Change change);
  uint32_t registerLocked(Registration reg, bool initial, NotifyHandle* handle);
  void dispatch();

  std::mutex mu_;                         // guards everything below
  std::map<uint32_t, Interface> ifaces_;  // by index
  std::vector<MibIpForwardRow2> routes_;
  CallFaults faults_;

  std::mutex notifyMu_;  // guards everything below; taken after mu_
  std::condition_variable notifyCv_;
  std::map<NotifyHandle, Registration> regs_;
  NotifyHandle nextHandle_ = 0;
  // Each with the one registration it is for (an initial notification), or 0.
  std::deque<std::pair<Change, NotifyHandle>> changes_;
  NotifyHandle calling_ = 0;  // whose callback runs now
  bool dispatching_ = false;  // a change is out of the queue and being handed over
  bool stop_ = false;
  std::thread dispatcher_;  // started with the first registration
};

// The process's IP Helper: the emulated host's unless another was set.
IpHelperRoutes& SystemIpHelperRoutes();
EmulatedIpHelperRoutes& EmulatedHostIpHelperRoutes();
// Makes iph the process's IP Helper (nullptr: the emulated host's again).
// It must outlive every use.
void SetSystemIpHelperRoutes(IpHelperRoutes* iph);

}  // namespace win
