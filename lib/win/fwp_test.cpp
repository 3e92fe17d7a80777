/*
 * Checks the in-memory filtering engine by calling it as a Windows client would and comparing its
 * return codes and its State(). The fixture holds one engine per test and supplies a provider, a
 * sublayer and a filter that refer to each other, so base() has to run before a filter() can be
 * added. The tests go through references between objects, transactions with one and two sessions,
 * what survives a reboot, and the commit sink, through which a caller learns of final states and
 * can veto them.
 */
#include "lib/win/fwp.h"

#include <thread>

#include <gtest/gtest.h>

#include "lib/base/chan.h"

namespace win {
namespace {

constexpr Guid kProv = MakeGuid(0xAAAAAAAA, 1, 2, {3, 4, 5, 6, 7, 8, 9, 0x01});
constexpr Guid kSub = MakeGuid(0xAAAAAAAA, 1, 2, {3, 4, 5, 6, 7, 8, 9, 0x02});

class EmulatedFwp : public ::testing::Test {
 protected:
  FwpHandle open() {
    FwpHandle h = 0;
    EXPECT_EQ(fwp.FwpmEngineOpen0(kRpcCAuthnWinNT, {}, &h), kNoError);
    return h;
  }
  // Gives only the provider the persistent flag; the sublayer goes without it, which the reboot
  // test depends on.
  void base(FwpHandle h) {
    FwpmProvider0 p;
    p.providerKey = kProv;
    p.flags = kFwpmProviderFlagPersistent;
    ASSERT_EQ(fwp.FwpmProviderAdd0(h, p), kNoError);
    FwpmSublayer0 s;
    s.subLayerKey = kSub;
    s.providerKey = kProv;
    ASSERT_EQ(fwp.FwpmSubLayerAdd0(h, s), kNoError);
  }
  // The key is left empty, so the engine assigns one and the same filter can be added repeatedly.
  FwpmFilter0 filter() {
    FwpmFilter0 f;
    f.layerKey = kFwpmLayerAleAuthConnectV4;
    f.subLayerKey = kSub;
    f.providerKey = kProv;
    return f;
  }
  EmulatedFilteringPlatform fwp;
};

TEST_F(EmulatedFwp, ObjectsAnswerAsWindowsDoes) {
  FwpHandle h = open();
  base(h);
  FwpmProvider0 p;
  p.providerKey = kProv;
  EXPECT_EQ(fwp.FwpmProviderAdd0(h, p), kFwpErrAlreadyExists);
  FwpmSublayer0 orphan;
  orphan.subLayerKey = MakeGuid(1, 2, 3, {});
  orphan.providerKey = MakeGuid(9, 9, 9, {});
  // A reference to a missing provider is refused at the add, so no object ever points nowhere.
  EXPECT_EQ(fwp.FwpmSubLayerAdd0(h, orphan), kFwpErrProviderNotFound);

  uint64_t id = 0;
  ASSERT_EQ(fwp.FwpmFilterAdd0(h, filter(), &id), kNoError);
  FwpmFilter0 bad = filter();
  bad.layerKey = MakeGuid(7, 7, 7, {});
  EXPECT_EQ(fwp.FwpmFilterAdd0(h, bad, nullptr), kFwpErrLayerNotFound);
  bad = filter();
  bad.subLayerKey = MakeGuid(7, 7, 7, {});
  EXPECT_EQ(fwp.FwpmFilterAdd0(h, bad, nullptr), kFwpErrSublayerNotFound);

  // In use while something refers to it.
  EXPECT_EQ(fwp.FwpmSubLayerDeleteByKey0(h, kSub), kFwpErrInUse);
  EXPECT_EQ(fwp.FwpmProviderDeleteByKey0(h, kProv), kFwpErrInUse);

  // A key the platform assigned, and reading the filter back by it.
  Guid key = fwp.State().filters.at(id).filterKey;
  EXPECT_NE(key, Guid{});
  FwpmFilter0* got = nullptr;
  ASSERT_EQ(fwp.FwpmFilterGetByKey0(h, key, &got), kNoError);
  EXPECT_EQ(got->filterId, id);
  // What the engine hands out is counted until it is freed, which exposes a caller that forgets
  // FwpmFreeMemory0.
  EXPECT_EQ(fwp.Outstanding(), 1);
  void* mem = got;
  fwp.FwpmFreeMemory0(&mem);
  EXPECT_EQ(mem, nullptr);
  EXPECT_EQ(fwp.Outstanding(), 0);

  FwpmFilter0 dup = filter();
  dup.filterKey = key;
  EXPECT_EQ(fwp.FwpmFilterAdd0(h, dup, nullptr), kFwpErrAlreadyExists);
  EXPECT_EQ(fwp.FwpmFilterDeleteById0(h, id), kNoError);
  // The id and the key lead to the same object, so once it is deleted by id both lookups fail.
  EXPECT_EQ(fwp.FwpmFilterDeleteById0(h, id), kFwpErrFilterNotFound);
  EXPECT_EQ(fwp.FwpmFilterDeleteByKey0(h, key), kFwpErrFilterNotFound);
  EXPECT_EQ(fwp.FwpmSubLayerDeleteByKey0(h, kSub), kNoError);
  EXPECT_EQ(fwp.FwpmProviderDeleteByKey0(h, kProv), kNoError);
  EXPECT_EQ(fwp.FwpmEngineClose0(h), kNoError);
  // A closed handle is refused before the filter is looked for; otherwise the answer would be "not
  // found" again.
  EXPECT_EQ(fwp.FwpmFilterDeleteById0(h, id), kErrorInvalidHandle);

  FwpmSession0 dynamic;
  dynamic.flags = kFwpmSessionFlagDynamic;
  EXPECT_EQ(fwp.FwpmEngineOpen0(kRpcCAuthnWinNT, dynamic, &h), kErrorNotSupported);
}

TEST_F(EmulatedFwp, TransactionsCommitOrAbortWhole) {
  FwpHandle h = open();
  base(h);
  FwpState before = fwp.State();
  // Outside a transaction there is nothing to commit, and one session cannot nest two.
  EXPECT_EQ(fwp.FwpmTransactionCommit0(h), kFwpErrNoTxnInProgress);
  ASSERT_EQ(fwp.FwpmTransactionBegin0(h, 0), kNoError);
  EXPECT_EQ(fwp.FwpmTransactionBegin0(h, 0), kFwpErrTxnInProgress);
  ASSERT_EQ(fwp.FwpmFilterAdd0(h, filter(), nullptr), kNoError);
  ASSERT_EQ(fwp.FwpmProviderAdd0(h, FwpmProvider0{MakeGuid(5, 5, 5, {})}), kNoError);
  ASSERT_EQ(fwp.FwpmTransactionAbort0(h), kNoError);
  EXPECT_EQ(fwp.State(), before);

  // Closing a handle aborts its transaction.
  ASSERT_EQ(fwp.FwpmTransactionBegin0(h, 0), kNoError);
  ASSERT_EQ(fwp.FwpmFilterAdd0(h, filter(), nullptr), kNoError);
  ASSERT_EQ(fwp.FwpmEngineClose0(h), kNoError);
  EXPECT_EQ(fwp.State(), before);

  // Another session's change waits for the transaction to end.
  FwpHandle a = open(), b = open();
  ASSERT_EQ(fwp.FwpmTransactionBegin0(a, 0), kNoError);
  // Room for one value lets the other thread deliver its result and finish before anyone receives
  // it.
  base::Chan<uint32_t> done(1);
  // Read before the thread starts, so that the loop below sees the count change.
  int calls = fwp.Calls("filteradd");
  std::thread other([&] { done.Send(fwp.FwpmFilterAdd0(b, filter(), nullptr)); });
  // Counted and added under one hold of the lock: once counted, it either
  // waits or has added.
  while (fwp.Calls("filteradd") == calls) std::this_thread::yield();
  // Session b has made its call but must not have added anything while a's transaction is open.
  EXPECT_TRUE(fwp.State().filters.empty());
  ASSERT_EQ(fwp.FwpmFilterAdd0(a, filter(), nullptr), kNoError);
  ASSERT_EQ(fwp.FwpmTransactionCommit0(a), kNoError);
  auto code = done.Recv(base::Context::Background());
  other.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kNoError);
  // One filter from each session: b's add went ahead after a's commit and was not lost.
  EXPECT_EQ(fwp.State().filters.size(), 2u);
  fwp.FwpmEngineClose0(a);
  fwp.FwpmEngineClose0(b);
}

TEST_F(EmulatedFwp, RebootKeepsWhatIsPersistent) {
  FwpHandle h = open();
  base(h);  // a persistent provider, a sublayer that is not
  FwpmFilter0 keep = filter();
  keep.flags = kFwpmFilterFlagPersistent;
  ASSERT_EQ(fwp.FwpmFilterAdd0(h, keep, nullptr), kNoError);
  fwp.Reboot();
  EXPECT_EQ(fwp.OpenSessions(), 0);
  FwpState s = fwp.State();
  EXPECT_EQ(s.providers.size(), 1u);
  EXPECT_TRUE(s.sublayers.empty());
  // The persistent filter stays although its sublayer is gone.
  EXPECT_EQ(s.filters.size(), 1u);
}

TEST(EmulatedFwpAppId, IsTheDevicePathInLowerCase) {
  auto id = EmulatedFilteringPlatform::AppIdOf("C:\\Program Files\\JUX\\juxd.exe");
  std::string text;
  // The id is UTF-16 in bytes, low byte first, so taking every second byte gives the ASCII text.
  // The terminating zero is part of the id, hence the '\0' in the expected string.
  for (size_t i = 0; i + 1 < id.size(); i += 2) text.push_back(char(id[i]));
  EXPECT_EQ(text, std::string("\\device\\harddiskvolume3\\program files\\jux\\juxd.exe") + '\0');
}

// The sink sees each state that becomes final; its refusal undoes the whole
// transaction, or the lone change, and is the call's answer.
TEST_F(EmulatedFwp, CommitSinkSeesFinalStatesAndItsRefusalUndoes) {
  std::vector<size_t> seen;  // the filters of each state the sink saw
  // Captured by reference, so changing it later changes the sink's verdict.
  uint32_t answer = kNoError;
  fwp.SetCommitSink([&](const FwpState& s) {
    seen.push_back(s.filters.size());
    return answer;
  });
  FwpHandle h = open();
  ASSERT_EQ(fwp.FwpmTransactionBegin0(h, 0), kNoError);
  base(h);
  ASSERT_EQ(fwp.FwpmFilterAdd0(h, filter(), nullptr), kNoError);
  EXPECT_TRUE(seen.empty()) << "nothing is final inside a transaction";
  ASSERT_EQ(fwp.FwpmTransactionCommit0(h), kNoError);
  // One call for the whole transaction, with its one filter already in the state.
  EXPECT_EQ(seen, std::vector<size_t>{1});
  FwpState committed = fwp.State();

  answer = kErrorAccessDenied;
  uint64_t id = 0;
  EXPECT_EQ(fwp.FwpmFilterAdd0(h, filter(), &id), kErrorAccessDenied);
  // A refused add must not report an id for a filter that does not exist.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(fwp.State(), committed);
  ASSERT_EQ(fwp.FwpmTransactionBegin0(h, 0), kNoError);
  ASSERT_EQ(fwp.FwpmFilterAdd0(h, filter(), nullptr), kNoError);
  EXPECT_EQ(fwp.FwpmTransactionCommit0(h), kErrorAccessDenied);
  EXPECT_EQ(fwp.FwpmTransactionAbort0(h), kFwpErrNoTxnInProgress) << "the refusal ended it";
  EXPECT_EQ(fwp.State(), committed);

  // A transaction that changed nothing has nothing to tell.
  size_t calls = seen.size();
  ASSERT_EQ(fwp.FwpmTransactionBegin0(h, 0), kNoError);
  ASSERT_EQ(fwp.FwpmTransactionCommit0(h), kNoError);
  // The sink would still refuse at this point, so the successful commit also shows that it was not
  // asked.
  EXPECT_EQ(seen.size(), calls);
  EXPECT_EQ(fwp.FwpmEngineClose0(h), kNoError);
}

}  // namespace
}  // namespace win
