/*
 * Builds and applies the guard's policy on the Windows Filtering Platform. The rule tables at the
 * end only produce wfpRule values; addRule later makes one filter from each. Within the sublayer
 * the highest matching weight decides: juxd 15, tunnel and loopback 14, the DNS block 13, local
 * and service permits 12, block-all 0. A change opens an engine and, inside txn, calls addBase
 * before addRule, so that each filter finds its provider and sublayer and a failure rolls
 * everything back.
 */
#include "internal/guard/wfp_objects.h"

#include <cstdio>
#include <cstdlib>

#include "lib/base/text.h"
#include "lib/win/module.h"
#include "lib/win/processes.h"

namespace jux::guard {

namespace {

// These become alternatives on one field, the remote address, so a single rule per layer covers
// the whole list and its order has no effect.
constexpr const char* kLocalV4[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                    "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255/32"};
constexpr const char* kLocalV6[] = {"fe80::/10", "fc00::/7", "ff00::/8"};

win::FilteringPlatform& fwp() { return win::SystemFilteringPlatform(); }

base::Error fwpError(uint32_t code) { return win::Error(code); }

// A malformed entry in the tables above is a programming error, so the process stops rather than
// build a rule set with a range left out.
base::Prefix constantPrefix(const char* text) {
  auto p = base::ParsePrefix(text);
  if (!p) {
    std::fprintf(stderr, "guard: built-in prefix %s: %s\n", text, p.error().Message().c_str());
    std::abort();
  }
  return *p;
}

// The number is held in 64 bits whatever its real width; type alone tells the platform how to read
// it and must suit the field being compared.
win::FwpValue uintValue(uint32_t type, uint64_t v) {
  win::FwpValue out;
  out.type = type;
  out.uint = v;
  return out;
}

// One rule per layer of the set.
template <size_t N>
void perLayer(std::vector<wfpRule>& out, const std::array<Guid, N>& layers, wfpRule rule) {
  for (const Guid& layer : layers) {
    // The parameter is this function's own copy, so its layer can be overwritten on each pass
    // while push_back stores a separate rule.
    rule.layer = layer;
    out.push_back(rule);
  }
}

wfpRule rule(std::string name, uint8_t weight, bool block, std::vector<wfpCond> conds) {
  wfpRule r;
  r.name = std::move(name);
  r.weight = weight;
  r.block = block;
  r.conds = std::move(conds);
  return r;
}

// Remote port 53 with either UDP (17) or TCP (6). The two protocol conditions share a field and so
// are alternatives; with UDP alone, DNS over TCP would slip past the block.
std::vector<wfpCond> dnsConds() {
  return {condU16(win::kFwpmConditionIpRemotePort, 53), condU8(17), condU8(6)};
}

}  // namespace

wfpCond condApp(const win::FwpByteBlob& appID) {
  wfpCond c{win::kFwpmConditionAleAppId, win::kFwpMatchEqual, {}};
  c.value.type = win::kFwpByteBlobType;
  // Copies the bytes, so the condition stays valid after the AppID owning the blob has released
  // it.
  c.value.bytes.assign(appID.data, appID.data + appID.size);
  return c;
}

wfpCond condLUID(uint64_t luid) {
  return {win::kFwpmConditionIpLocalInterface, win::kFwpMatchEqual,
          uintValue(win::kFwpUint64, luid)};
}

// Tests that the loopback bit is set instead of comparing the whole flags word, so a connection
// that carries further flags still matches.
wfpCond condLoopback() {
  return {win::kFwpmConditionFlags, win::kFwpMatchFlagsAllSet,
          uintValue(win::kFwpUint32, win::kFwpConditionFlagIsLoopback)};
}

wfpCond condU8(uint8_t protocol) {
  return {win::kFwpmConditionIpProtocol, win::kFwpMatchEqual, uintValue(win::kFwpUint8, protocol)};
}

wfpCond condU16(const Guid& field, uint16_t value) {
  return {field, win::kFwpMatchEqual, uintValue(win::kFwpUint16, value)};
}

wfpCond condNet(const base::Prefix& prefix) {
  base::Prefix p = prefix.Masked();
  wfpCond c{win::kFwpmConditionIpRemoteAddress, win::kFwpMatchEqual, {}};
  if (p.Addr().Is4()) {
    auto b = p.Addr().As4();
    c.value.type = win::kFwpV4AddrMask;
    c.value.v4Addr = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    // A /12 gives ~0 << 20, which is 0xFFF00000. Zero bits are handled apart because shifting a
    // 32-bit value by 32 is undefined.
    c.value.v4Mask = p.Bits() == 0 ? 0 : ~uint32_t(0) << (32 - p.Bits());
  } else {
    c.value.type = win::kFwpV6AddrMask;
    c.value.v6Addr = p.Addr().As16();
    c.value.v6PrefixLength = uint8_t(p.Bits());
  }
  return c;
}

// ---- application id ----

AppID& AppID::operator=(AppID&& o) noexcept {
  // Without this test a move onto itself would free the blob and lose it.
  if (this != &o) {
    release();
    blob_ = std::exchange(o.blob_, nullptr);
  }
  return *this;
}

void AppID::release() {
  if (blob_ == nullptr) return;
  void* p = blob_;
  fwp().FwpmFreeMemory0(&p);
  // The platform call gets the address of the local p, so the member must be cleared here, or the
  // destructor would free the block again.
  blob_ = nullptr;
}

// Looks up the running module's path, then the platform's id for that file. A failed path lookup
// is returned as it is; a failed id lookup is wrapped with the path.
base::Result<AppID> appID() {
  std::u16string path;
  if (uint32_t code = win::SystemModule().GetModuleFileName(&path); code != win::kNoError) {
    return base::Fail(win::Error(code));
  }
  win::FwpByteBlob* blob = nullptr;
  if (uint32_t code = fwp().FwpmGetAppIdFromFileName0(path, &blob); code != win::kNoError) {
    return base::Fail(base::Errorf("WFP: AppID {}", win::Utf8(path)).Wrap(fwpError(code)));
  }
  return AppID(blob);
}

// ---- the engine ----

base::Result<wfpEngine> wfpEngine::open() {
  win::FwpmSession0 session;
  session.displayData = {u"JUX", kDescription};
  session.flags = 0;  // not dynamic: the objects outlive the handle
  // The longest wait, ten seconds, for another session's transaction before beginning one fails.
  session.txnWaitTimeoutInMSec = 10000;
  win::FwpHandle h = 0;
  if (uint32_t code = fwp().FwpmEngineOpen0(win::kRpcCAuthnWinNT, session, &h);
      code != win::kNoError) {
    return base::Fail(base::Errorf("WFP: открыть движок").Wrap(fwpError(code)));
  }
  return wfpEngine(h);
}

// Zero marks a handle that is closed or moved from, so an explicit close followed by the
// destructor closes it once.
void wfpEngine::close() {
  if (h_ == 0) return;
  (void)fwp().FwpmEngineClose0(h_);
  h_ = 0;
}

// Calls in fn must go through this same engine to belong to the transaction. The status from fn
// comes back unchanged, and the abort's own result is dropped so that it cannot hide the cause.
base::Status wfpEngine::txn(const std::function<base::Status()>& fn) {
  if (uint32_t code = fwp().FwpmTransactionBegin0(h_, 0); code != win::kNoError) {
    return base::Fail(base::Errorf("WFP: транзакция").Wrap(fwpError(code)));
  }
  if (base::Status s = fn(); !s) {
    (void)fwp().FwpmTransactionAbort0(h_);
    return s;
  }
  if (uint32_t code = fwp().FwpmTransactionCommit0(h_); code != win::kNoError) {
    (void)fwp().FwpmTransactionAbort0(h_);
    return base::Fail(base::Errorf("WFP: фиксация").Wrap(fwpError(code)));
  }
  return base::Ok();
}

// The provider goes first because the sublayer refers to it by key. Both are persistent, since a
// persistent filter cannot depend on objects with a shorter life. An object that already exists
// keeps the properties it has.
base::Status wfpEngine::addBase() {
  win::FwpmProvider0 provider;
  provider.providerKey = kProviderKey;
  provider.displayData = {u"JUX", kDescription};
  provider.flags = win::kFwpmProviderFlagPersistent;
  uint32_t code = fwp().FwpmProviderAdd0(h_, provider);
  if (code != win::kNoError && code != win::kFwpErrAlreadyExists) {
    return base::Fail(base::Errorf("WFP: провайдер").Wrap(fwpError(code)));
  }
  win::FwpmSublayer0 sublayer;
  sublayer.subLayerKey = kSublayerKey;
  sublayer.displayData = {kDescription, kDescription};
  sublayer.flags = win::kFwpmSublayerFlagPersistent;
  sublayer.providerKey = kProviderKey;
  // The largest 16-bit weight, so the platform evaluates this sublayer ahead of those with lower
  // weights.
  sublayer.weight = 0xFFFF;
  code = fwp().FwpmSubLayerAdd0(h_, sublayer);
  if (code != win::kNoError && code != win::kFwpErrAlreadyExists) {
    return base::Fail(base::Errorf("WFP: подслой").Wrap(fwpError(code)));
  }
  return base::Ok();
}

base::Status wfpEngine::addRule(const wfpRule& r) {
  win::FwpmFilter0 f;
  f.filterKey = r.key;
  f.displayData = {win::Utf16(r.name), kDescription};
  // As the session is not dynamic, a transient filter outlives the handle but not a restart; a
  // persistent one survives both.
  f.flags = (r.transient ? 0 : win::kFwpmFilterFlagPersistent) |
            (r.hard ? win::kFwpmFilterFlagClearActionRight : 0);
  f.providerKey = kProviderKey;
  f.layerKey = r.layer;
  f.subLayerKey = kSublayerKey;
  f.weight = uintValue(win::kFwpUint8, r.weight);
  for (const auto& c : r.conds) f.filterCondition.push_back({c.field, c.match, c.value});
  f.actionType = r.block ? win::kFwpActionBlock : win::kFwpActionPermit;
  uint64_t id = 0;
  if (uint32_t code = fwp().FwpmFilterAdd0(h_, f, &id); code != win::kNoError) {
    return base::Fail(base::Errorf("WFP: фильтр {}", base::Quote(r.name)).Wrap(fwpError(code)));
  }
  return base::Ok();
}

base::Result<std::vector<uint64_t>> wfpEngine::ourFilters() {
  constexpr uint32_t kPage = 512;
  auto failed = [](uint32_t code) {
    return base::Fail(base::Errorf("WFP: перебор фильтров").Wrap(fwpError(code)));
  };
  win::FwpHandle en = 0;
  if (uint32_t code = fwp().FwpmFilterCreateEnumHandle0(h_, &en); code != win::kNoError) {
    return failed(code);
  }
  std::vector<uint64_t> ids;
  uint32_t code = win::kNoError;
  for (;;) {
    win::FwpmFilter0** page = nullptr;
    uint32_t n = 0;
    code = fwp().FwpmFilterEnum0(h_, en, kPage, &page, &n);
    // Leaves the loop rather than the function, so the enumeration handle is destroyed on failure
    // too.
    if (code != win::kNoError) break;
    for (uint32_t i = 0; i < n; i++) {
      const win::FwpmFilter0& f = *page[i];
      if (f.subLayerKey == kSublayerKey || (f.providerKey && *f.providerKey == kProviderKey)) {
        ids.push_back(f.filterId);
      }
    }
    void* mem = page;
    fwp().FwpmFreeMemory0(&mem);
    // A short page is the last one. With exactly 512 filters the first page is full, and a second,
    // empty one has to be fetched to find the end.
    if (n < kPage) break;
  }
  (void)fwp().FwpmFilterDestroyEnumHandle0(h_, en);
  if (code != win::kNoError) return failed(code);
  return ids;
}

base::Status wfpEngine::deleteByKey(const Guid& key) {
  uint32_t code = fwp().FwpmFilterDeleteByKey0(h_, key);
  if (code == win::kNoError || code == win::kFwpErrFilterNotFound) return base::Ok();
  return base::Fail(base::Errorf("WFP: снять фильтр по ключу").Wrap(fwpError(code)));
}

// Stops at the first real error with the earlier ids already deleted; run inside txn, the abort
// restores them.
base::Status wfpEngine::deleteFilters(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    uint32_t code = fwp().FwpmFilterDeleteById0(h_, id);
    if (code == win::kNoError || code == win::kFwpErrFilterNotFound) continue;
    return base::Fail(base::Errorf("WFP: снять фильтр {}", id).Wrap(fwpError(code)));
  }
  return base::Ok();
}

// ---- rule tables ----

std::vector<wfpRule> killSwitchRules(const win::FwpByteBlob* appID, uint64_t luid,
                                     const std::vector<base::IPAddr>& nodes) {
  std::vector<wfpRule> out;
  if (appID != nullptr) {
    wfpRule out1 = rule("JUX: juxd наружу", 15, false, {condApp(*appID)});
    // Keeps a block in a lower sublayer from overruling juxd's way out. The inbound permit below
    // stays soft.
    out1.hard = true;
    perLayer(out, kLayersConnect, out1);
    perLayer(
        out,
        std::array<Guid, 2>{win::kFwpmLayerAleAuthRecvAcceptV4, win::kFwpmLayerAleAuthRecvAcceptV6},
        rule("JUX: juxd входящие", 15, false, {condApp(*appID)}));
  }
  if (luid != 0) perLayer(out, kLayersAll, rule("JUX: туннель", 14, false, {condLUID(luid)}));
  perLayer(out, kLayersAll, rule("JUX: петля", 14, false, {condLoopback()}));
  perLayer(out, kLayersAll, rule("JUX: DNS только через туннель", 13, true, dnsConds()));

  std::vector<wfpCond> local4, local6, nodeConds;
  for (const char* p : kLocalV4) local4.push_back(condNet(constantPrefix(p)));
  for (const char* p : kLocalV6) local6.push_back(condNet(constantPrefix(p)));
  perLayer(out, kLayersV4, rule("JUX: локальная сеть", 12, false, local4));
  perLayer(out, kLayersV6, rule("JUX: локальная сеть IPv6", 12, false, local6));
  for (const auto& ip : nodes) {
    if (ip.Is4()) nodeConds.push_back(condNet(base::Prefix(ip, 32)));
  }
  // A rule without conditions matches everything, so adding this one with no nodes would permit
  // the IPv4 traffic that the block-all should stop.
  if (!nodeConds.empty()) perLayer(out, kLayersV4, rule("JUX: ноды", 12, false, nodeConds));

  perLayer(out, kLayersV4,
           rule("JUX: DHCP", 12, false,
                {condU8(17), condU16(win::kFwpmConditionIpLocalPort, 68),
                 condU16(win::kFwpmConditionIpRemotePort, 67)}));
  perLayer(out, kLayersV6,
           rule("JUX: DHCPv6", 12, false,
                {condU8(17), condU16(win::kFwpmConditionIpLocalPort, 546),
                 condU16(win::kFwpmConditionIpRemotePort, 547)}));
  std::vector<wfpCond> icmp{condU8(1)};
  for (uint16_t t : {3, 11, 12}) icmp.push_back(condU16(win::kFwpmConditionIcmpType, t));
  perLayer(out, kLayersV4, rule("JUX: служебный ICMP", 12, false, icmp));
  std::vector<wfpCond> icmp6{condU8(58)};
  for (uint16_t t : {1, 2, 3, 4, 133, 134, 135, 136, 137}) {
    icmp6.push_back(condU16(win::kFwpmConditionIcmpType, t));
  }
  perLayer(out, kLayersV6, rule("JUX: служебный ICMPv6 и NDP", 12, false, icmp6));

  // No conditions at weight 0: these decide only what nothing above has matched. Keys and layers
  // are paired by index, so kBlockAllKeys and kLayersAll must keep the same order.
  for (size_t i = 0; i < kLayersAll.size(); i++) {
    wfpRule r = rule("JUX: запрет мимо туннеля", 0, true, {});
    r.key = kBlockAllKeys[i];
    r.layer = kLayersAll[i];
    out.push_back(r);
  }
  return out;
}

// Uses the same weight ladder without a block-all and on the connect layers only, so inbound
// traffic and anything but DNS stay as they were.
std::vector<wfpRule> dnsGuardRules(const win::FwpByteBlob* appID, uint64_t luid) {
  std::vector<wfpRule> out;
  auto transient = [](wfpRule r) {
    r.transient = true;
    return r;
  };
  if (appID != nullptr) {
    wfpRule r = transient(rule("JUX: juxd (DNS)", 15, false, {condApp(*appID)}));
    r.hard = true;
    perLayer(out, kLayersConnect, r);
  }
  if (luid != 0) {
    perLayer(out, kLayersConnect,
             transient(rule("JUX: туннель (DNS)", 14, false, {condLUID(luid)})));
  }
  perLayer(out, kLayersConnect, transient(rule("JUX: петля (DNS)", 14, false, {condLoopback()})));
  perLayer(out, kLayersConnect,
           transient(rule("JUX: DNS только через туннель", 13, true, dnsConds())));
  return out;
}

}  // namespace jux::guard
