// The package's locks and the one order in which a task may take them:
//
//   transaction  ->  journal  ->  tracked routes  ->  filtering platform
//
// A task holding one of them takes only later ones. A transaction holds its
// lock across its steps and their undos, which take the tracked-route and
// filtering-platform locks; the journal's lock guards the list and the file
// only and is never held while an undo runs; nothing calls back into a
// transaction. RankedMutex checks the order on every lock and stops the
// program at the first inversion, so that a deadlock shows up as a crash
// with a message in the first test that takes the wrong path.
#pragma once

#include <cstdint>
#include <mutex>

namespace jux::guard {

enum class LockRank : uint8_t { kTx = 1, kJournal = 2, kTracked = 3, kWfp = 4 };

class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock();
  void unlock();

 private:
  std::mutex mu_;
  const LockRank rank_;
};

// Whether the calling task holds a lock of this rank.
bool lockHeld(LockRank rank);

}  // namespace jux::guard
