/*
 * Emulates a packet-filtering engine in memory: sessions add and delete providers, sublayers and
 * filters, and Evaluate works out the verdict the stored filters give a connection. One mutex
 * guards all of it, and methods ending in "Locked" expect it to be held. Changes go straight into
 * state_; a transaction keeps a copy from its start to restore on abort, and only one session can
 * have a transaction open while changes from others wait. If a commit sink is set, it receives the
 * whole new state after a commit or a change outside a transaction, and its refusal puts the old
 * state back. Buffers handed to callers stay registered until FwpmFreeMemory0 releases them.
 */
#include "lib/win/fwp.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "lib/win/processes.h"

namespace win {

namespace {

bool isZero(const Guid& g) { return g == Guid{}; }

// The keys the engine gives filters added without one.
Guid keyOf(uint64_t n) {
  // The low 48 bits of n fill the last six bytes, highest first: n = 0x0102 ends the key in 00 00
  // 00 00 01 02. generatedKey reads them back, so both must change together.
  return MakeGuid(0xe0e0e0e0, 0xe0e0, 0x40e0,
                  {0x80, 0, uint8_t(n >> 40), uint8_t(n >> 32), uint8_t(n >> 24),
                   uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
}

// Reads a number from the last six bytes, rebuilds the key from it and compares. A key with any
// other leading bytes fails the comparison and gives nullopt, so a caller's own key is not taken
// for a generated one.
std::optional<uint64_t> generatedKey(const Guid& g) {
  uint64_t n = 0;
  for (int i = 10; i < 16; i++) n = n << 8 | g[size_t(i)];
  if (keyOf(n) != g) return std::nullopt;
  return n;
}

uint32_t v4Number(const base::IPAddr& ip) {
  auto b = ip.As4();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Tests one condition against the connection. A field, match type or value type not handled here
// makes the condition false, so a filter that relies on it can match only through another
// condition on the same field.
bool conditionHolds(const FwpmFilterCondition0& cond, const FwpConnection& c) {
  const FwpValue& v = cond.conditionValue;
  const Guid& f = cond.fieldKey;
  if (f == kFwpmConditionFlags) {
    uint64_t flags = c.loopback ? kFwpConditionFlagIsLoopback : 0;
    // Bits beyond those asked for do not matter here, and a value of 0 holds for any connection;
    // kFwpMatchEqual below needs the exact set.
    if (cond.matchType == kFwpMatchFlagsAllSet) return (flags & v.uint) == v.uint;
    return cond.matchType == kFwpMatchEqual && flags == v.uint;
  }
  if (cond.matchType != kFwpMatchEqual) return false;
  if (f == kFwpmConditionAleAppId) return v.type == kFwpByteBlobType && v.bytes == c.appId;
  if (f == kFwpmConditionIpLocalInterface)
    return v.type == kFwpUint64 && v.uint == c.localInterface;
  if (f == kFwpmConditionIpProtocol) return v.type == kFwpUint8 && v.uint == c.protocol;
  if (f == kFwpmConditionIpLocalPort) {
    // ICMP (1) and ICMPv6 (58) have no ports, so the local port field is compared with the message
    // type instead.
    bool icmp = c.protocol == 1 || c.protocol == 58;
    return v.type == kFwpUint16 && v.uint == (icmp ? c.icmpType : c.localPort);
  }
  if (f == kFwpmConditionIpRemotePort) return v.type == kFwpUint16 && v.uint == c.remotePort;
  if (f == kFwpmConditionIpRemoteAddress) {
    if (v.type == kFwpV4AddrMask) {
      return c.remote.Is4() && (v4Number(c.remote) & v.v4Mask) == v.v4Addr;
    }
    if (v.type == kFwpV6AddrMask) {
      return c.remote.Is6() &&
             base::Prefix(base::IPAddr::From16(v.v6Addr), v.v6PrefixLength).Contains(c.remote);
    }
  }
  return false;
}

// Conditions on the same field are alternatives, while different fields must all hold. With remote
// port 80, remote port 443 and protocol 6, TCP to either port matches and UDP to 443 does not. A
// filter without conditions matches everything in its layer.
bool filterMatches(const FwpmFilter0& f, const FwpConnection& c) {
  for (const auto& [field, conds] : FwpConditionsByField(f)) {
    if (std::none_of(conds.begin(), conds.end(),
                     [&](const FwpmFilterCondition0* cond) { return conditionHolds(*cond, c); })) {
      return false;
    }
  }
  return true;
}

}  // namespace

const FwpLayer* FwpLayerOf(const Guid& key) {
  for (const FwpLayer& l : kFwpLayers) {
    if (*l.key == key) return &l;
  }
  return nullptr;
}

// The pointers lead into f.filterCondition, so the map must not outlive f or a change to its
// conditions.
std::map<Guid, std::vector<const FwpmFilterCondition0*>> FwpConditionsByField(
    const FwpmFilter0& f) {
  std::map<Guid, std::vector<const FwpmFilterCondition0*>> fields;
  for (const auto& c : f.filterCondition) fields[c.fieldKey].push_back(&c);
  return fields;
}

std::vector<uint8_t> EmulatedFilteringPlatform::AppIdOf(const std::string& path) {
  // The file's device path, as the system names the volume, in lower case.
  std::string dev;
  std::string rest = path;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(uint8_t(path[0]))) {
    // The volume number is the drive's place in the alphabet, so "C:\A.exe" becomes
    // "\device\harddiskvolume3\a.exe". A path without a drive keeps its text and gets no prefix.
    dev = "\\device\\harddiskvolume" + std::to_string(std::tolower(uint8_t(path[0])) - 'a' + 1);
    rest = path.substr(2);
  }
  std::u16string wide = Utf16(dev + rest);
  for (auto& ch : wide) {
    // Only ASCII letters are folded; other characters keep their case, so two spellings that
    // differ there give different ids.
    if (ch < 0x80) ch = char16_t(std::tolower(int(ch)));
  }
  std::vector<uint8_t> out;
  for (char16_t ch : wide) {
    // Each UTF-16 unit is written low byte first, and a zero unit ends the id. Conditions compare
    // these bytes whole, terminator included.
    out.push_back(uint8_t(ch));
    out.push_back(uint8_t(ch >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The common gate of calls that take an engine handle: injected fault first, then the handle, then
// the wait for another session's transaction. Calls that alter objects or begin a transaction pass
// change = true; reads, commit and abort pass false and do not wait.
uint32_t EmulatedFilteringPlatform::enterLocked(std::unique_lock<std::mutex>& lock,
                                                const std::string& call, FwpHandle engine,
                                                bool change) {
  // Hit comes before the handle check, so an injected fault is returned even for a handle that is
  // not open.
  if (uint32_t f = faults_.Hit(call); f != kNoError) return f;
  for (;;) {
    // Checked again after each wake-up, because the wait releases the mutex and the session may
    // have been closed, or dropped by Reboot or Clear, in the meantime.
    if (!sessions_.count(engine)) return kErrorInvalidHandle;
    if (!change || txnOwner_ == 0 || txnOwner_ == engine) return kNoError;
    txnDone_.wait(lock);
  }
}

// Takes the copy to fall back on for a change outside a transaction. There is none without a sink,
// since nothing can refuse the change, nor inside a transaction, where s.before serves and the
// sink waits for the commit. Must run before state_ is altered.
std::optional<FwpState> EmulatedFilteringPlatform::implicitLocked(FwpHandle engine) {
  if (!sink_ || sessions_[engine].inTxn) return std::nullopt;
  return state_;
}

// Ends a change begun with implicitLocked. An empty before, or a state equal to it, succeeds
// without calling the sink. Callers that return an error earlier may simply drop the copy, as they
// have not touched state_ yet.
uint32_t EmulatedFilteringPlatform::settleLocked(std::optional<FwpState> before) {
  if (!before || *before == state_) return kNoError;
  // The sink runs with mu_ held, so it must not call back into this object: the mutex is not
  // recursive.
  uint32_t code = sink_(state_);
  if (code != kNoError) state_ = std::move(*before);
  return code;
}

// The key is the address the caller receives, which need not be the address of the object that
// release deletes. FwpmFreeMemory0 finds the buffer by it.
void* EmulatedFilteringPlatform::allocLocked(std::function<void()> release, void* p) {
  allocations_[p] = std::move(release);
  return p;
}

uint32_t EmulatedFilteringPlatform::FwpmEngineOpen0(uint32_t authnService,
                                                    const FwpmSession0& session,
                                                    FwpHandle* engine) {
  std::lock_guard lock(mu_);
  if (engine == nullptr || authnService != kRpcCAuthnWinNT) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("open"); f != kNoError) return f;
  // Objects of a dynamic session would go with its handle; nothing here asks
  // for one.
  if (session.flags & kFwpmSessionFlagDynamic) return kErrorNotSupported;
  *engine = nextHandle_++;
  sessions_[*engine] = {};
  return kNoError;
}

// Ends the session with everything tied to it: its open transaction and its enumerations. Buffers
// already handed out stay valid and must still be freed.
uint32_t EmulatedFilteringPlatform::FwpmEngineClose0(FwpHandle engine) {
  std::unique_lock lock(mu_);
  if (uint32_t f = faults_.Hit("close"); f != kNoError) return f;
  auto it = sessions_.find(engine);
  if (it == sessions_.end()) return kErrorInvalidHandle;
  if (it->second.inTxn) state_ = std::move(it->second.before);  // an open transaction aborts
  if (txnOwner_ == engine) txnOwner_ = 0;
  sessions_.erase(it);
  std::erase_if(enums_, [&](const auto& kv) { return kv.second.engine == engine; });
  // Wakes sessions waiting for the transaction, and also calls waiting on this handle, which then
  // find it gone.
  txnDone_.notify_all();
  return kNoError;
}

uint32_t EmulatedFilteringPlatform::FwpmTransactionBegin0(FwpHandle engine, uint32_t flags) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "begin", engine, true); e != kNoError) return e;
  session& s = sessions_[engine];
  // enterLocked lets the owner through, so a second begin on the same session ends here instead of
  // waiting for itself.
  if (s.inTxn) return kFwpErrTxnInProgress;
  s.inTxn = true;
  // The whole state is copied; commit compares against it, and abort, close or Reboot restores it.
  s.before = state_;
  txnOwner_ = engine;
  return kNoError;
}

uint32_t EmulatedFilteringPlatform::FwpmTransactionCommit0(FwpHandle engine) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "commit", engine, false); e != kNoError) return e;
  session& s = sessions_[engine];
  if (!s.inTxn) return kFwpErrNoTxnInProgress;
  // A commit the system below refuses aborts the transaction; one that
  // changed nothing does not trouble it.
  uint32_t code = sink_ && state_ != s.before ? sink_(state_) : kNoError;
  if (code != kNoError) state_ = std::move(s.before);
  // The transaction is over whether or not the sink agreed: after an error the caller must begin
  // again, and a further abort returns kFwpErrNoTxnInProgress.
  s.inTxn = false;
  s.before = {};
  txnOwner_ = 0;
  txnDone_.notify_all();
  return code;
}

uint32_t EmulatedFilteringPlatform::FwpmTransactionAbort0(FwpHandle engine) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "abort", engine, false); e != kNoError) return e;
  session& s = sessions_[engine];
  if (!s.inTxn) return kFwpErrNoTxnInProgress;
  state_ = std::move(s.before);
  s.inTxn = false;
  s.before = {};
  txnOwner_ = 0;
  txnDone_.notify_all();
  return kNoError;
}

uint32_t EmulatedFilteringPlatform::FwpmProviderAdd0(FwpHandle engine,
                                                     const FwpmProvider0& provider) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "provideradd", engine, true); e != kNoError) return e;
  std::optional<FwpState> before = implicitLocked(engine);
  if (state_.providers.count(provider.providerKey)) return kFwpErrAlreadyExists;
  state_.providers[provider.providerKey] = provider;
  return settleLocked(std::move(before));
}

// A provider that a sublayer or filter still names cannot go, so the deletion order is filters,
// then sublayers, then the provider.
uint32_t EmulatedFilteringPlatform::FwpmProviderDeleteByKey0(FwpHandle engine, const Guid& key) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "providerdelete", engine, true); e != kNoError) return e;
  std::optional<FwpState> before = implicitLocked(engine);
  if (!state_.providers.count(key)) return kFwpErrProviderNotFound;
  for (const auto& [k, s] : state_.sublayers) {
    if (s.providerKey == key) return kFwpErrInUse;
  }
  for (const auto& [id, f] : state_.filters) {
    if (f.providerKey == key) return kFwpErrInUse;
  }
  state_.providers.erase(key);
  return settleLocked(std::move(before));
}

uint32_t EmulatedFilteringPlatform::FwpmSubLayerAdd0(FwpHandle engine,
                                                     const FwpmSublayer0& sublayer) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "sublayeradd", engine, true); e != kNoError) return e;
  std::optional<FwpState> before = implicitLocked(engine);
  if (state_.sublayers.count(sublayer.subLayerKey)) return kFwpErrAlreadyExists;
  // The provider is optional, but one that is named must already exist; with the in-use check on
  // deletion, this keeps references from dangling.
  if (sublayer.providerKey && !state_.providers.count(*sublayer.providerKey)) {
    return kFwpErrProviderNotFound;
  }
  state_.sublayers[sublayer.subLayerKey] = sublayer;
  return settleLocked(std::move(before));
}

uint32_t EmulatedFilteringPlatform::FwpmSubLayerDeleteByKey0(FwpHandle engine, const Guid& key) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "sublayerdelete", engine, true); e != kNoError) return e;
  std::optional<FwpState> before = implicitLocked(engine);
  if (!state_.sublayers.count(key)) return kFwpErrSublayerNotFound;
  for (const auto& [id, f] : state_.filters) {
    if (f.subLayerKey == key) return kFwpErrInUse;
  }
  state_.sublayers.erase(key);
  return settleLocked(std::move(before));
}

// Checks the layer, sublayer, provider and key before storing a copy under a new id. Any filterId
// the caller put in the filter is overwritten.
uint32_t EmulatedFilteringPlatform::FwpmFilterAdd0(FwpHandle engine, const FwpmFilter0& filter,
                                                   uint64_t* id) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "filteradd", engine, true); e != kNoError) return e;
  std::optional<FwpState> before = implicitLocked(engine);
  if (FwpLayerOf(filter.layerKey) == nullptr) return kFwpErrLayerNotFound;
  if (!state_.sublayers.count(filter.subLayerKey)) return kFwpErrSublayerNotFound;
  if (filter.providerKey && !state_.providers.count(*filter.providerKey)) {
    return kFwpErrProviderNotFound;
  }
  FwpmFilter0 added = filter;
  // An all-zero key asks the engine to choose one. It is set before the duplicate check, so
  // generated keys are checked as well.
  if (isZero(added.filterKey)) added.filterKey = keyOf(nextKey_++);
  for (const auto& [fid, f] : state_.filters) {
    if (f.filterKey == added.filterKey) return kFwpErrAlreadyExists;
  }
  added.filterId = nextFilterId_++;
  state_.filters[added.filterId] = added;
  // When the sink refuses, the filter is gone again and *id is left unwritten. The id is not
  // reused, as the counter does not go back.
  if (uint32_t code = settleLocked(std::move(before)); code != kNoError) return code;
  if (id != nullptr) *id = added.filterId;
  return kNoError;
}

uint32_t EmulatedFilteringPlatform::FwpmFilterDeleteById0(FwpHandle engine, uint64_t id) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "filterdeleteid", engine, true); e != kNoError) return e;
  std::optional<FwpState> before = implicitLocked(engine);
  if (state_.filters.erase(id) == 0) return kFwpErrFilterNotFound;
  return settleLocked(std::move(before));
}

uint32_t EmulatedFilteringPlatform::FwpmFilterDeleteByKey0(FwpHandle engine, const Guid& key) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "filterdeletekey", engine, true); e != kNoError) return e;
  std::optional<FwpState> before = implicitLocked(engine);
  auto n =
      std::erase_if(state_.filters, [&](const auto& kv) { return kv.second.filterKey == key; });
  return n == 0 ? kFwpErrFilterNotFound : settleLocked(std::move(before));
}

uint32_t EmulatedFilteringPlatform::FwpmFilterGetByKey0(FwpHandle engine, const Guid& key,
                                                        FwpmFilter0** filter) {
  std::unique_lock lock(mu_);
  if (filter == nullptr) return kErrorInvalidParameter;
  if (uint32_t e = enterLocked(lock, "filterget", engine, false); e != kNoError) return e;
  for (const auto& [id, f] : state_.filters) {
    if (f.filterKey != key) continue;
    // The caller gets its own copy, unaffected by later changes or deletion of the filter, and
    // returns it through FwpmFreeMemory0.
    auto* copy = new FwpmFilter0(f);
    *filter = copy;
    allocLocked([copy] { delete copy; }, copy);
    return kNoError;
  }
  return kFwpErrFilterNotFound;
}

uint32_t EmulatedFilteringPlatform::FwpmFilterCreateEnumHandle0(FwpHandle engine,
                                                                FwpHandle* enumHandle) {
  std::unique_lock lock(mu_);
  if (enumHandle == nullptr) return kErrorInvalidParameter;
  if (uint32_t e = enterLocked(lock, "enumcreate", engine, false); e != kNoError) return e;
  enumeration en;
  en.engine = engine;
  // The filters are copied now, so the enumeration lists them as they stand at this moment,
  // whatever is added or deleted between pages.
  for (const auto& [id, f] : state_.filters) en.filters.push_back(f);
  *enumHandle = nextHandle_++;
  // Engine and enumeration handles come from the same counter, so the two kinds never share a
  // number.
  enums_[*enumHandle] = std::move(en);
  return kNoError;
}

uint32_t EmulatedFilteringPlatform::FwpmFilterEnum0(FwpHandle engine, FwpHandle enumHandle,
                                                    uint32_t numEntriesRequested,
                                                    FwpmFilter0*** entries,
                                                    uint32_t* numEntriesReturned) {
  std::unique_lock lock(mu_);
  if (entries == nullptr || numEntriesReturned == nullptr) return kErrorInvalidParameter;
  if (uint32_t e = enterLocked(lock, "enum", engine, false); e != kNoError) return e;
  auto it = enums_.find(enumHandle);
  // An enumeration can be read only through the session that created it.
  if (it == enums_.end() || it->second.engine != engine) return kErrorInvalidHandle;
  enumeration& en = it->second;
  // next is the count already returned: with 5 filters, next at 3 and 4 requested, the page holds
  // 2.
  size_t n = std::min<size_t>(numEntriesRequested, en.filters.size() - en.next);
  *entries = nullptr;
  *numEntriesReturned = uint32_t(n);
  // The end of the list is a success with 0 entries and a null array, so there is nothing to free.
  if (n == 0) return kNoError;
  struct page {
    std::vector<FwpmFilter0> filters;
    std::vector<FwpmFilter0*> ptrs;
  };
  auto* p = new page;
  p->filters.assign(en.filters.begin() + long(en.next), en.filters.begin() + long(en.next + n));
  // Pointers are taken only once the filters vector is complete; growing it afterwards would move
  // the elements away from them.
  for (auto& f : p->filters) p->ptrs.push_back(&f);
  en.next += n;
  *entries = p->ptrs.data();
  // The pointer array is the registered address, and freeing it releases the filters too, so the
  // caller must not free entries one by one.
  allocLocked([p] { delete p; }, p->ptrs.data());
  return kNoError;
}

uint32_t EmulatedFilteringPlatform::FwpmFilterDestroyEnumHandle0(FwpHandle engine,
                                                                 FwpHandle enumHandle) {
  std::unique_lock lock(mu_);
  if (uint32_t e = enterLocked(lock, "enumdestroy", engine, false); e != kNoError) return e;
  auto it = enums_.find(enumHandle);
  if (it == enums_.end() || it->second.engine != engine) return kErrorInvalidHandle;
  // Pages already returned own their copies and outlive the handle.
  enums_.erase(it);
  return kNoError;
}

void EmulatedFilteringPlatform::FwpmFreeMemory0(void** p) {
  if (p == nullptr || *p == nullptr) return;
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    auto it = allocations_.find(*p);
    // An address not registered here is ignored and *p keeps its value.
    if (it == allocations_.end()) return;
    // The entry leaves the map under the lock, so of two calls racing on one address only one
    // finds it; the release itself runs after the mutex is let go.
    release = std::move(it->second);
    allocations_.erase(it);
  }
  release();
  *p = nullptr;
}

uint32_t EmulatedFilteringPlatform::FwpmGetAppIdFromFileName0(const std::u16string& fileName,
                                                              FwpByteBlob** appId) {
  std::lock_guard lock(mu_);
  if (appId == nullptr || fileName.empty()) return kErrorInvalidParameter;
  if (uint32_t f = faults_.Hit("appid"); f != kNoError) return f;
  // The blob header and its bytes live in one object, so b.data stays valid until the single
  // release deletes both.
  struct blob {
    FwpByteBlob b;
    std::vector<uint8_t> data;
  };
  auto* p = new blob;
  p->data = AppIdOf(Utf8(fileName));
  p->b.size = uint32_t(p->data.size());
  p->b.data = p->data.data();
  *appId = &p->b;
  allocLocked([p] { delete p; }, &p->b);
  return kNoError;
}

// call is the short name a method passes to Hit or enterLocked, such as "filteradd", "commit" or
// "appid".
void EmulatedFilteringPlatform::Fail(const std::string& call, uint32_t code) {
  std::lock_guard lock(mu_);
  faults_.Fail(call, code);
}

void EmulatedFilteringPlatform::FailNth(const std::string& call, int n, uint32_t code) {
  std::lock_guard lock(mu_);
  faults_.FailNth(call, n, code);
}

int EmulatedFilteringPlatform::Calls(const std::string& call) {
  std::lock_guard lock(mu_);
  return faults_.Calls(call);
}

// Acts out a restart: handles die and only objects flagged persistent remain. The sink is not
// called, and buffers still held by callers stay registered.
void EmulatedFilteringPlatform::Reboot() {
  std::lock_guard lock(mu_);
  for (auto& [h, s] : sessions_) {
    // Uncommitted changes are undone before the flags are looked at; otherwise a persistent filter
    // from an open transaction would survive.
    if (s.inTxn) state_ = s.before;
  }
  sessions_.clear();
  enums_.clear();
  txnOwner_ = 0;
  std::erase_if(state_.providers,
                [](const auto& kv) { return !(kv.second.flags & kFwpmProviderFlagPersistent); });
  std::erase_if(state_.sublayers,
                [](const auto& kv) { return !(kv.second.flags & kFwpmSublayerFlagPersistent); });
  std::erase_if(state_.filters,
                [](const auto& kv) { return !(kv.second.flags & kFwpmFilterFlagPersistent); });
  txnDone_.notify_all();
}

// Empties the state and the faults but keeps the sink, the outstanding buffers and the counters,
// so a handle from before does not come to name a new session.
void EmulatedFilteringPlatform::Clear() {
  std::lock_guard lock(mu_);
  state_ = {};
  sessions_.clear();
  enums_.clear();
  txnOwner_ = 0;
  faults_.Clear();
  txnDone_.notify_all();
}

void EmulatedFilteringPlatform::seedLocked(FwpState state) {
  state_ = std::move(state);
  for (const auto& [id, f] : state_.filters) {
    // The counters only move up: a seeded filter with id 41 makes the next id at least 42, and ids
    // given out earlier are not repeated.
    nextFilterId_ = std::max(nextFilterId_, id + 1);
    // Keys the engine made itself must not be made again.
    if (auto n = generatedKey(f.filterKey)) nextKey_ = std::max(nextKey_, *n + 1);
  }
}

void EmulatedFilteringPlatform::Seed(FwpState state) {
  std::lock_guard lock(mu_);
  seedLocked(std::move(state));
}

// Refuses while a transaction is open, because its abort would put back the copy taken at its
// start and lose the seeded state. Like Seed, it does not call the sink.
bool EmulatedFilteringPlatform::SeedIfIdle(FwpState state) {
  std::lock_guard lock(mu_);
  if (txnOwner_ != 0) return false;
  seedLocked(std::move(state));
  return true;
}

void EmulatedFilteringPlatform::SetCommitSink(std::function<uint32_t(const FwpState&)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

FwpState EmulatedFilteringPlatform::State() {
  std::lock_guard lock(mu_);
  return state_;
}

int EmulatedFilteringPlatform::OpenSessions() {
  std::lock_guard lock(mu_);
  return int(sessions_.size());
}

int EmulatedFilteringPlatform::Outstanding() {
  std::lock_guard lock(mu_);
  return int(allocations_.size());
}

// Takes the layer for the connection's direction and address family, lets each sublayer pick one
// filter, then settles between sublayers from the highest weight down. With nothing matching, the
// default FwpVerdict is returned.
FwpVerdict EmulatedFilteringPlatform::Evaluate(const FwpConnection& c) {
  std::lock_guard lock(mu_);
  const Guid* layer = nullptr;
  for (const FwpLayer& l : kFwpLayers) {
    if (l.connect == !c.receive && l.v6 == c.remote.Is6()) layer = l.key;
  }
  // The deciding filter of each sublayer: its matching filter of the highest
  // weight, the earlier one on a tie.
  std::map<Guid, const FwpmFilter0*> best;
  for (const auto& [id, f] : state_.filters) {
    if (f.layerKey != *layer || !filterMatches(f, c)) continue;
    const FwpmFilter0*& b = best[f.subLayerKey];
    if (b == nullptr || f.weight.uint > b->weight.uint) b = &f;
  }
  std::vector<std::pair<uint16_t, const FwpmFilter0*>> order;
  for (const auto& [key, f] : best) {
    auto s = state_.sublayers.find(key);
    // A sublayer missing from the state counts as weight 0; equal weights keep the order of their
    // keys, as the sort is stable.
    order.emplace_back(s == state_.sublayers.end() ? 0 : s->second.weight, f);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  FwpVerdict v;
  for (const auto& [weight, f] : order) {
    FwpVerdict here{f->actionType == kFwpActionBlock, f->filterId, Utf8(f->displayData.name)};
    if (here.block) return here;  // no higher sublayer has made its permit final
    // For example, a permit in a sublayer of weight 20 loses to a block in one of weight 10,
    // unless the permit carries this flag; then it is returned at once and the lower block is
    // never reached.
    if (f->flags & kFwpmFilterFlagClearActionRight) return here;
    if (v.filterId == 0) v = here;  // a permit that a lower block may still override
  }
  return v;
}

EmulatedFilteringPlatform& EmulatedHostFilteringPlatform() {
  static EmulatedFilteringPlatform* p = new EmulatedFilteringPlatform();  // lives for the process
  return *p;
}

namespace {
std::atomic<FilteringPlatform*> systemPlatform{nullptr};
}  // namespace

// Uses the platform that was set, or the emulated one when none is.
FilteringPlatform& SystemFilteringPlatform() {
  FilteringPlatform* p = systemPlatform.load();
  return p != nullptr ? *p : EmulatedHostFilteringPlatform();
}

// Only the pointer is stored: the caller keeps ownership and must keep the object alive while it
// is set. Passing nullptr returns to the emulated platform.
void SetSystemFilteringPlatform(FilteringPlatform* platform) { systemPlatform.store(platform); }

}  // namespace win
