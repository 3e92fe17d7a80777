/*
 * Changes the session's own filtering-platform objects and reports whether the full block is in
 * force. Each changing call takes the package lock, opens its own engine session and, except when
 * deleting a node pair, makes its edits inside one transaction. The two installers first collect
 * everything that can fail without touching the platform, then swap the old filters for the new
 * set. No state is kept here between calls: what exists is asked of the platform each time.
 */
#include "internal/guard/wfp.h"

#include "internal/guard/lock_order.h"
#include "internal/guard/wfp_objects.h"

namespace jux::guard {

namespace {

// Held across the whole of every change, engine opening included; nothing
// else of the system is called under it.
RankedMutex& wfpLock() {
  static RankedMutex* mu = new RankedMutex(LockRank::kWfp);  // lives for the process
  return *mu;
}

// XOR with 0 leaves the key as it is and XOR with 1 flips the lowest bit, so a last byte of 0x06
// gives 0x06 and 0x07. Adding and deleting a pair must both derive keys here, or a permit would be
// left behind.
Guid pairKey(const Guid& key, int i) {
  Guid k = key;
  k[15] = uint8_t(k[15] ^ i);
  return k;
}

}  // namespace

base::Status wfpInstall(uint64_t tunnelLUID, const std::vector<base::IPAddr>& nodes) {
  std::lock_guard lock(wfpLock());
  ASSIGN_OR_RETURN(wfpEngine eng, wfpEngine::open());
  // Never a kill switch without the permits of the system's own program.
  ASSIGN_OR_RETURN(AppID app, appID());
  ASSIGN_OR_RETURN(std::vector<uint64_t> own, eng.ourFilters());
  std::vector<wfpRule> rules = killSwitchRules(app.blob(), tunnelLUID, nodes);
  return eng.txn([&]() -> base::Status {
    // Deleting and adding share the transaction, so a rule that fails to go in does not leave the
    // machine with half a set.
    RETURN_IF_ERROR(eng.deleteFilters(own));
    RETURN_IF_ERROR(eng.addBase());
    for (const auto& r : rules) {
      if (r.key != Guid{}) RETURN_IF_ERROR(eng.deleteByKey(r.key));
      RETURN_IF_ERROR(eng.addRule(r));
    }
    return base::Ok();
  });
}

base::Status wfpInstallDNS(uint64_t tunnelLUID) {
  std::lock_guard lock(wfpLock());
  // Asked under the lock, so that a kill switch another task installs is
  // never replaced by the weaker guard.
  if (wfpActive()) return base::Ok();
  ASSIGN_OR_RETURN(wfpEngine eng, wfpEngine::open());
  ASSIGN_OR_RETURN(AppID app, appID());
  ASSIGN_OR_RETURN(std::vector<uint64_t> own, eng.ourFilters());
  std::vector<wfpRule> rules = dnsGuardRules(app.blob(), tunnelLUID);
  return eng.txn([&]() -> base::Status {
    RETURN_IF_ERROR(eng.deleteFilters(own));
    RETURN_IF_ERROR(eng.addBase());
    for (const auto& r : rules) RETURN_IF_ERROR(eng.addRule(r));
    return base::Ok();
  });
}

base::Status wfpAllowNode(const base::IPAddr& node, const win::Guid& key) {
  std::lock_guard lock(wfpLock());
  ASSIGN_OR_RETURN(wfpEngine eng, wfpEngine::open());
  return eng.txn([&]() -> base::Status {
    for (int i = 0; i < 2; i++) {
      wfpRule r;
      r.key = pairKey(key, i);
      r.name = "JUX: нода " + node.String();
      r.layer = kLayersV4[size_t(i)];
      r.weight = 12;
      r.conds = {condNet(base::Prefix(node, 32))};
      // No deletion first: a key already in use fails the pair whole.
      RETURN_IF_ERROR(eng.addRule(r));
    }
    return base::Ok();
  });
}

base::Status wfpDeleteNode(const win::Guid& key) {
  std::lock_guard lock(wfpLock());
  ASSIGN_OR_RETURN(wfpEngine eng, wfpEngine::open());
  for (int i = 0; i < 2; i++) {
    uint32_t code =
        win::SystemFilteringPlatform().FwpmFilterDeleteByKey0(eng.handle(), pairKey(key, i));
    // The two deletions are separate, so the first may succeed and the second fail. Accepting a
    // missing filter lets the same call be repeated until both are gone.
    if (code != win::kNoError && code != win::kFwpErrFilterNotFound) {
      return base::Fail(base::Errorf("WFP: снять пропуск ноды").Wrap(win::Error(code)));
    }
  }
  return base::Ok();
}

base::Result<bool> wfpRemove() {
  std::lock_guard lock(wfpLock());
  ASSIGN_OR_RETURN(wfpEngine eng, wfpEngine::open());
  ASSIGN_OR_RETURN(std::vector<uint64_t> own, eng.ourFilters());
  bool found = !own.empty();
  win::FilteringPlatform& fwp = win::SystemFilteringPlatform();
  base::Status s = eng.txn([&]() -> base::Status {
    // The order matters: the platform refuses to delete a sublayer or provider that other objects
    // still refer to.
    RETURN_IF_ERROR(eng.deleteFilters(own));
    uint32_t code = fwp.FwpmSubLayerDeleteByKey0(eng.handle(), kSublayerKey);
    if (code == win::kNoError) {
      found = true;
    } else if (code != win::kFwpErrSublayerNotFound) {
      return base::Fail(base::Errorf("WFP: снять подслой").Wrap(win::Error(code)));
    }
    code = fwp.FwpmProviderDeleteByKey0(eng.handle(), kProviderKey);
    if (code == win::kNoError) {
      found = true;
    } else if (code != win::kFwpErrProviderNotFound) {
      return base::Fail(base::Errorf("WFP: снять провайдер").Wrap(win::Error(code)));
    }
    return base::Ok();
  });
  // On failure the flag may already be set by a step inside the transaction, so the error is
  // returned before it is read.
  if (!s) return base::Fail(s.error());
  return found;
}

// Takes no lock, which lets wfpInstallDNS call it while holding the lock.
bool wfpActive() {
  auto eng = wfpEngine::open();
  if (!eng) return false;
  win::FilteringPlatform& fwp = win::SystemFilteringPlatform();
  for (const Guid& key : kBlockAllKeys) {
    win::FwpmFilter0* f = nullptr;
    if (fwp.FwpmFilterGetByKey0(eng->handle(), key, &f) != win::kNoError) return false;
    void* mem = f;
    fwp.FwpmFreeMemory0(&mem);
  }
  return true;
}

}  // namespace jux::guard
