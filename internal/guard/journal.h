// The journal of network changes and the transactions that record into it.
//
// Every change to the machine's network is a step of a transaction whose
// undo (an Action) is written to the journal file before the step runs, so
// that no change is ever in force without its undo on disk. A clean stop
// rolls the transaction back; after a crash the next start replays what the
// journal still holds, newest first. An undo leaves the journal only once it
// has run: an interrupted replay leaves the rest on disk, and a failed undo
// stays recorded for the next start.
//
// The service opens one Journal for the whole process; each session begins
// one Tx on it. Any task may use the journal; a Tx serialises its own
// callers. Lock order: lock_order.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/guard/lock_order.h"
#include "lib/base/error.h"

namespace jux::guard {

// One undo: the unit of the journal and of a transaction's steps.
struct Action {
  std::string Kind;                         // what the undo does (undo.h)
  std::map<std::string, std::string> Args;  // what it needs: a LUID, a prefix, a key
  std::string Desc;                         // the step's description, for messages only

  template <class F>
  void Fields(F& f) {
    f.Record("Action").Put("kind", Kind).Opt("args", Args).Put("desc", Desc);
  }
};

// The same undo: equal kinds and arguments; the description does not count.
inline bool same(const Action& a, const Action& b) { return a.Kind == b.Kind && a.Args == b.Args; }

// What a replay did.
struct Replayed {
  std::vector<std::string> done;  // descriptions of the undone steps, in the order undone
  std::vector<Action> kept;       // the actions of the kinds asked to be kept
  std::vector<base::Error> errs;  // "<description>: <cause>" per failed undo
};

class Tx;

class Journal : public std::enable_shared_from_this<Journal> {
 public:
  // A transaction on this journal; it keeps the journal alive.
  std::unique_ptr<Tx> Begin(std::string name);
  // Whether any recorded action has this kind.
  bool Has(std::string_view kind);
  // The recorded actions, oldest first.
  std::vector<Action> Pending();
  // Undoes every recorded action of the kind, whoever recorded it, newest
  // first; each leaves the journal once its undo has succeeded.
  std::vector<base::Error> Release(std::string_view kind);
  // Undoes every recorded action, newest first.
  Replayed Replay();
  // Undoes every recorded action not of the kinds to keep; the kept ones
  // stay recorded and are returned.
  Replayed ReplayKeeping(const std::vector<std::string>& keep);

  const std::string& Path() const { return path_; }

 private:
  friend class Tx;
  friend base::Result<std::shared_ptr<Journal>> Open(const std::string& path);
  explicit Journal(std::string path) : path_(std::move(path)) {}

  // A recorded action. While its undo runs the entry is marked and counts
  // as gone for everyone else (Has, Pending, push, other undos), yet stays
  // in the file until the undo has succeeded.
  struct entry {
    Action action;
    uint64_t id = 0;
    bool undoing = false;
  };
  struct pushed {
    bool added = false;
    uint64_t id = 0;  // the entry added, or the one already recorded
    base::Error err;  // the write failed; the action stays in the list all the same
  };
  pushed push(const Action& a);
  // Marks the newest recorded action that is the same as a for its undo;
  // returns its id, 0 when there is none.
  uint64_t take(const Action& a);
  // After the undo of a taken entry: a success forgets it; a failure
  // records it again (once: a same action recorded meanwhile stands for it).
  // Whether the entry stays recorded.
  bool settle(uint64_t id, bool undone);
  // Takes the entries that match, runs their undos newest first and settles
  // each. The lock is not held while an undo runs.
  void undoMatching(const std::function<bool(const Action&)>& match, Replayed& out);
  void persistLocked();
  base::Status writeLocked();

  const std::string path_;  // empty: kept in memory only

  RankedMutex mu_{LockRank::kJournal};  // guards entries_, nextId_ and every write of the file
  std::vector<entry> entries_;          // oldest first
  uint64_t nextId_ = 1;
};

// Reads the journal file; a missing or empty file, or "null", is an empty
// journal. An empty path gives a journal that is never written.
base::Result<std::shared_ptr<Journal>> Open(const std::string& path);

// A transaction: the steps one session made, with the undos it owns. It owns
// an undo it recorded itself; an undo someone else recorded first (another
// transaction, a kill switch kept from the last run) is left to its owner.
class Tx {
 public:
  ~Tx();
  // Records the undo, then runs the step. A step that fails has the undo of
  // a change it owns run at once.
  base::Status Do(std::string_view name, const std::function<base::Status()>& step, Action undo);
  // Closes the transaction and undoes its steps, newest first.
  std::vector<base::Error> Rollback();
  // As Rollback, but steps of the kinds to keep are neither undone nor
  // taken out of the journal.
  std::vector<base::Error> RollbackKeeping(const std::vector<std::string>& keep);
  // Drops the kinds from the steps and releases them in the journal; the
  // transaction stays open.
  std::vector<base::Error> Release(const std::vector<std::string>& kinds);
  // The descriptions of the steps, oldest first.
  std::vector<std::string> Steps();

  const std::string& Name() const { return name_; }

 private:
  friend class Journal;
  Tx(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  bool ownsLocked(const Action& a) const;

  const std::string name_;
  const std::shared_ptr<Journal> journal_;

  RankedMutex mu_{LockRank::kTx};  // guards the members below; held across each Do and rollback
  std::vector<Action> applied_;    // the undos of the steps it owns, oldest first
  // The journal entries of its own failed steps whose undo failed too: they
  // stay recorded for the next start, and are its own again when the same
  // step later succeeds.
  std::vector<uint64_t> leftover_;
  bool closed_ = false;
};

}  // namespace jux::guard
