// The Windows Filtering Platform's management calls (fwpuclnt.dll) that the
// system makes: the engine session, transactions, providers, sublayers and
// filters, their enumeration, the memory WFP hands out, and application ids.
// The records keep the fields the system sets or reads, with C++ values in
// place of pointers; what WFP allocates for the caller (a filter, a page of
// filters, an application id) must be given back with FwpmFreeMemory0.
//
// EmulatedFilteringPlatform keeps the objects in memory: transactions that
// commit or abort whole, persistence across a simulated reboot, faults on any
// call, a dump of its state, and a rule evaluator that says what WFP would
// do with a given connection.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/ip.h"
#include "lib/win/call_faults.h"
#include "lib/win/guid.h"
#include "lib/win/win_errors.h"

namespace win {

using FwpHandle = uint64_t;  // an engine or enumeration handle; 0 is none

// Further FWP_E_* codes.
constexpr uint32_t kFwpErrLayerNotFound = 0x80320004;
constexpr uint32_t kFwpErrInUse = 0x8032000A;
constexpr uint32_t kFwpErrNoTxnInProgress = 0x8032000D;
constexpr uint32_t kFwpErrTxnInProgress = 0x8032000E;

// Layers (FWPM_LAYER_ALE_AUTH_*).
inline constexpr Guid kFwpmLayerAleAuthConnectV4 =
    MakeGuid(0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82});
inline constexpr Guid kFwpmLayerAleAuthRecvAcceptV4 =
    MakeGuid(0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50});
inline constexpr Guid kFwpmLayerAleAuthConnectV6 =
    MakeGuid(0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4});
inline constexpr Guid kFwpmLayerAleAuthRecvAcceptV6 =
    MakeGuid(0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f});

// Condition fields (FWPM_CONDITION_*). The ICMP type is the local port's
// field.
inline constexpr Guid kFwpmConditionAleAppId =
    MakeGuid(0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71});
inline constexpr Guid kFwpmConditionIpLocalInterface =
    MakeGuid(0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4});
inline constexpr Guid kFwpmConditionFlags =
    MakeGuid(0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c});
inline constexpr Guid kFwpmConditionIpProtocol =
    MakeGuid(0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7});
inline constexpr Guid kFwpmConditionIpLocalPort =
    MakeGuid(0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b});
inline constexpr Guid kFwpmConditionIpRemotePort =
    MakeGuid(0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b});
inline constexpr Guid kFwpmConditionIpRemoteAddress =
    MakeGuid(0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45});
inline constexpr Guid kFwpmConditionIcmpType = kFwpmConditionIpLocalPort;

// FWP_DATA_TYPE.
constexpr uint32_t kFwpEmpty = 0;
constexpr uint32_t kFwpUint8 = 1;
constexpr uint32_t kFwpUint16 = 2;
constexpr uint32_t kFwpUint32 = 3;
constexpr uint32_t kFwpUint64 = 4;
constexpr uint32_t kFwpByteBlobType = 12;
constexpr uint32_t kFwpV4AddrMask = 0x100;
constexpr uint32_t kFwpV6AddrMask = 0x101;

// FWP_MATCH_TYPE.
constexpr uint32_t kFwpMatchEqual = 0;
constexpr uint32_t kFwpMatchFlagsAllSet = 6;

constexpr uint32_t kFwpConditionFlagIsLoopback = 0x1;

constexpr uint32_t kFwpActionBlock = 0x1001;
constexpr uint32_t kFwpActionPermit = 0x1002;

constexpr uint32_t kFwpmProviderFlagPersistent = 0x1;
constexpr uint32_t kFwpmSublayerFlagPersistent = 0x1;
constexpr uint32_t kFwpmFilterFlagPersistent = 0x1;
constexpr uint32_t kFwpmFilterFlagClearActionRight = 0x8;
constexpr uint32_t kFwpmSessionFlagDynamic = 0x1;

constexpr uint32_t kRpcCAuthnWinNT = 10;

// FWP_BYTE_BLOB.
struct FwpByteBlob {
  uint32_t size = 0;
  uint8_t* data = nullptr;
};

// FWP_VALUE0 / FWP_CONDITION_VALUE0: the type and the one member it selects.
struct FwpValue {
  uint32_t type = kFwpEmpty;
  uint64_t uint = 0;           // kFwpUint8 to kFwpUint64
  std::vector<uint8_t> bytes;  // kFwpByteBlobType
  uint32_t v4Addr = 0;         // kFwpV4AddrMask, host order
  uint32_t v4Mask = 0;
  std::array<uint8_t, 16> v6Addr{};  // kFwpV6AddrMask, network order
  uint8_t v6PrefixLength = 0;
  bool operator==(const FwpValue&) const = default;
};

// FWPM_FILTER_CONDITION0.
struct FwpmFilterCondition0 {
  Guid fieldKey{};
  uint32_t matchType = kFwpMatchEqual;
  FwpValue conditionValue;
  bool operator==(const FwpmFilterCondition0&) const = default;
};

// FWPM_DISPLAY_DATA0.
struct FwpmDisplayData0 {
  std::u16string name;
  std::u16string description;
  bool operator==(const FwpmDisplayData0&) const = default;
};

// FWPM_SESSION0.
struct FwpmSession0 {
  FwpmDisplayData0 displayData;
  uint32_t flags = 0;
  uint32_t txnWaitTimeoutInMSec = 0;
};

// FWPM_PROVIDER0.
struct FwpmProvider0 {
  Guid providerKey{};
  FwpmDisplayData0 displayData;
  uint32_t flags = 0;
  bool operator==(const FwpmProvider0&) const = default;
};

// FWPM_SUBLAYER0.
struct FwpmSublayer0 {
  Guid subLayerKey{};
  FwpmDisplayData0 displayData;
  uint32_t flags = 0;
  std::optional<Guid> providerKey;
  uint16_t weight = 0;
  bool operator==(const FwpmSublayer0&) const = default;
};

// FWPM_FILTER0. filterKey all zero: WFP assigns one. filterId is WFP's.
struct FwpmFilter0 {
  Guid filterKey{};
  FwpmDisplayData0 displayData;
  uint32_t flags = 0;
  std::optional<Guid> providerKey;
  Guid layerKey{};
  Guid subLayerKey{};
  FwpValue weight;
  std::vector<FwpmFilterCondition0> filterCondition;
  uint32_t actionType = kFwpActionBlock;
  uint64_t filterId = 0;
  bool operator==(const FwpmFilter0&) const = default;
};

class FilteringPlatform {
 public:
  virtual ~FilteringPlatform() = default;

  // The local engine, with RPC_C_AUTHN_WINNT and no identity.
  virtual uint32_t FwpmEngineOpen0(uint32_t authnService, const FwpmSession0& session,
                                   FwpHandle* engine) = 0;
  virtual uint32_t FwpmEngineClose0(FwpHandle engine) = 0;

  virtual uint32_t FwpmTransactionBegin0(FwpHandle engine, uint32_t flags) = 0;
  virtual uint32_t FwpmTransactionCommit0(FwpHandle engine) = 0;
  virtual uint32_t FwpmTransactionAbort0(FwpHandle engine) = 0;

  virtual uint32_t FwpmProviderAdd0(FwpHandle engine, const FwpmProvider0& provider) = 0;
  virtual uint32_t FwpmProviderDeleteByKey0(FwpHandle engine, const Guid& key) = 0;
  virtual uint32_t FwpmSubLayerAdd0(FwpHandle engine, const FwpmSublayer0& sublayer) = 0;
  virtual uint32_t FwpmSubLayerDeleteByKey0(FwpHandle engine, const Guid& key) = 0;

  virtual uint32_t FwpmFilterAdd0(FwpHandle engine, const FwpmFilter0& filter, uint64_t* id) = 0;
  virtual uint32_t FwpmFilterDeleteById0(FwpHandle engine, uint64_t id) = 0;
  virtual uint32_t FwpmFilterDeleteByKey0(FwpHandle engine, const Guid& key) = 0;
  // *filter is WFP's memory: give it back with FwpmFreeMemory0.
  virtual uint32_t FwpmFilterGetByKey0(FwpHandle engine, const Guid& key, FwpmFilter0** filter) = 0;

  // Every filter of every layer (no template).
  virtual uint32_t FwpmFilterCreateEnumHandle0(FwpHandle engine, FwpHandle* enumHandle) = 0;
  // Up to numEntriesRequested filters; *entries is WFP's memory (nullptr
  // with none returned).
  virtual uint32_t FwpmFilterEnum0(FwpHandle engine, FwpHandle enumHandle,
                                   uint32_t numEntriesRequested, FwpmFilter0*** entries,
                                   uint32_t* numEntriesReturned) = 0;
  virtual uint32_t FwpmFilterDestroyEnumHandle0(FwpHandle engine, FwpHandle enumHandle) = 0;

  // Frees what WFP handed out and sets *p to nullptr.
  virtual void FwpmFreeMemory0(void** p) = 0;

  // The application id of a program file (its device path, lower case,
  // UTF-16 with the terminating zero); *appId is WFP's memory.
  virtual uint32_t FwpmGetAppIdFromFileName0(const std::u16string& fileName,
                                             FwpByteBlob** appId) = 0;
};

// The ALE layers a filter may name: connect (outbound) or receive/accept,
// and the family.
struct FwpLayer {
  const Guid* key;
  bool connect;
  bool v6;
};
inline constexpr FwpLayer kFwpLayers[] = {
    {&kFwpmLayerAleAuthConnectV4, true, false},
    {&kFwpmLayerAleAuthRecvAcceptV4, false, false},
    {&kFwpmLayerAleAuthConnectV6, true, true},
    {&kFwpmLayerAleAuthRecvAcceptV6, false, true},
};
// The layer of key; nullptr for one that is not an ALE layer above.
const FwpLayer* FwpLayerOf(const Guid& key);

// A filter's conditions by field: the filter matches when every field has
// a condition that holds.
std::map<Guid, std::vector<const FwpmFilterCondition0*>> FwpConditionsByField(const FwpmFilter0& f);

// A connection as the ALE layers see it, for the rule evaluator.
struct FwpConnection {
  bool receive = false;  // the receive/accept layer; else connect
  base::IPAddr remote;   // its family picks the IPv4 or IPv6 layer
  std::vector<uint8_t> appId;
  uint64_t localInterface = 0;  // LUID
  bool loopback = false;
  uint8_t protocol = 0;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint8_t icmpType = 0;  // for protocols 1 and 58; seen in the local port's field
};

struct FwpVerdict {
  bool block = false;
  uint64_t filterId = 0;  // the deciding filter; 0: nothing matched (permit)
  std::string filterName;
};

// Everything the engine holds, by key and by id.
struct FwpState {
  std::map<Guid, FwpmProvider0> providers;
  std::map<Guid, FwpmSublayer0> sublayers;
  std::map<uint64_t, FwpmFilter0> filters;  // by id, in the order added
  bool operator==(const FwpState&) const = default;
};

// Safe for use from several tasks. A transaction holds the engine for its
// session: other sessions' changes wait until it ends.
class EmulatedFilteringPlatform : public FilteringPlatform {
 public:
  uint32_t FwpmEngineOpen0(uint32_t authnService, const FwpmSession0& session,
                           FwpHandle* engine) override;
  uint32_t FwpmEngineClose0(FwpHandle engine) override;
  uint32_t FwpmTransactionBegin0(FwpHandle engine, uint32_t flags) override;
  uint32_t FwpmTransactionCommit0(FwpHandle engine) override;
  uint32_t FwpmTransactionAbort0(FwpHandle engine) override;
  uint32_t FwpmProviderAdd0(FwpHandle engine, const FwpmProvider0& provider) override;
  uint32_t FwpmProviderDeleteByKey0(FwpHandle engine, const Guid& key) override;
  uint32_t FwpmSubLayerAdd0(FwpHandle engine, const FwpmSublayer0& sublayer) override;
  uint32_t FwpmSubLayerDeleteByKey0(FwpHandle engine, const Guid& key) override;
  uint32_t FwpmFilterAdd0(FwpHandle engine, const FwpmFilter0& filter, uint64_t* id) override;
  uint32_t FwpmFilterDeleteById0(FwpHandle engine, uint64_t id) override;
  uint32_t FwpmFilterDeleteByKey0(FwpHandle engine, const Guid& key) override;
  uint32_t FwpmFilterGetByKey0(FwpHandle engine, const Guid& key, FwpmFilter0** filter) override;
  uint32_t FwpmFilterCreateEnumHandle0(FwpHandle engine, FwpHandle* enumHandle) override;
  uint32_t FwpmFilterEnum0(FwpHandle engine, FwpHandle enumHandle, uint32_t numEntriesRequested,
                           FwpmFilter0*** entries, uint32_t* numEntriesReturned) override;
  uint32_t FwpmFilterDestroyEnumHandle0(FwpHandle engine, FwpHandle enumHandle) override;
  void FwpmFreeMemory0(void** p) override;
  uint32_t FwpmGetAppIdFromFileName0(const std::u16string& fileName, FwpByteBlob** appId) override;

  // The application id the emulation gives a program path.
  static std::vector<uint8_t> AppIdOf(const std::string& path);

  // Faults, by call: "open", "close", "begin", "commit", "abort",
  // "provideradd", "providerdelete", "sublayeradd", "sublayerdelete",
  // "filteradd", "filterdeleteid", "filterdeletekey", "filterget",
  // "enumcreate", "enum", "enumdestroy", "appid". Fail fails every call of
  // the kind (kNoError stops it); FailNth only the n-th from now on, once.
  void Fail(const std::string& call, uint32_t code);
  void FailNth(const std::string& call, int n, uint32_t code);
  int Calls(const std::string& call);

  // A restart of the machine: sessions end, open transactions are lost and
  // only persistent objects stay.
  void Reboot();
  void Clear();
  // Seeding and inspection.
  void Seed(FwpState state);
  // Seeds only while no transaction is open; false otherwise.
  bool SeedIfIdle(FwpState state);

  // Where the state goes when it becomes final: at a transaction's commit
  // and after each change made outside one, called under the engine's lock
  // with the new state. An answer other than kNoError undoes the change (the
  // whole transaction) and is the call's answer.
  void SetCommitSink(std::function<uint32_t(const FwpState&)> sink);
  FwpState State();
  // Engine handles open and WFP allocations not given back.
  int OpenSessions();
  int Outstanding();

  // What WFP does with the connection: in each sublayer the matching filter
  // of the highest weight decides; sublayers go by weight, highest first; a
  // block wins over a permit unless that permit cleared the action right.
  FwpVerdict Evaluate(const FwpConnection& c);

 private:
  struct session {
    bool inTxn = false;
    FwpState before;  // the state at the transaction's begin
  };
  struct enumeration {
    FwpHandle engine = 0;
    std::vector<FwpmFilter0> filters;
    size_t next = 0;
  };
  // Counts the call, waits while another session holds a transaction, and
  // answers the session's state: kNoError, a fault or kErrorInvalidHandle.
  uint32_t enterLocked(std::unique_lock<std::mutex>& lock, const std::string& call,
                       FwpHandle engine, bool change);
  void* allocLocked(std::function<void()> release, void* p);
  // A change outside a transaction is a transaction of its own: the state
  // before it, to restore when the sink refuses; nullopt inside one.
  std::optional<FwpState> implicitLocked(FwpHandle engine);
  uint32_t settleLocked(std::optional<FwpState> before);
  void seedLocked(FwpState state);

  std::mutex mu_;  // guards everything below
  std::condition_variable txnDone_;
  FwpState state_;
  uint64_t nextFilterId_ = 1;
  uint64_t nextKey_ = 1;
  FwpHandle nextHandle_ = 1;
  std::map<FwpHandle, session> sessions_;
  FwpHandle txnOwner_ = 0;
  std::map<FwpHandle, enumeration> enums_;
  std::map<void*, std::function<void()>> allocations_;
  CallFaults faults_;
  std::function<uint32_t(const FwpState&)> sink_;
};

// The platform the system uses: the emulated host's unless another was set
// (the machine's own, on Linux); nullptr goes back to the emulated one.
FilteringPlatform& SystemFilteringPlatform();
void SetSystemFilteringPlatform(FilteringPlatform* platform);
EmulatedFilteringPlatform& EmulatedHostFilteringPlatform();

}  // namespace win
