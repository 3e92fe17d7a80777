/*
 * Keeps the list of undos in memory and in a JSON file that is replaced as a whole at each write.
 * Tx::Do pushes an undo to disk, runs the step and then remembers the undo as applied. Every undo
 * of a recorded entry follows one path: the entry is marked as undoing under the journal's lock,
 * the undo runs with that lock released, and settle then drops the entry or makes it available
 * again. Marked entries are still written to the file, so a crash in the middle of an undo leaves
 * it for the next replay. A transaction takes its own lock first and the journal's inside it.
 */
#include "internal/guard/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/guard/calls.h"
#include "internal/guard/undo.h"
#include "lib/base/json.h"

namespace jux::guard {

namespace {

bool kindIn(const std::string& kind, const std::vector<std::string>& kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// "<description>: <cause>", the form of every failed undo.
base::Error undoFailed(const Action& a, const base::Error& cause) {
  return base::Errorf("{}", a.Desc).Wrap(cause);
}

base::Status runUndo(const Action& a) {
  // An undo takes locks of its own that rank after the journal's; under the
  // journal's lock it would also stall every recorder for the time of a
  // system call.
  if (lockHeld(LockRank::kJournal)) {
    std::fprintf(stderr, "guard: undo %s run under the journal's lock\n", a.Kind.c_str());
    std::abort();
  }
  return undo()(a.Kind, a.Args, a.Desc);
}

// Works upward until a folder exists, then creates downward: with only /a present, /a/b/c makes b
// and then c. An empty path, the parent of a bare relative name, ends the recursion as success.
base::Status mkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::FromErrno(ENOTDIR, "mkdir " + dir.string()));
  }
  RETURN_IF_ERROR(mkdirAll(dir.parent_path()));
  // Another process may create the folder between the stat and this call, which is as good as
  // having made it here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::FromErrno(errno, "mkdir " + dir.string()));
  }
  return base::Ok();
}

// Makes the folder's own entries (a rename, a deletion) durable.
base::Status syncDir(const std::filesystem::path& dir) {
  // A journal path without a folder part has an empty parent, which means the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + dir.string()));
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::FromErrno(e, "sync " + dir.string()));
  return base::Ok();
}

// Truncates whatever is there, so a temporary file left by a crash is simply overwritten.
base::Status writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + path));
  auto fail = [&](int e, std::string_view op) {
    ::close(fd);
    return base::Fail(base::FromErrno(e, std::string(op) + " " + path));
  };
  // A write may accept fewer bytes than offered, so the loop goes on from where the last one
  // stopped; an interrupted call is repeated without moving on.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, "write");
    off += size_t(n);
  }
  // On disk before the rename: a crash must leave the old journal or the
  // new one, never an empty file in its place.
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (::close(fd) != 0) return base::Fail(base::FromErrno(errno, "close " + path));
  return base::Ok();
}

}  // namespace

// An empty path, a missing file and a file of zero length all give an empty journal. A file that
// does not decode is an error, so its undos are not silently passed over.
base::Result<std::shared_ptr<Journal>> Open(const std::string& path) {
  // Must be owned by a shared_ptr from the start, since Begin hands out shared_from_this().
  std::shared_ptr<Journal> j(new Journal(path));
  if (path.empty()) return j;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return j;
    return base::Fail(base::FromErrno(errno, "open " + path));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  if (text.empty()) return j;
  std::vector<Action> actions;
  if (base::Status s = base::DecodeJSON(text, actions); !s) {
    return base::Fail(base::Errorf("guard: журнал {} повреждён", path).Wrap(s.error()));
  }
  // Ids exist only in memory and are given out afresh in file order, oldest undo first.
  for (auto& a : actions) j->entries_.push_back({std::move(a), j->nextId_++, false});
  return j;
}

// The transaction holds a shared pointer, so the journal outlives every transaction begun on it.
std::unique_ptr<Tx> Journal::Begin(std::string name) {
  return std::unique_ptr<Tx>(new Tx(std::move(name), shared_from_this()));
}

// An entry whose undo is running no longer counts as recorded.
bool Journal::Has(std::string_view kind) {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const entry& e) { return !e.undoing && e.action.Kind == kind; });
}

std::vector<Action> Journal::Pending() {
  std::lock_guard lock(mu_);
  std::vector<Action> out;
  for (const auto& e : entries_) {
    if (!e.undoing) out.push_back(e.action);
  }
  return out;
}

std::vector<base::Error> Journal::Release(std::string_view kind) {
  Replayed out;
  undoMatching([&](const Action& a) { return a.Kind == kind; }, out);
  return std::move(out.errs);
}

Replayed Journal::Replay() { return ReplayKeeping({}); }

Replayed Journal::ReplayKeeping(const std::vector<std::string>& keep) {
  Replayed out;
  undoMatching(
      [&](const Action& a) {
        if (!kindIn(a.Kind, keep)) return true;
        // The match function runs under the journal's lock and must not call back into the
        // journal. Kept actions are collected oldest first and stay recorded.
        out.kept.push_back(a);
        return false;
      },
      out);
  return out;
}

// Marking every match in one pass means two concurrent calls never undo the same entry twice. The
// undos run from copies, because others may add or erase entries while the lock is free. They run
// newest first, since later steps may rest on earlier ones, and a failure does not stop the rest.
void Journal::undoMatching(const std::function<bool(const Action&)>& match, Replayed& out) {
  std::vector<entry> taken;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e.undoing || !match(e.action)) continue;
      e.undoing = true;
      taken.push_back(e);
    }
  }
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    base::Status s = runUndo(it->action);
    settle(it->id, bool(s));
    if (s) {
      out.done.push_back(it->action.Desc);
    } else {
      out.errs.push_back(undoFailed(it->action, s.error()));
    }
  }
}

// An equal action already recorded is reused: the caller gets its id, with added false, and
// nothing is written. An equal one that is being undone does not count, because its entry may
// vanish at any moment, so a second entry is made.
Journal::pushed Journal::push(const Action& a) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (!e.undoing && same(e.action, a)) return {false, e.id, {}};
  }
  uint64_t id = nextId_++;
  entries_.push_back({a, id, false});
  // Written before returning, so the caller can start its step knowing whether the undo reached
  // the disk.
  return {true, id, base::ErrOf(writeLocked())};
}

// Claims the newest matching entry, so no one else undoes it meanwhile. Returns 0 if there is
// none, and callers then skip settle.
uint64_t Journal::take(const Action& a) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->undoing && same(it->action, a)) {
      it->undoing = true;
      return it->id;
    }
  }
  return 0;
}

// Returns true only if the entry stays recorded because its undo failed. If the same action was
// recorded again meanwhile, the old entry goes even after a failure: with 3 being undone and 5
// pushed for the same action, a failed undo erases 3, and 5 still carries the undo.
bool Journal::settle(uint64_t id, bool undone) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  if (!undone) {
    bool recordedAgain = std::any_of(entries_.begin(), entries_.end(), [&](const entry& e) {
      return !e.undoing && same(e.action, it->action);
    });
    if (!recordedAgain) {
      // No write is needed: the file lists entries under undo like the others.
      it->undoing = false;
      return true;
    }
  }
  entries_.erase(it);
  persistLocked();
  return false;
}

void Journal::persistLocked() {
  // The list in memory stays right; the next write that succeeds brings the
  // file up to date.
  (void)writeLocked();
}

// Callers hold mu_. An empty path means a journal in memory only.
base::Status Journal::writeLocked() {
  if (path_.empty()) return base::Ok();
  std::filesystem::path target(path_);
  std::filesystem::path dir = target.parent_path();
  // With nothing left to undo the file is removed, which Open reads as an empty journal. One that
  // is already missing is fine.
  if (entries_.empty()) {
    if (::unlink(path_.c_str()) != 0) {
      if (errno == ENOENT) return base::Ok();
      return base::Fail(base::FromErrno(errno, "remove " + path_));
    }
    return syncDir(dir);
  }
  std::vector<Action> actions;
  actions.reserve(entries_.size());
  for (const auto& e : entries_) actions.push_back(e.action);
  ASSIGN_OR_RETURN(std::string text, base::MarshalJSON(actions, {.indent = 2}));
  RETURN_IF_ERROR(mkdirAll(dir));
  // Beside the target, so the rename stays within one file system and replaces the journal in a
  // single step.
  std::string tmp = path_ + ".tmp";
  if (base::Status s = writeFile(tmp, text); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(e, "rename " + tmp + " " + path_));
  }
  // The rename itself is durable only once the folder has been synced.
  return syncDir(dir);
}

// ---- transactions ----

// A dropped transaction leaves its undos for the next start; the routes it
// borrowed are no longer needed by anyone.
Tx::~Tx() { returnBorrowed(*this); }

bool Tx::ownsLocked(const Action& a) const {
  return std::any_of(applied_.begin(), applied_.end(), [&](const Action& b) { return same(a, b); });
}

// The transaction's lock is held through the step and its undo, so the steps of one transaction
// run one at a time and a rollback waits for the current one.
base::Status Tx::Do(std::string_view name, const std::function<base::Status()>& step, Action a) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::Errorf("guard: транзакция уже завершена"));
  if (a.Desc.empty()) a.Desc = std::string(name);

  Journal::pushed p = journal_->push(a);
  if (p.err) {
    return base::Fail(base::Errorf("guard: не записать журнал перед шагом «{}»", name).Wrap(p.err));
  }
  // The undo left recorded by an earlier failure of this same step is still
  // this transaction's own.
  auto left = std::find(leftover_.begin(), leftover_.end(), p.id);
  // If the action was already recorded by someone else, this transaction owns nothing: a failed
  // step is not undone here and a successful one is not added to applied_, so the existing change
  // stays with its recorder.
  bool owned = p.added || ownsLocked(a) || left != leftover_.end();

  base::Status s = step();
  if (!s) {
    if (owned) {
      // The step may have made part of its change. An undo that fails stays
      // recorded, so the next start finishes it.
      uint64_t id = journal_->take(a);
      base::Status u = runUndo(a);
      bool stays = id != 0 && journal_->settle(id, bool(u));
      if (left != leftover_.end()) leftover_.erase(left);
      // Remembered so that a retry owns the entry again. Say id 4 is pushed, and the step and its
      // undo both fail: 4 goes to leftover_. The retry's push returns 4 with added false, the
      // lookup finds it, and on success the action moves to applied_.
      if (stays && !ownsLocked(a)) leftover_.push_back(id);
    }
    return base::Fail(base::Errorf("{}", name).Wrap(s.error()));
  }
  if (left != leftover_.end()) leftover_.erase(left);
  if (owned) applied_.push_back(std::move(a));
  return base::Ok();
}

std::vector<base::Error> Tx::Rollback() { return RollbackKeeping({}); }

// Closes the transaction first, so no later Do can add to it. Undos run newest first, and one that
// fails does not stop the others. Kept kinds and failed undos remain in the journal after applied_
// is cleared, where Replay or Release can still reach them.
std::vector<base::Error> Tx::RollbackKeeping(const std::vector<std::string>& keep) {
  std::lock_guard lock(mu_);
  closed_ = true;
  std::vector<base::Error> errs;
  for (auto it = applied_.rbegin(); it != applied_.rend(); ++it) {
    if (kindIn(it->Kind, keep)) continue;
    uint64_t id = journal_->take(*it);
    // Runs even when take found no entry, for instance after the journal released that kind
    // itself, so an undo has to cope with a change that is already gone.
    base::Status s = runUndo(*it);
    if (id != 0) journal_->settle(id, bool(s));
    if (!s) errs.push_back(undoFailed(*it, s.error()));
  }
  applied_.clear();
  leftover_.clear();
  returnBorrowed(*this);
  return errs;
}

// The kinds are dropped from applied_ first, so a later rollback does not undo them again. The
// transaction's lock is free while the undos run. The release covers the whole journal, including
// entries of these kinds recorded by others.
std::vector<base::Error> Tx::Release(const std::vector<std::string>& kinds) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(applied_, [&](const Action& a) { return kindIn(a.Kind, kinds); });
  }
  std::vector<base::Error> errs;
  for (const auto& kind : kinds) {
    for (auto& e : journal_->Release(kind)) errs.push_back(std::move(e));
  }
  return errs;
}

// Oldest first, and only steps that succeeded and belong to this transaction.
std::vector<std::string> Tx::Steps() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& a : applied_) out.push_back(a.Desc);
  return out;
}

}  // namespace jux::guard
