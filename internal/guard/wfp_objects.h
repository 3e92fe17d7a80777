// The layer over the filtering platform's management calls: the engine
// session and its transactions, the system's own provider and sublayer with
// their fixed keys, rules and how one becomes one filter, the condition
// builders, finding and deleting the own filters, the running program's
// application id, and the rule tables of the kill switch and the DNS guard.
//
// Nothing here takes a lock or keeps state between calls: wfp.h calls it
// under the package's filtering-platform lock, each change inside one
// transaction. Every operation opens its own engine handle and closes it
// before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/ip.h"
#include "lib/win/fwp.h"

namespace jux::guard {

using win::Guid;

inline constexpr Guid kProviderKey =
    win::MakeGuid(0xC5EC5EC5, 0x3A11, 0x4B3C, {0x9A, 0x57, 0xC5, 0xE0, 0x00, 0x00, 0x00, 0x01});
inline constexpr Guid kSublayerKey =
    win::MakeGuid(0xC5EC5EC5, 0x3A11, 0x4B3C, {0x9A, 0x57, 0xC5, 0xE0, 0x00, 0x00, 0x00, 0x02});
// The block-all filters, one per layer in layer order: connect and
// receive/accept of IPv4, then of IPv6. The kill switch is in force exactly
// while all four exist.
inline constexpr std::array<Guid, 4> kBlockAllKeys = {
    win::MakeGuid(0xC5EC5EC5, 0x3A11, 0x4B3C, {0x9A, 0x57, 0xC5, 0xE0, 0x00, 0x00, 0x00, 0x10}),
    win::MakeGuid(0xC5EC5EC5, 0x3A11, 0x4B3C, {0x9A, 0x57, 0xC5, 0xE0, 0x00, 0x00, 0x00, 0x11}),
    win::MakeGuid(0xC5EC5EC5, 0x3A11, 0x4B3C, {0x9A, 0x57, 0xC5, 0xE0, 0x00, 0x00, 0x00, 0x12}),
    win::MakeGuid(0xC5EC5EC5, 0x3A11, 0x4B3C, {0x9A, 0x57, 0xC5, 0xE0, 0x00, 0x00, 0x00, 0x13}),
};
inline constexpr char16_t kDescription[] = u"JUX kill switch";

// The layer sets, in the order filters are added.
inline constexpr std::array<Guid, 2> kLayersV4 = {win::kFwpmLayerAleAuthConnectV4,
                                                  win::kFwpmLayerAleAuthRecvAcceptV4};
inline constexpr std::array<Guid, 2> kLayersV6 = {win::kFwpmLayerAleAuthConnectV6,
                                                  win::kFwpmLayerAleAuthRecvAcceptV6};
inline constexpr std::array<Guid, 4> kLayersAll = {
    win::kFwpmLayerAleAuthConnectV4, win::kFwpmLayerAleAuthRecvAcceptV4,
    win::kFwpmLayerAleAuthConnectV6, win::kFwpmLayerAleAuthRecvAcceptV6};
inline constexpr std::array<Guid, 2> kLayersConnect = {win::kFwpmLayerAleAuthConnectV4,
                                                       win::kFwpmLayerAleAuthConnectV6};

// One filter condition.
struct wfpCond {
  Guid field{};
  uint32_t match = win::kFwpMatchEqual;
  win::FwpValue value;
};

// One filter to add.
struct wfpRule {
  Guid key{};  // all zero: the platform assigns one
  std::string name;
  Guid layer{};
  uint8_t weight = 0;          // 0 to 15; higher is evaluated first
  bool block = false;          // else permit
  bool hard = false;           // the permit also clears the action right
  bool transient = false;      // else persistent
  std::vector<wfpCond> conds;  // fields all hold; several on one field: any
};

wfpCond condApp(const win::FwpByteBlob& appID);
wfpCond condLUID(uint64_t luid);
wfpCond condLoopback();
wfpCond condU8(uint8_t protocol);
// The local port, the remote port or the ICMP type.
wfpCond condU16(const Guid& field, uint16_t value);
// The remote address within the prefix (host bits cleared first).
wfpCond condNet(const base::Prefix& prefix);

// The running program's application id, given back to the platform when
// this goes out of scope.
class AppID {
 public:
  AppID() = default;
  explicit AppID(win::FwpByteBlob* blob) : blob_(blob) {}
  AppID(AppID&& o) noexcept : blob_(std::exchange(o.blob_, nullptr)) {}
  AppID& operator=(AppID&& o) noexcept;
  ~AppID() { release(); }
  const win::FwpByteBlob* blob() const { return blob_; }
  void release();

 private:
  win::FwpByteBlob* blob_ = nullptr;
};
base::Result<AppID> appID();

// An open engine handle, closed when this goes out of scope.
class wfpEngine {
 public:
  static base::Result<wfpEngine> open();
  wfpEngine(wfpEngine&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  wfpEngine& operator=(wfpEngine&&) = delete;
  ~wfpEngine() { close(); }
  void close();

  // Runs fn in one transaction: commits when it succeeds, aborts when it or
  // the commit fails.
  base::Status txn(const std::function<base::Status()>& fn);
  // The provider and the sublayer; already there counts as added.
  base::Status addBase();
  base::Status addRule(const wfpRule& rule);
  // The ids of the filters in the own sublayer or of the own provider.
  base::Result<std::vector<uint64_t>> ourFilters();
  // Already gone counts as deleted.
  base::Status deleteByKey(const Guid& key);
  base::Status deleteFilters(const std::vector<uint64_t>& ids);

  win::FwpHandle handle() const { return h_; }

 private:
  explicit wfpEngine(win::FwpHandle h) : h_(h) {}
  win::FwpHandle h_ = 0;
};

// The kill switch: 34 filters with every part present. appID may be null,
// luid 0; only the IPv4 nodes are used.
std::vector<wfpRule> killSwitchRules(const win::FwpByteBlob* appID, uint64_t luid,
                                     const std::vector<base::IPAddr>& nodes);
// The DNS guard: DNS only through the tunnel, all of it transient.
std::vector<wfpRule> dnsGuardRules(const win::FwpByteBlob* appID, uint64_t luid);

}  // namespace jux::guard
