/*
 * Runs the journaled undos, and the call-table helpers they stand on, against an emulated host.
 * Each undo is tried from the sides that matter for a replay: malformed arguments must fail before
 * anything is touched, something already gone must count as done, and a real refusal must come
 * back as the undo's error. The tests share process-wide state (the emulated host, the table
 * behind sys(), the tracked routes and the program split), so SetUp puts all of it into a known
 * state first.
 */
#include "internal/guard/undo.h"

#include <gtest/gtest.h>

#include "internal/guard/calls.h"
#include "lib/win/dns_client.h"
#include "lib/win/win_errors.h"

namespace jux::guard {
namespace {

using Host = win::EmulatedIpHelperRoutes;
using Args = std::map<std::string, std::string>;

// P and A are for literals known to parse: the value is taken without looking at the result first.
base::Prefix P(std::string_view s) { return base::ParsePrefix(s).value(); }
base::IPAddr A(std::string_view s) { return base::ParseAddr(s).value(); }

// The emulated host the default call table works on: an Ethernet adapter
// with the default route (IPv4 only) and the tunnel adapter "JUX" (both
// families), with its address, a route and name servers in place.
class UndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Clear();
    win::EmulatedHostDnsClient().Clear();
    sys() = defaultCalls();
    tracked().routes.clear();
    AppSplitter().Enable(false);

    Host::Interface eth;
    eth.index = 7;
    eth.alias = "Ethernet";
    eth.addresses = {"192.168.1.10/24"};
    host.AddInterface(eth);
    ASSERT_TRUE(host.AddRoute({"0.0.0.0/0", "192.168.1.1", 7, 0}));
    Host::Interface tun;
    tun.index = 9;
    tun.alias = "JUX";
    tun.type = win::kIfTypeOther;
    // Only the tunnel adapter has IPv6, which decides whether clearing its DNS has one address
    // family to deal with or two.
    tun.v6 = {true};
    tun.addresses = {"10.255.0.2/32"};
    tun.dnsServers = {"198.18.0.2", "fdc5:ec5e::53"};
    host.AddInterface(tun);
    // The LUID is computed from interface type and index, so both must match what was set on the
    // adapter above.
    ethLuid = Host::MakeLuid(win::kIfTypeEthernet, 7);
    tunLuid = Host::MakeLuid(win::kIfTypeOther, 9);
  }
  void TearDown() override {
    // A test may have put lambdas into the table that refer to its own locals; they must be gone
    // before anything else calls through it.
    sys() = defaultCalls();
    tracked().routes.clear();
    AppSplitter().Enable(false);
    host.Clear();
  }

  // Returns a copy kept in one static slot, or nullptr when the index is unknown. The next
  // successful lookup overwrites it, and it does not follow later changes to the host, so call
  // again after each change.
  const Host::Interface* iface(uint32_t index) {
    static Host::Interface found;
    for (const auto& i : host.Interfaces()) {
      if (i.index == index) return &(found = i);
    }
    return nullptr;
  }
  // Asks the host's route table, while isTracked asks the guard's own set. The two can disagree,
  // for example when a route is deleted behind the guard's back, so the tests check both.
  bool routed(Luid luid, std::string_view dst, std::string_view via) {
    return sys().routeExists(luid, P(dst), A(via));
  }
  bool isTracked(Luid luid, std::string_view dst, std::string_view via) {
    return tracked().routes.count({luid, P(dst), A(via)}) == 1;
  }
  // Gives an empty string on success, otherwise the error's message. The description passed on is
  // arbitrary, since execUndo does not read it.
  std::string undoErr(const std::string& kind, const Args& args) {
    base::Status s = execUndo(kind, args, "описание");
    return s ? "" : s.error().Message();
  }

  Host& host = win::EmulatedHostIpHelperRoutes();
  Luid ethLuid = 0, tunLuid = 0;
};

TEST_F(UndoTest, RouteDel) {
  std::string luid = luidArg(tunLuid);
  // Two routes: one is deleted through its undo, the other is first removed directly on the host.
  ASSERT_TRUE(addTracked(tunLuid, P("0.0.0.0/1"), A("0.0.0.0")));
  ASSERT_TRUE(addTracked(tunLuid, P("128.0.0.0/1"), A("0.0.0.0")));
  ASSERT_TRUE(routed(tunLuid, "0.0.0.0/1", "0.0.0.0"));

  // Malformed arguments: nothing deleted, nothing forgotten.
  struct Bad {
    Args args;
    std::string err;
  } bad[] = {
      {{{"luid", luid}, {"dst", "0.0.0.0/1"}, {"via", "x"}}, "guard: плохой шлюз \"x\""},
      {{{"luid", luid}, {"dst", "0.0.0.0/33"}, {"via", "0.0.0.0"}},
       "guard: плохой маршрут \"0.0.0.0/33\""},
      {{{"luid", "0"}, {"dst", "0.0.0.0/1"}, {"via", "0.0.0.0"}}, "guard: плохой LUID \"0\""},
      {{{"dst", "0.0.0.0/1"}, {"via", "0.0.0.0"}}, "guard: плохой LUID \"\""},
      {{{"luid", "-1"}, {"dst", "0.0.0.0/1"}, {"via", "0.0.0.0"}}, "guard: плохой LUID \"-1\""},
      {{{"luid", luid + "x"}, {"dst", "0.0.0.0/1"}, {"via", "0.0.0.0"}},
       "guard: плохой LUID \"" + luid + "x\""},
  };
  // Each row spoils one argument of an otherwise valid undo. A missing luid is read as the empty
  // string, hence the message with empty quotes.
  for (const Bad& b : bad) EXPECT_EQ(undoErr("route_del", b.args), b.err);
  EXPECT_TRUE(routed(tunLuid, "0.0.0.0/1", "0.0.0.0"));
  EXPECT_TRUE(isTracked(tunLuid, "0.0.0.0/1", "0.0.0.0"));

  // The on-link route goes, and is no longer tracked.
  Action a = routeAction(tunLuid, P("0.0.0.0/1"), A("0.0.0.0"));
  EXPECT_EQ(a.Kind, "route_del");
  EXPECT_EQ(a.Args, (Args{{"luid", luid}, {"dst", "0.0.0.0/1"}, {"via", "0.0.0.0"}}));
  EXPECT_EQ(undoErr(a.Kind, a.Args), "");
  EXPECT_FALSE(routed(tunLuid, "0.0.0.0/1", "0.0.0.0"));
  EXPECT_FALSE(isTracked(tunLuid, "0.0.0.0/1", "0.0.0.0"));

  // A route already gone (the delete answers 1168) is done, and untracked.
  win::MibIpForwardRow2 row;
  row.interfaceLuid = tunLuid;
  row.destinationPrefix = A("128.0.0.0");
  row.prefixLength = 1;
  row.nextHop = A("0.0.0.0");
  ASSERT_EQ(host.DeleteIpForwardEntry2(row), win::kNoError);
  Action b = routeAction(tunLuid, P("128.0.0.0/1"), A("0.0.0.0"));
  EXPECT_EQ(undoErr(b.Kind, b.Args), "");
  // Forgetting the route matters as much as deleting it: EnsureRoutes adds tracked routes that are
  // missing from the table, so a key left here would bring the route back.
  EXPECT_FALSE(isTracked(tunLuid, "128.0.0.0/1", "0.0.0.0"));
  EXPECT_TRUE(tracked().routes.empty());

  // Any other failure is the undo's.
  ASSERT_TRUE(addTracked(tunLuid, P("0.0.0.0/1"), A("0.0.0.0")));
  // Access denied is not among the codes that mean "already gone", so doneIfGone passes it
  // through.
  host.Fail("delroute", win::kErrorAccessDenied);
  EXPECT_EQ(undoErr(a.Kind, a.Args), "Access is denied.");
}

TEST_F(UndoTest, AddTracked) {
  struct Case {
    const char* name;
    uint32_t answer;  // of the route add
    std::string err;
    bool tracked;
  } cases[] = {
      {"added", win::kNoError, "", true},
      {"already there", win::kErrorObjectAlreadyExists, "", true},
      {"already there, the other code", win::kErrorAlreadyExists, "", true},
      {"refused", win::kErrorAccessDenied, "Access is denied.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows use the same route, so neither a tracked key nor a table entry may carry over from
    // one to the next.
    tracked().routes.clear();
    // The answer is injected for a single add, so what gets tracked depends on the returned code:
    // both "exists" codes count as success, a refusal does not.
    if (c.answer != win::kNoError) host.FailNth("addroute", 1, c.answer);
    base::Status s = addTracked(ethLuid, P("203.0.113.7/32"), A("192.168.1.1"));
    EXPECT_EQ(s ? "" : s.error().Message(), c.err);
    EXPECT_EQ(isTracked(ethLuid, "203.0.113.7/32", "192.168.1.1"), c.tracked);
    (void)sys().deleteRoute(ethLuid, P("203.0.113.7/32"), A("192.168.1.1"));
  }
  // An add that the host answers "exists" for real.
  ASSERT_TRUE(sys().addRoute(ethLuid, P("198.51.100.0/24"), A("192.168.1.1")));
  // The route went in through sys() and is not tracked yet; addTracked accepts the duplicate and
  // takes the route into the set.
  EXPECT_TRUE(addTracked(ethLuid, P("198.51.100.0/24"), A("192.168.1.1")));
  EXPECT_TRUE(isTracked(ethLuid, "198.51.100.0/24", "192.168.1.1"));
}

TEST_F(UndoTest, AddrDel) {
  std::string luid = luidArg(tunLuid);
  EXPECT_EQ(undoErr("addr_del", {{"luid", "0"}, {"addr", "10.255.0.2/32"}}),
            "guard: плохой LUID \"0\"");
  EXPECT_EQ(undoErr("addr_del", {{"luid", luid}, {"addr", "10.255.0.2"}}),
            "guard: плохой адрес \"10.255.0.2\"");
  EXPECT_EQ(iface(9)->addresses.size(), 1u);
  EXPECT_EQ(undoErr("addr_del", {{"luid", luid}, {"addr", "10.255.0.2/32"}}), "");
  EXPECT_TRUE(iface(9)->addresses.empty());
  EXPECT_EQ(undoErr("addr_del", {{"luid", luid}, {"addr", "10.255.0.2/32"}}), "");  // gone
  // luid still holds the removed adapter's number, so the argument parses and the outcome rests on
  // the delete call's answer.
  host.RemoveInterface(9);
  EXPECT_EQ(undoErr("addr_del", {{"luid", luid}, {"addr", "10.255.0.2/32"}}), "");  // gone too
}

TEST_F(UndoTest, DnsRevert) {
  struct Case {
    const char* name;
    uint32_t answer;  // of the first name-server call; kNoError: none injected
    std::string err;
    // The flush follows the clearing: it runs when the servers were cleared or already gone, and
    // is skipped when a refusal returns early.
    int flushes;
  } cases[] = {
      {"cleared", win::kNoError, "", 1},
      {"gone: invalid parameter", win::kErrorInvalidParameter, "", 1},
      {"gone: not found", win::kErrorNotFound, "", 1},
      {"refused", win::kErrorAccessDenied, "Access is denied.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the flush counter, so each row counts from zero.
    win::EmulatedHostDnsClient().Clear();
    if (c.answer != win::kNoError) host.FailNth("dns", 1, c.answer);
    EXPECT_EQ(undoErr("dns_revert", {{"luid", luidArg(tunLuid)}}), c.err);
    EXPECT_EQ(win::EmulatedHostDnsClient().Flushes(), c.flushes);
  }
  // The first row did the clearing; the later ones met their injected answers with no servers
  // left.
  EXPECT_TRUE(iface(9)->dnsServers.empty());

  // An adapter without IPv6 has only its IPv4 servers to clear.
  Host::Interface eth = *iface(7);
  eth.dnsServers = {"192.168.1.1"};
  host.AddInterface(eth);
  EXPECT_EQ(undoErr("dns_revert", {{"luid", luidArg(ethLuid)}}), "");
  EXPECT_TRUE(iface(7)->dnsServers.empty());

  EXPECT_EQ(undoErr("dns_revert", {{"luid", "zero"}}), "guard: плохой LUID \"zero\"");
}

TEST_F(UndoTest, SetDNSOneCallPerFamily) {
  // Calls is a running total, so only the difference around a call says anything.
  int before = host.Calls("dns");
  ASSERT_TRUE(sys().setDNS(tunLuid, {A("198.18.0.2")}));
  EXPECT_EQ(host.Calls("dns") - before, 1);
  // Only the family that was passed is replaced; the IPv6 server from SetUp stays.
  EXPECT_EQ(iface(9)->dnsServers, (std::vector<std::string>{"198.18.0.2", "fdc5:ec5e::53"}));

  before = host.Calls("dns");
  ASSERT_TRUE(sys().setDNS(tunLuid, {A("fdc5:ec5e::2"), A("198.18.0.3"), A("1.1.1.1")}));
  EXPECT_EQ(host.Calls("dns") - before, 2);
  // The mixed input is split by family with the order kept inside each: two IPv4 servers in one
  // call, the IPv6 one in another.
  EXPECT_EQ(iface(9)->dnsServers,
            (std::vector<std::string>{"198.18.0.3", "1.1.1.1", "fdc5:ec5e::2"}));

  // The IPv4 failure stops it before IPv6.
  host.FailNth("dns", 1, win::kErrorAccessDenied);
  before = host.Calls("dns");
  base::Status s = sys().setDNS(tunLuid, {A("198.18.0.2"), A("fdc5:ec5e::1")});
  ASSERT_FALSE(s);
  EXPECT_EQ(win::CodeOf(s.error()), win::kErrorAccessDenied);
  EXPECT_EQ(host.Calls("dns") - before, 1);
}

TEST_F(UndoTest, FilteringPlatformRowsCallTheirOperations) {
  std::vector<std::string> calls;
  bool active = false;
  base::Error removeErr;
  win::Guid deleted{};
  // These replacements record the order of calls and refer to the locals above, so each row below
  // can set active and removeErr before running its undo.
  sys().wfpRemove = [&]() -> base::Result<bool> {
    calls.push_back("remove");
    if (removeErr) return base::Fail(removeErr);
    return true;
  };
  sys().wfpActive = [&] {
    calls.push_back("active");
    return active;
  };
  sys().wfpDeleteNode = [&](const win::Guid& key) {
    calls.push_back("delete");
    deleted = key;
    return base::Ok();
  };

  struct Case {
    const char* name;
    std::string kind;
    // The provider and ip entries in the rows are never read by execUndo: wfp_off takes no
    // arguments and wfp_del_node looks only at key.
    Args args;
    bool active;
    base::Error removeErr;
    // The expected calls in order. For wfp_dns_off the activity check comes first: under the kill
    // switch the list ends at "active", otherwise "remove" follows.
    std::vector<std::string> calls;
    std::string err;
  } cases[] = {
      {"kill switch off",
       "wfp_off",
       {{"provider", "{C5EC5EC5-3A11-4B3C-9A57-C5E000000001}"}},
       false,
       {},
       {"remove"},
       ""},
      {"kill switch off fails",
       "wfp_off",
       {},
       false,
       base::Errorf("WFP: снять подслой").Wrap(win::Error(win::kErrorAccessDenied)),
       {"remove"},
       "WFP: снять подслой: Access is denied."},
      {"DNS guard off under the kill switch", "wfp_dns_off", {}, true, {}, {"active"}, ""},
      {"DNS guard off", "wfp_dns_off", {}, false, {}, {"active", "remove"}, ""},
      {"node permit",
       "wfp_del_node",
       {{"key", "{01234567-89AB-CDEF-0123-456789ABCD5A}"}, {"ip", "203.0.113.7"}},
       false,
       {},
       {"delete"},
       ""},
      {"node permit, bad key",
       "wfp_del_node",
       {{"key", "01234567-89AB-CDEF-0123-456789ABCD5A"}},
       false,
       {},
       {},
       "guard: плохой ключ фильтра \"01234567-89AB-CDEF-0123-456789ABCD5A\""},
      {"node permit, no key", "wfp_del_node", {}, false, {}, {}, "guard: плохой ключ фильтра \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    active = c.active;
    removeErr = c.removeErr;
    EXPECT_EQ(undoErr(c.kind, c.args), c.err);
    EXPECT_EQ(calls, c.calls);
  }
  // Only the valid-key row reached wfpDeleteNode, so its key is still the last one recorded; the
  // same text without braces was refused before the call.
  EXPECT_EQ(win::GuidString(deleted), "{01234567-89AB-CDEF-0123-456789ABCD5A}");
}

TEST_F(UndoTest, AppSplitOffTwice) {
  AppSplitter().SetPaths({"C:\\Games\\game.exe"});
  AppSplitter().Enable(true);
  // Shows that the split really matched before the undo, without which the final checks would
  // prove nothing. The path differs in case on purpose.
  ASSERT_TRUE(AppSplitter().Match("c:\\games\\game.exe"));
  EXPECT_EQ(undoErr("app_split_off", {}), "");
  EXPECT_EQ(undoErr("app_split_off", {}), "");
  EXPECT_FALSE(AppSplitter().Enabled());
  EXPECT_FALSE(AppSplitter().Match("c:\\games\\game.exe"));
}

TEST_F(UndoTest, UnknownKind) {
  // An unknown kind has to be an error: reported as done, it would make the caller believe the
  // change was undone.
  EXPECT_EQ(undoErr("x", {}), "guard: неизвестное действие \"x\"");
  EXPECT_EQ(undoErr("", {}), "guard: неизвестное действие \"\"");
}

TEST_F(UndoTest, ErrorClasses) {
  struct Case {
    base::Error err;
    bool gone, exists;
  } cases[] = {
      {win::Error(win::kErrorNotFound), true, false},
      {win::Error(win::kErrorFileNotFound), true, false},
      {base::Errorf("шаг").Wrap(
           base::Errorf("маршрут").Wrap(win::Error(win::kErrorInvalidParameter))),
       true, false},
      {win::Error(win::kErrorObjectAlreadyExists), false, true},
      {base::Errorf("шаг").Wrap(win::Error(win::kErrorAlreadyExists)), false, true},
      {win::Error(win::kErrorAccessDenied), false, false},
      {base::Errorf("Element not found."), false, false},  // the text does not count
  };
  // Both classes go by the code, found through any wrapping shown here, even two levels deep. An
  // error in neither class, such as access denied, is a real failure.
  for (const Case& c : cases) {
    EXPECT_EQ(gone(c.err), c.gone) << c.err.Message();
    EXPECT_EQ(exists(c.err), c.exists) << c.err.Message();
  }
}

TEST_F(UndoTest, PhysRouteAndLookups) {
  auto r = physRoute();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->gateway.String(), "192.168.1.1");
  EXPECT_EQ(r->luid, ethLuid);
  EXPECT_EQ(r->index, 7u);
  EXPECT_EQ(r->alias, "Ethernet");
  auto gw = sys().physGateway();
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->luid, ethLuid);
  // The only default route is the IPv4 one on Ethernet.
  EXPECT_FALSE(HasIPv6Default());

  EXPECT_EQ(luidOf("JUX").value(), tunLuid);
  EXPECT_TRUE(sys().ifaceExists(tunLuid));
  EXPECT_FALSE(sys().ifaceExists(12345));
  auto missing = luidOf("Wi-Fi");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "guard: адаптера Wi-Fi нет: Element not found.");
  // Fail keeps answering with this code until it is set back to kNoError, unlike FailNth, which
  // hits one call.
  host.Fail("adapters", win::kErrorAccessDenied);
  EXPECT_EQ(luidOf("JUX").error().Message(), "guard: адаптера JUX нет: Access is denied.");
  host.Fail("adapters", win::kNoError);
  host.Fail("luid", win::kErrorInvalidParameter);
  // The code survives the wrapping, so callers can still tell why the lookup failed.
  EXPECT_EQ(win::CodeOf(luidOf("JUX").error()), win::kErrorInvalidParameter);

  // No default route: the network is not connected.
  host.Clear();
  auto none = physRoute();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "guard: маршрут по умолчанию не найден — сеть не подключена");
  EXPECT_FALSE(sys().physGateway());
}

TEST_F(UndoTest, FixedPrefixes) {
  EXPECT_EQ(adapterIPv6().String(), "fdc5:ec5e::1/64");
  // dnsOf leaves out servers in this prefix, so it has to cover fec0:: addresses.
  EXPECT_TRUE(siteLocal().Contains(A("fec0::1")));
}

TEST(LockOrder, AnInversionStopsTheProgram) {
  auto inverted = [] {
    RankedMutex journal(LockRank::kJournal), tx(LockRank::kTx);
    // The transaction lock ranks below the journal's, so taking it second is the inversion.
    // EXPECT_DEATH runs this in a child process, and the test itself goes on.
    std::lock_guard j(journal);
    std::lock_guard t(tx);
  };
  EXPECT_DEATH(inverted(), "guard: lock of rank 1 taken while holding");
  // The permitted order: transaction, then journal, then filtering platform.
  RankedMutex tx(LockRank::kTx), journal(LockRank::kJournal), wfp(LockRank::kWfp);
  std::lock_guard t(tx);
  std::lock_guard j(journal);
  std::lock_guard w(wfp);
  EXPECT_TRUE(lockHeld(LockRank::kJournal));
  EXPECT_FALSE(lockHeld(LockRank::kTracked));
}

}  // namespace
}  // namespace jux::guard
