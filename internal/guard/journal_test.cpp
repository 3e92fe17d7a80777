/*
 * Drives the journal and its transactions through success, failure and crash, with stub steps and
 * a stub undo executor, so that no test changes the machine's network. A typical test records
 * actions through Tx::Do, runs a rollback, release or replay, then compares the undos the stub was
 * asked for, the entries the Journal lists and the bytes on disk. Opening the same path again
 * stands in for the next start of the service. The executor is process-wide, so the fixture swaps
 * it in SetUp and has to restore it in TearDown.
 */
#include "internal/guard/journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/guard/undo.h"

namespace jux::guard {
namespace {

namespace fs = std::filesystem;

Action act(std::string kind, std::map<std::string, std::string> args, std::string desc = "") {
  return Action{std::move(kind), std::move(args), std::move(desc)};
}

std::vector<std::string> messages(const std::vector<base::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

std::vector<std::string> kinds(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.Kind);
  return out;
}

// A journal in a folder of its own, with the undo executor replaced by one
// that records what it is asked to undo and fails the kinds it is told to.
class JournalTest : public ::testing::Test {
 protected:
  // The folder name joins the process id and a running counter, so neither parallel processes nor
  // successive tests meet in one folder.
  void SetUp() override {
    static std::atomic<int> n{0};
    dir = (fs::temp_directory_path() /
           ("jux-guard-" + std::to_string(::getpid()) + "-" + std::to_string(n++)))
              .string();
    fs::remove_all(dir);
    // The state folder is not created here: the first write of the journal has to make it, and
    // FileBytes checks its mode.
    path = dir + "/state/netjournal.json";
    saved = undo();
    undo() = [this](const std::string& kind, const std::map<std::string, std::string>&,
                    const std::string& desc) -> base::Status {
      // The request is noted before the hook and the failure lookup, so undone lists attempts,
      // failed ones included. Failures are chosen by kind alone, whatever the arguments.
      undone.push_back(kind);
      if (onUndo) onUndo(kind);
      if (auto it = failing.find(kind); it != failing.end()) return base::Fail(it->second);
      return base::Ok();
    };
  }
  void TearDown() override {
    undo() = saved;
    fs::remove_all(dir);
  }

  std::shared_ptr<Journal> open() {
    auto j = Open(path);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? *j : nullptr;
  }
  // The file's bytes, or "<none>".
  std::string file() const {
    if (!fs::exists(path)) return "<none>";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Records the actions oldest first, each as the step of a transaction of
  // its own that is then dropped, as a crash leaves them.
  void record(Journal& j, const std::vector<Action>& actions) {
    for (const auto& a : actions) {
      auto tx = j.Begin("earlier run");
      // ASSERT_TRUE leaves only this helper, not the calling test. The Tx is dropped without a
      // rollback, so a later transaction that uses the same action finds the record as someone
      // else's.
      ASSERT_TRUE(tx->Do(
          a.Desc, [] { return base::Ok(); }, a));
    }
  }

  std::string dir, path;
  UndoFn saved;
  std::vector<std::string> undone;
  std::map<std::string, base::Error> failing;
  // Called inside the undo, while the entry is marked but not yet settled; tests use it to read
  // the file or record a step at that moment.
  std::function<void(const std::string&)> onUndo;
};

const Action kAddr =
    act("addr_del", {{"luid", "1234"}, {"addr", "10.255.0.2/32"}}, "адрес 10.255.0.2/32 на JUX");
const Action kKill =
    act("wfp_off", {{"provider", "{C5EC5EC5-3A11-4B3C-9A57-C5E000000001}"}}, "kill switch");
const Action kRoute = act("route_del", {{"via", "0.0.0.0"}, {"luid", "1234"}, {"dst", "0.0.0.0/1"}},
                          "маршрут 0.0.0.0/1 → JUX");
const Action kSplit = act("app_split_off", {}, "исключения для приложений: по процессам");

TEST_F(JournalTest, FileBytes) {
  auto j = open();
  record(*j, {kAddr, kRoute, kSplit});
  // Two-space indent, sorted args, raw UTF-8, args left out when empty, no
  // newline after the bracket.
  EXPECT_EQ(file(),
            "[\n"
            "  {\n"
            "    \"kind\": \"addr_del\",\n"
            "    \"args\": {\n"
            "      \"addr\": \"10.255.0.2/32\",\n"
            "      \"luid\": \"1234\"\n"
            "    },\n"
            "    \"desc\": \"адрес 10.255.0.2/32 на JUX\"\n"
            "  },\n"
            "  {\n"
            "    \"kind\": \"route_del\",\n"
            "    \"args\": {\n"
            "      \"dst\": \"0.0.0.0/1\",\n"
            "      \"luid\": \"1234\",\n"
            "      \"via\": \"0.0.0.0\"\n"
            "    },\n"
            "    \"desc\": \"маршрут 0.0.0.0/1 → JUX\"\n"
            "  },\n"
            "  {\n"
            "    \"kind\": \"app_split_off\",\n"
            "    \"desc\": \"исключения для приложений: по процессам\"\n"
            "  }\n"
            "]");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits: the file, and below it the folder made for
  // it, are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // What was written reads back the same.
  auto again = open();
  auto pending = again->Pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[1].Desc, kRoute.Desc);
  EXPECT_TRUE(same(pending[1], kRoute));
  EXPECT_TRUE(pending[2].Args.empty());

  // The last action out deletes the file.
  EXPECT_TRUE(again->Replay().errs.empty());
  EXPECT_EQ(file(), "<none>");
}

// A damaged file gives an error and keeps its bytes, so that its undos are not lost to an empty
// journal; a missing file, an empty one and null count as zero actions. Damage includes valid JSON
// of the wrong shape, such as the number 5 where luid needs a text, while an unknown key is
// skipped.
TEST_F(JournalTest, Open) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    size_t actions;
    std::string err;  // a prefix of the error; empty: none
  } cases[] = {
      {"missing", std::nullopt, 0, ""},
      {"empty", "", 0, ""},
      {"null", "null", 0, ""},
      {"truncated", "{", 0, "guard: журнал " + path + " повреждён: "},
      {"an object", R"({"kind": "wfp_off"})", 0, "guard: журнал " + path + " повреждён: "},
      {"a number for a text", R"([{"kind": "route_del", "args": {"luid": 5}}])", 0,
       "guard: журнал " + path + " повреждён: "},
      {"unknown keys", R"([{"kind": "wfp_off", "when": 5, "desc": "kill switch"}])", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    if (c.content) write(*c.content);
    auto j = Open(path);
    if (!c.err.empty()) {
      ASSERT_FALSE(j);
      EXPECT_TRUE(j.error().Message().starts_with(c.err)) << j.error().Message();
      EXPECT_EQ(file(), *c.content);  // left as it was
      continue;
    }
    ASSERT_TRUE(j) << j.error().Message();
    EXPECT_EQ((*j)->Pending().size(), c.actions);
    EXPECT_EQ(file(), c.content.value_or("<none>"));
  }

  // A file that cannot be read is not a corrupt one.
  fs::remove_all(dir);
  // A folder at the journal's path makes the read itself fail, and the system's error number has
  // to survive in the error.
  fs::create_directories(path);
  auto j = Open(path);
  ASSERT_FALSE(j);
  EXPECT_EQ(base::ErrnoOf(j.error()), EISDIR);
}

// The kept action sits between the other two, so the replay has to pass over it and go on:
// route_del, then addr_del.
TEST_F(JournalTest, ReplayKeepingLeavesOnlyTheKeptAction) {
  auto j = open();
  record(*j, {kAddr, kKill, kRoute});
  Replayed r = j->ReplayKeeping({"wfp_off"});
  EXPECT_EQ(undone, (std::vector<std::string>{"route_del", "addr_del"}));
  EXPECT_EQ(r.done, (std::vector<std::string>{kRoute.Desc, kAddr.Desc}));
  EXPECT_EQ(kinds(r.kept), (std::vector<std::string>{"wfp_off"}));
  EXPECT_TRUE(r.errs.empty());
  EXPECT_EQ(file(),
            "[\n"
            "  {\n"
            "    \"kind\": \"wfp_off\",\n"
            "    \"args\": {\n"
            "      \"provider\": \"{C5EC5EC5-3A11-4B3C-9A57-C5E000000001}\"\n"
            "    },\n"
            "    \"desc\": \"kill switch\"\n"
            "  }\n"
            "]");
  EXPECT_TRUE(j->Has("wfp_off"));
  EXPECT_FALSE(j->Has("route_del"));
}

// Each undo leaves the file only once it has run, so a replay cut short
// leaves the rest for the next start.
TEST_F(JournalTest, ReplayShrinksTheFileUndoByUndo) {
  auto j = open();
  record(*j, {kAddr, kRoute, kSplit});
  std::vector<size_t> onDisk;
  // Reopening the file inside the undo shows what a crash at this moment would leave. With three
  // actions the counts are 3, 2, 1: the entry being undone is still on disk, and is gone by the
  // next undo.
  onUndo = [&](const std::string&) { onDisk.push_back((*Open(path))->Pending().size()); };
  Replayed r = j->Replay();
  EXPECT_EQ(undone, (std::vector<std::string>{"app_split_off", "route_del", "addr_del"}));
  EXPECT_EQ(onDisk, (std::vector<size_t>{3, 2, 1}));
  EXPECT_EQ(r.done.size(), 3u);
  EXPECT_EQ(file(), "<none>");
}

TEST_F(JournalTest, ReplayDiesInsideTheSecondUndo) {
  {
    auto j = open();
    record(*j, {kAddr, kRoute, kSplit});
  }
  // The child works on its own copy of the fixture, so its executor and its undos do not show in
  // the parent; what the parent learns comes from the file and the exit status.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int n = 0;
    undo() = [&](const std::string&, const std::map<std::string, std::string>&,
                 const std::string&) -> base::Status {
      // SIGKILL cannot be caught, so no destructor or handler gets to tidy the file. Undo 1 is
      // app_split_off; undo 2 is route_del, which dies before it returns success and so keeps its
      // entry.
      if (++n == 2) ::raise(SIGKILL);
      return base::Ok();
    };
    auto j = Open(path);
    if (j) (*j)->Replay();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  // The first undo (the newest action) finished; the one it died in and the
  // oldest are still recorded.
  auto j = open();
  EXPECT_EQ(kinds(j->Pending()), (std::vector<std::string>{"addr_del", "route_del"}));
  Replayed r = j->Replay();
  EXPECT_TRUE(r.errs.empty());
  EXPECT_EQ(undone, (std::vector<std::string>{"route_del", "addr_del"}));
  EXPECT_EQ(file(), "<none>");
}

// Puts each way of undoing against a route_del that fails. The expected error starts with the
// action's description, not with the short step name passed to Do.
TEST_F(JournalTest, FailedUndosStayRecorded) {
  failing["route_del"] = base::Errorf("Access is denied.");
  struct Case {
    const char* name;
    std::function<std::vector<base::Error>(Journal&, Tx&)> run;
  } cases[] = {
      {"Rollback", [](Journal&, Tx& tx) { return tx.Rollback(); }},
      {"RollbackKeeping", [](Journal&, Tx& tx) { return tx.RollbackKeeping({"wfp_off"}); }},
      {"Release of the journal", [](Journal& j, Tx&) { return j.Release("route_del"); }},
      {"Release of the transaction", [](Journal&, Tx& tx) { return tx.Release({"route_del"}); }},
      {"Replay", [](Journal& j, Tx&) { return j.Replay().errs; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    auto j = open();
    auto tx = j->Begin("connect");
    ASSERT_TRUE(tx->Do(
        "маршрут", [] { return base::Ok(); }, kRoute));
    ASSERT_TRUE(tx->Do(
        "адрес", [] { return base::Ok(); }, kAddr));
    EXPECT_EQ(messages(c.run(*j, *tx)),
              (std::vector<std::string>{"маршрут 0.0.0.0/1 → JUX: Access is denied."}));
    auto pending = j->Pending();
    EXPECT_TRUE(std::any_of(pending.begin(), pending.end(),
                            [](const Action& a) { return same(a, kRoute); }));
    EXPECT_TRUE((*Open(path))->Has("route_del"));  // on disk for the next start
    // In the two release cases the address is still recorded and is undone here; after a rollback
    // or replay none is left. Either way the failed route entry must survive.
    EXPECT_TRUE(j->Release("addr_del").empty());
    EXPECT_TRUE(j->Has("route_del"));
  }
}

// Whoever records an undo first owns it. With the kill switch already recorded, Do still runs the
// step but does not list it in Steps(), so the rollback undoes nothing and the record stays.
TEST_F(JournalTest, OwnedAndSomeoneElsesUndo) {
  struct Case {
    const char* name;
    bool recordedEarlier;
    std::vector<std::string> steps;
    std::vector<std::string> undoneByRollback;
    bool recordedAfter;
  } cases[] = {
      {"recorded by this transaction", false, {"kill switch"}, {"wfp_off"}, false},
      {"kept from the last run", true, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    undone.clear();
    auto j = open();
    if (c.recordedEarlier) record(*j, {kKill});
    auto tx = j->Begin("connect");
    bool ran = false;
    ASSERT_TRUE(tx->Do(
        "kill switch",
        [&] {
          ran = true;
          return base::Ok();
        },
        kKill));
    EXPECT_TRUE(ran);
    EXPECT_EQ(tx->Steps(), c.steps);
    EXPECT_TRUE(tx->Rollback().empty());
    EXPECT_EQ(undone, c.undoneByRollback);
    EXPECT_EQ(j->Has("wfp_off"), c.recordedAfter);
    EXPECT_EQ(file() != "<none>", c.recordedAfter);
  }
}

// A repeated step shares the one journal entry but is listed twice, because the transaction
// already owns that undo. Rollback then asks for route_del once per listed step, so an undo has to
// bear being repeated.
TEST_F(JournalTest, TheSameStepTwice) {
  auto j = open();
  auto tx = j->Begin("connect");
  ASSERT_TRUE(tx->Do(
      "маршрут", [] { return base::Ok(); }, kRoute));
  ASSERT_TRUE(tx->Do(
      "маршрут", [] { return base::Ok(); }, kRoute));
  EXPECT_EQ(j->Pending().size(), 1u);
  EXPECT_EQ(tx->Steps(), (std::vector<std::string>{kRoute.Desc, kRoute.Desc}));
  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_EQ(undone, (std::vector<std::string>{"route_del", "route_del"}));
  EXPECT_EQ(file(), "<none>");
}

// Do returns the step's error under the step's name, even when the undo fails as well. A failed
// step is not listed in Steps(); what is left of it, if its undo fails, is the journal entry.
TEST_F(JournalTest, FailingStep) {
  struct Case {
    const char* name;
    bool recordedEarlier;
    bool undoFails;
    std::vector<std::string> undone;
    bool recordedAfter;
  } cases[] = {
      {"its own undo runs at once", false, false, {"route_del"}, false},
      {"someone else's record stays", true, false, {}, true},
      {"an undo that fails stays recorded", false, true, {"route_del"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    undone.clear();
    failing.clear();
    if (c.undoFails) failing["route_del"] = base::Errorf("Access is denied.");
    auto j = open();
    if (c.recordedEarlier) record(*j, {kRoute});
    auto tx = j->Begin("connect");
    base::Status s = tx->Do(
        "маршрут", [] { return base::Fail(base::Errorf("Element not found.")); }, kRoute);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "маршрут: Element not found.");
    EXPECT_EQ(undone, c.undone);
    EXPECT_TRUE(tx->Steps().empty());
    EXPECT_EQ(j->Has("route_del"), c.recordedAfter);
    EXPECT_EQ(file() != "<none>", c.recordedAfter);
  }
}

// A step that fails and whose undo fails too leaves its undo recorded for
// the next start; when the same step then succeeds, that one record is the
// transaction's own and its rollback takes it away.
TEST_F(JournalTest, AStepThatSucceedsAfterAFailedUndoOwnsItsRecord) {
  auto j = open();
  auto tx = j->Begin("connect");
  failing["route_del"] = base::Errorf("Access is denied.");
  ASSERT_FALSE(tx->Do(
      "маршрут", [] { return base::Fail(base::Errorf("Element not found.")); }, kRoute));
  EXPECT_TRUE(j->Has("route_del"));
  failing.clear();
  // Failing again with an undo that works: the record goes.
  ASSERT_FALSE(tx->Do(
      "маршрут", [] { return base::Fail(base::Errorf("Element not found.")); }, kRoute));
  EXPECT_FALSE(j->Has("route_del"));

  // The same double failure, this time followed by a success. The entry left behind is already in
  // the journal when Do records the undo again, and only the transaction's memory of its leftovers
  // tells it from someone else's.
  failing["route_del"] = base::Errorf("Access is denied.");
  ASSERT_FALSE(tx->Do(
      "маршрут", [] { return base::Fail(base::Errorf("Element not found.")); }, kRoute));
  failing.clear();
  undone.clear();
  ASSERT_TRUE(tx->Do(
      "маршрут", [] { return base::Ok(); }, kRoute));
  EXPECT_EQ(tx->Steps(), (std::vector<std::string>{kRoute.Desc}));
  EXPECT_EQ(j->Pending().size(), 1u);
  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_EQ(undone, (std::vector<std::string>{"route_del"}));
  EXPECT_FALSE(j->Has("route_del"));
  EXPECT_EQ(file(), "<none>");

  // Someone else's record of the same undo stays someone else's.
  record(*j, {kRoute});
  auto other = j->Begin("connect");
  failing["route_del"] = base::Errorf("Access is denied.");
  // The undo is not run for this failed step, as the record belongs to someone else. The
  // transaction gains no claim on it, so the success below is not listed either.
  ASSERT_FALSE(other->Do(
      "маршрут", [] { return base::Fail(base::Errorf("Element not found.")); }, kRoute));
  failing.clear();
  ASSERT_TRUE(other->Do(
      "маршрут", [] { return base::Ok(); }, kRoute));
  EXPECT_TRUE(other->Steps().empty());
  EXPECT_TRUE(other->Rollback().empty());
  EXPECT_TRUE(j->Has("route_del"));
}

TEST_F(JournalTest, NoStepRunsWithoutItsUndoOnDisk) {
  auto j = open();
  // The journal's folder is a file: nothing can be written below it.
  fs::create_directories(dir);
  std::ofstream(dir + "/state") << "not a folder";
  auto tx = j->Begin("connect");
  bool ran = false;
  base::Status s = tx->Do(
      "маршрут 0.0.0.0/1 → JUX",
      [&] {
        ran = true;
        return base::Ok();
      },
      kRoute);
  ASSERT_FALSE(s);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(s.error().Message().starts_with(
      "guard: не записать журнал перед шагом «маршрут 0.0.0.0/1 → JUX»: mkdir "))
      << s.error().Message();
  // The error text names the step and the failed call, while the error number stays readable
  // beneath it: ENOTDIR, since state is a plain file.
  EXPECT_EQ(base::ErrnoOf(s.error()), ENOTDIR);
  EXPECT_TRUE(tx->Steps().empty());
}

TEST_F(JournalTest, ReleaseTakesTheKindFromJournalAndTransaction) {
  auto j = open();
  auto tx = j->Begin("connect");
  ASSERT_TRUE(tx->Do(
      "адрес", [] { return base::Ok(); }, kAddr));
  ASSERT_TRUE(tx->Do(
      "kill switch", [] { return base::Ok(); }, kKill));

  // The journal's release takes the transaction's own kill switch too.
  EXPECT_TRUE(j->Release("wfp_off").empty());
  EXPECT_FALSE(j->Has("wfp_off"));
  EXPECT_EQ(undone, (std::vector<std::string>{"wfp_off"}));

  // The journal has no link back to its transactions, so tx still lists the first kill switch step
  // beside this second one. tx->Release drops both, yet one undo runs, since the journal holds a
  // single entry.
  ASSERT_TRUE(tx->Do(
      "kill switch", [] { return base::Ok(); }, kKill));
  undone.clear();
  EXPECT_TRUE(tx->Release({"wfp_off"}).empty());
  EXPECT_EQ(tx->Steps(), (std::vector<std::string>{kAddr.Desc}));
  EXPECT_TRUE(tx->Rollback().empty());
  EXPECT_EQ(undone, (std::vector<std::string>{"wfp_off", "addr_del"}));  // once each
  EXPECT_EQ(file(), "<none>");
}

TEST_F(JournalTest, AStepRecordedWhileItsUndoRunsStaysRecorded) {
  auto j = open();
  record(*j, {kKill});
  auto tx = j->Begin("connect");
  onUndo = [&](const std::string&) {
    // Another task puts the kill switch back while the release takes it away.
    onUndo = nullptr;
    ASSERT_TRUE(tx->Do(
        "kill switch", [] { return base::Ok(); }, kKill));
  };
  // The entry being undone counts as gone, so the Do in the hook adds an entry of its own and owns
  // it. Settling goes by id and removes the old entry alone, though both hold the same action.
  EXPECT_TRUE(j->Release("wfp_off").empty());
  EXPECT_EQ(tx->Steps(), (std::vector<std::string>{"kill switch"}));
  EXPECT_TRUE(j->Has("wfp_off"));
  EXPECT_TRUE((*Open(path))->Has("wfp_off"));
}

// A rollback with no steps closes the transaction too. Do must refuse before it records anything,
// or the journal would hold an undo for a step that never ran.
TEST_F(JournalTest, ClosedTransaction) {
  auto j = open();
  auto tx = j->Begin("connect");
  EXPECT_TRUE(tx->Rollback().empty());
  bool ran = false;
  base::Status s = tx->Do(
      "адрес",
      [&] {
        ran = true;
        return base::Ok();
      },
      kAddr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "guard: транзакция уже завершена");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(j->Has("addr_del"));
}

TEST_F(JournalTest, RollbackKeepingLeavesTheKeptKind) {
  auto j = open();
  auto tx = j->Begin("connect");
  ASSERT_TRUE(tx->Do(
      "адрес", [] { return base::Ok(); }, kAddr));
  ASSERT_TRUE(tx->Do(
      "kill switch", [] { return base::Ok(); }, kKill));
  ASSERT_TRUE(tx->Do(
      "маршрут", [] { return base::Ok(); }, kRoute));
  EXPECT_TRUE(tx->RollbackKeeping({"wfp_off"}).empty());
  EXPECT_EQ(undone, (std::vector<std::string>{"route_del", "addr_del"}));
  // The kept step leaves the transaction as well: from here on wfp_off lives only in the journal,
  // and the transaction is closed.
  EXPECT_TRUE(tx->Steps().empty());
  EXPECT_EQ(kinds((*Open(path))->Pending()), (std::vector<std::string>{"wfp_off"}));
  EXPECT_FALSE(tx->Do(
      "адрес", [] { return base::Ok(); }, kAddr));
}

// Recording and selection by kind work on the list in memory, so they behave the same without a
// path. SetUp does not create the folder, so finding it here would mean that something was
// written.
TEST_F(JournalTest, MemoryJournalNeverTouchesTheDisk) {
  auto j = Open("");
  ASSERT_TRUE(j);
  auto tx = (*j)->Begin("connect");
  ASSERT_TRUE(tx->Do(
      "адрес", [] { return base::Ok(); }, kAddr));
  ASSERT_TRUE(tx->Do(
      "kill switch", [] { return base::Ok(); }, kKill));
  EXPECT_EQ((*j)->Pending().size(), 2u);
  Replayed r = (*j)->ReplayKeeping({"wfp_off"});
  EXPECT_EQ(r.done, (std::vector<std::string>{kAddr.Desc}));
  EXPECT_TRUE((*j)->Has("wfp_off"));
  EXPECT_FALSE(fs::exists(dir));
}

// A description left empty is filled with the step's name before the action is recorded, so a
// replay after a restart can still say what it undid.
TEST_F(JournalTest, EmptyDescriptionIsTheStepName) {
  auto j = open();
  auto tx = j->Begin("connect");
  ASSERT_TRUE(tx->Do(
      "маршрут 1.2.3.4/32 → Ethernet", [] { return base::Ok(); },
      act("route_del", {{"luid", "7"}})));
  EXPECT_EQ(j->Pending()[0].Desc, "маршрут 1.2.3.4/32 → Ethernet");
  EXPECT_EQ(tx->Name(), "connect");
}

}  // namespace
}  // namespace jux::guard
