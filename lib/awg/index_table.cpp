/*
 * Hands out random 32-bit indices and maps each one to a weakly held peer and, once its handshake
 * completes, to a keypair.
 */
#include "lib/awg/index_table.h"

#include "lib/awg/crypto.h"

namespace awg {

uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lk(mu_);
  for (;;) {
    uint32_t index = RandomUint32();
    // Zero stays reserved because Delete takes it to mean no index; a collision simply draws
    // again.
    if (index == 0 || table_.contains(index)) continue;
    table_[index] = Slot{peer, nullptr};
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::lock_guard lk(mu_);
  auto it = table_.find(index);
  if (it != table_.end()) it->second.keypair = keypair;
}

void IndexTable::Delete(uint32_t index) {
  if (index == 0) return;
  std::lock_guard lk(mu_);
  table_.erase(index);
}

IndexTable::Entry IndexTable::Lookup(uint32_t index) {
  std::lock_guard lk(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return {};
  // The peer may have been destroyed since, in which case lock() yields null although the slot
  // still exists.
  return Entry{it->second.peer.lock(), it->second.keypair};
}

}  // namespace awg
