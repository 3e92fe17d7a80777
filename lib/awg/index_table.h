// The receiver indices we hand out: each names either a handshake in
// progress (its peer) or a keypair. Incoming responses, cookie replies and
// transport packets find their state here. Safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace awg {

class Peer;
struct Keypair;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while it names a handshake
  };
  // A fresh random index that names peer's handshake.
  uint32_t NewIndexForHandshake(const std::shared_ptr<Peer>& peer);
  // Makes index name keypair (the handshake became a session).
  void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void Delete(uint32_t index);
  // A null peer when the index is unknown.
  Entry Lookup(uint32_t index);

 private:
  struct Slot {
    std::weak_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
  };
  std::mutex mu_;  // guards table_
  std::unordered_map<uint32_t, Slot> table_;
};

}  // namespace awg
