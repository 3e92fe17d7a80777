// The filtering platform on Linux: the objects live in the in-memory engine,
// and the filters in force become one nftables table of ours ("inet jux"),
// rewritten whole in one nft transaction each time the engine's state
// becomes final. The table also carries the objects themselves, so that
// another process (a new start after a crash, `juxd -cleanup`) finds what is
// in force; with the table gone (a reboot) nothing of ours is.
//
// How WFP's terms map:
//   connect layers       the output hook; replies of connections let in pass
//   receive/accept       the input hook; replies of connections let out pass
//   sublayers            one chain each, by weight, highest first
//   filters              rules in the order of weight (highest first), then
//                        of id; block drops, a permit that clears the action
//                        right accepts, another permit leaves the sublayer
//   the app id           the running program's own id only: its sockets,
//                        known by the cgroup the process keeps to itself
//                        and the mark they carry (kServiceSocketMark); any
//                        other id matches nothing
//   the interface        its index, taken from the LUID
//   the loopback flag    the "lo" interface
// Every rule counts what it matched and names its filter ("filter <id>").
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/win/fwp.h"
#include "lib/win/run_program.h"

namespace win {

// The mark the service's own sockets carry (SO_MARK). Any process with
// CAP_NET_RAW may set a mark (CAP_NET_ADMIN before Linux 5.17), ping among
// them, so it stands for the service only together with the service's
// cgroup.
inline constexpr uint32_t kServiceSocketMark = 3166;

// A cgroup (v2) as nft names it: the path under /sys/fs/cgroup, and its
// depth in the cgroup hierarchy.
struct NftCgroup {
  std::string path;
  int level = 0;
};

struct NftRulesetOptions {
  std::string table = "jux";
  std::vector<uint8_t> ownAppId;  // the app id that cgroup and mark stand for
  uint32_t mark = kServiceSocketMark;
  NftCgroup cgroup;  // empty path: none could be had, and the mark stands alone
};

// Puts the process in a cgroup of its own (once per process), "jux" under
// the one it was started in, locked (cgroup_lock.h) for the service's
// account (JUX_CGROUP_USER, "_jux" by default, made when missing): no other
// program's sockets can be made in it, not even a program of root that
// holds no CAP_DAC_OVERRIDE. An error says why there is none.
base::Result<NftCgroup> ServiceCgroup();

// At the end of the process: moves it back to the cgroup it was started in
// and removes the service's cgroup, unless another process of the service
// is still in it. Nothing once the process is out, or was never in.
void LeaveServiceCgroup();

// The nft script that makes the table say exactly `state`: the old table
// goes and the new one comes in the same transaction; with nothing in the
// state the table only goes.
std::string NftRuleset(const FwpState& state, const NftRulesetOptions& opts);

// The engine's objects as text that fits nft comments (base64), and back.
std::string EncodeFwpState(const FwpState& state);
base::Result<FwpState> DecodeFwpState(std::string_view text);

class NftFilteringPlatform : public FilteringPlatform {
 public:
  struct Options {
    // A named network namespace; "" for the process's own. nft runs in it
    // with the process's own mounts, so that it sees the cgroups.
    std::string netns;
    std::string table = "jux";
    std::string nft = "/usr/sbin/nft";
  };
  NftFilteringPlatform() : NftFilteringPlatform(Options{}) {}
  explicit NftFilteringPlatform(Options opts);

  // Opening reads what the table holds now.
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

  // The objects the table holds now; nothing when there is no table.
  base::Result<FwpState> Load();

 private:
  uint32_t apply(const FwpState& state);
  std::vector<uint8_t> ownAppId();

  Options opts_;
  EmulatedFilteringPlatform engine_;
  // Held across an open; the first one writes the table found again, so
  // that the permits of a program that ran before stand for this one.
  std::mutex openMu_;
  bool rebound_ = false;  // guarded by openMu_
};

// Runs nft (by full path, in netns when one is named, through nsenter) with
// args and the script on its standard input; its exit status and
// everything it wrote.
using NftOutput = ProgramOutput;
base::Result<NftOutput> RunNft(const std::string& nft, const std::string& netns,
                               const std::vector<std::string>& args, std::string_view script);

}  // namespace win
