/*
 * Checks the nft filtering platform at two depths: the text it generates, and what a real kernel
 * does with it. The first group builds an FwpState by hand with the helpers below, passes it
 * through EncodeFwpState, DecodeFwpState or NftRuleset and compares the results, so it needs no
 * privileges. The NftKernel fixture gives a test its own network namespace, drives
 * NftFilteringPlatform through open, begin, change and commit, and reads the outcome back with nft
 * itself. The last group runs ServiceCgroup in child processes, since joining a cgroup or entering
 * a namespace would otherwise change the test program itself.
 */
#include "lib/win/fwp_nft.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/testing/shell.h"
#include "lib/base/text.h"
#include "lib/win/cgroup_lock.h"
#include "lib/win/testing/cgroup.h"

namespace win {
namespace {

using testsh::Sh;
using testsh::ShOut;

// The service's cgroup that the tests make is this run's own.
const auto* const kOwnCgroup =
    ::testing::AddGlobalTestEnvironment(new testing::OwnCgroupEnvironment);

constexpr Guid kNftProv = MakeGuid(0xBBBBBBBB, 1, 2, {3, 4, 5, 6, 7, 8, 9, 0x01});
constexpr Guid kSubHigh = MakeGuid(0xBBBBBBBB, 1, 2, {3, 4, 5, 6, 7, 8, 9, 0x02});
constexpr Guid kSubLow = MakeGuid(0xBBBBBBBB, 1, 2, {3, 4, 5, 6, 7, 8, 9, 0x03});

// The type tag and the number are set independently and nothing checks that they fit, so a test
// can also build a mismatch, such as protocol 17 tagged kFwpUint16.
FwpValue uintValue(uint32_t type, uint64_t v) {
  FwpValue out;
  out.type = type;
  out.uint = v;
  return out;
}

FwpmFilterCondition0 cond(const Guid& field, FwpValue v, uint32_t match = kFwpMatchEqual) {
  return {field, match, std::move(v)};
}

FwpmFilterCondition0 v4Net(uint32_t addr, uint32_t mask) {
  FwpValue v;
  v.type = kFwpV4AddrMask;
  v.v4Addr = addr;
  v.v4Mask = mask;
  return cond(kFwpmConditionIpRemoteAddress, v);
}

// The key is derived from the id (id 7 gives 0xCCCC0007), so filters with different ids never
// share one. Callers that pass id 0 to a live engine must replace the key, or two such filters
// would collide. The Cyrillic name makes the encoded state carry text outside ASCII.
FwpmFilter0 filter(uint64_t id, const Guid& layer, const Guid& sub, uint8_t weight, uint32_t action,
                   std::vector<FwpmFilterCondition0> conds, uint32_t flags = 0) {
  FwpmFilter0 f;
  f.filterId = id;
  f.filterKey = MakeGuid(0xCCCC0000 + uint32_t(id), 0, 0, {});
  f.displayData = {u"фильтр", u"JUX"};
  f.flags = flags;
  f.providerKey = kNftProv;
  f.layerKey = layer;
  f.subLayerKey = sub;
  f.weight = uintValue(kFwpUint8, weight);
  f.filterCondition = std::move(conds);
  f.actionType = action;
  return f;
}

// Within the heavy sublayer the weights 0, 12 and 15 belong to ids 2, 3 and 4, so the order by
// weight is the reverse of the order by id and a sort on the wrong one shows. Filter 1 sits alone
// in the light sublayer, and filter 5 is the one on an accept layer.
FwpState sample() {
  FwpState s;
  s.providers[kNftProv] = {kNftProv, {u"JUX", u"JUX kill switch"}, kFwpmProviderFlagPersistent};
  FwpmSublayer0 high{kSubHigh, {u"high", u""}, 0, kNftProv, 0xFFFF};
  FwpmSublayer0 low{kSubLow, {u"low", u""}, 0, kNftProv, 0x10};
  s.sublayers[kSubHigh] = high;
  s.sublayers[kSubLow] = low;
  // std::move is only a cast here, so f.filterId is still intact when it is read as the map key;
  // the contents move in the assignment itself.
  auto add = [&](FwpmFilter0 f) { s.filters[f.filterId] = std::move(f); };
  add(filter(1, kFwpmLayerAleAuthConnectV4, kSubLow, 3, kFwpActionBlock, {}));
  add(filter(2, kFwpmLayerAleAuthConnectV4, kSubHigh, 0, kFwpActionBlock, {}));
  add(filter(3, kFwpmLayerAleAuthConnectV4, kSubHigh, 12, kFwpActionPermit,
             {cond(kFwpmConditionIpProtocol, uintValue(kFwpUint8, 17)),
              cond(kFwpmConditionIpLocalPort, uintValue(kFwpUint16, 68)),
              cond(kFwpmConditionIpRemotePort, uintValue(kFwpUint16, 67))}));
  // The LUID holds the interface index from bit 24 up, here 9, and the interface type, here 53,
  // from bit 48 up. Only the 9 should reach the rule, as "oif 9".
  add(filter(
      4, kFwpmLayerAleAuthConnectV4, kSubHigh, 15, kFwpActionPermit,
      {cond(kFwpmConditionIpLocalInterface, uintValue(kFwpUint64, (53ull << 48) | (9ull << 24)))},
      kFwpmFilterFlagClearActionRight));
  add(filter(5, kFwpmLayerAleAuthRecvAcceptV6, kSubHigh, 12, kFwpActionPermit,
             {cond(kFwpmConditionFlags, uintValue(kFwpUint32, kFwpConditionFlagIsLoopback),
                   kFwpMatchFlagsAllSet)}));
  return s;
}

// Adds the value kinds that sample() lacks, an address with a mask and a byte blob, so that the
// round trip covers them too. The blob ends in two zero bytes, which would be lost if it were
// handled as a C string.
TEST(NftState, ReadsBackWhatItWrote) {
  FwpState s = sample();
  s.filters[3].filterCondition.push_back(v4Net(0x0a000000, 0xff000000));
  s.filters[4].filterCondition.push_back(cond(kFwpmConditionAleAppId, [] {
    FwpValue v;
    v.type = kFwpByteBlobType;
    v.bytes = {1, 2, 3, 0, 0};
    return v;
  }()));
  std::string text = EncodeFwpState(s);
  auto back = DecodeFwpState(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  // A state without objects must still encode to something that decodes, as a valid text and not
  // as an error.
  auto empty = DecodeFwpState(EncodeFwpState({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FwpState{});
}

// The inputs go wrong in different places: a prefix with no body, a body cut short, another digit
// in the five-character prefix, and extra text at the end. Cutting eight characters takes two
// whole base64 groups, so what is left can still be well-formed base64 and the loss has to be
// noticed in the decoded content.
TEST(NftState, RefusesWhatItDidNotWrite) {
  std::string good = EncodeFwpState(sample());
  for (std::string bad : {std::string(""), std::string("JUXF1"), good.substr(0, good.size() - 8),
                          "JUXF2" + good.substr(5), good + "AAAA", std::string("JUXF1/////w==")}) {
    EXPECT_FALSE(DecodeFwpState(bad)) << bad;
  }
}

// Lines of the rule set that hold the text, in order.
std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
  // No hit gives an empty vector. Callers compare the whole vector, so a surplus rule fails a test
  // just as a missing one does. Trimming keeps the expected strings free of the script's
  // indentation.
  std::vector<std::string> out;
  for (const auto& l : base::Split(text, "\n")) {
    if (l.find(what) != std::string::npos) out.push_back(std::string(base::TrimSpace(l)));
  }
  return out;
}

TEST(NftRuleset, SublayersByWeightFiltersByWeightThenId) {
  std::string rs = NftRuleset(sample(), {});
  // The heavier sublayer's chain is jumped to first.
  auto jumps = linesWith(rs, "jump out4_");
  // Two sublayers hold filters on the IPv4 connect layer, so two jumps are due; filter 5, on an
  // accept layer, must not add one here.
  ASSERT_EQ(jumps.size(), 2u) << rs;
  // Chain numbers follow the weight: out4_1 is the sublayer of 0xFFFF and out4_2 the one of 0x10.
  size_t high = rs.find("chain out4_1 {"), low = rs.find("chain out4_2 {");
  ASSERT_NE(high, std::string::npos);
  ASSERT_NE(low, std::string::npos);
  // The slice from one chain header to the next isolates the heavy sublayer's rules. It relies on
  // out4_1 being written before out4_2, since low - high is unsigned.
  std::string highChain = rs.substr(high, low - high);
  size_t f4 = highChain.find("\"filter 4\""), f3 = highChain.find("\"filter 3\""),
         f2 = highChain.find("\"filter 2\"");
  // Weights 15, 12 and 0 must give the order 4, 3, 2.
  EXPECT_LT(f4, f3);
  EXPECT_LT(f3, f2);
  EXPECT_NE(rs.substr(low).find("\"filter 1\""), std::string::npos);
  EXPECT_EQ(highChain.find("\"filter 1\""), std::string::npos);
  // Verdicts: a block drops, a hard permit is final (where the connection's
  // way is recorded), a soft one leaves the sublayer.
  EXPECT_EQ(linesWith(rs, "\"filter 2\""),
            std::vector<std::string>{"counter drop comment \"filter 2\""});
  // This filter carries kFwpmFilterFlagClearActionRight, hence the goto: control does not come
  // back to the sublayers that follow. Filter 5 lacks the flag and gets a plain return, after
  // which a lighter sublayer can still block.
  EXPECT_EQ(linesWith(rs, "\"filter 4\""),
            std::vector<std::string>{"oif 9 counter goto let_out comment \"filter 4\""});
  EXPECT_EQ(linesWith(rs, "\"filter 5\""),
            std::vector<std::string>{"iifname \"lo\" counter return comment \"filter 5\""});
  // The replacement is one transaction that first removes the old table.
  EXPECT_TRUE(rs.starts_with("table inet jux {}\ndelete table inet jux\ntable inet jux {\n"));
  // Declaring the table empty first creates it when it is missing, so the delete after it cannot
  // fail on a machine that has none. With no objects the script ends there, and the table is gone.
  EXPECT_EQ(NftRuleset({}, {}), "table inet jux {}\ndelete table inet jux\n");
}

// Turns one permit at a time into rules and compares the matches in front of the verdict. Values
// of the same field are alternatives and share a set, different fields must all hold and share a
// rule, and a filter splits into several rules where one line cannot express it.
TEST(NftRuleset, ConditionsBecomeMatches) {
  std::vector<uint8_t> own = {7, 0, 7, 0, 0, 0};
  FwpValue ownApp, otherApp;
  ownApp.type = otherApp.type = kFwpByteBlobType;
  // The engine's app id is compared with NftRulesetOptions::ownAppId, so this blob has to equal
  // the one given there. otherApp differs and must match nothing.
  ownApp.bytes = own;
  otherApp.bytes = {9, 0, 0, 0};
  FwpValue v6;
  // fe80::/10, with the bytes after the first two left at zero.
  v6.type = kFwpV6AddrMask;
  v6.v6Addr = {0xfe, 0x80};
  v6.v6PrefixLength = 10;
  // An empty rules list is an expectation of its own: the filter must leave no line at all in the
  // script.
  struct Case {
    const char* what;
    Guid layer;
    std::vector<FwpmFilterCondition0> conds;
    std::vector<std::string> rules;  // the matches, one rule each; none: never matches
  };
  const std::vector<Case> cases = {
      {"own app out",
       kFwpmLayerAleAuthConnectV4,
       {cond(kFwpmConditionAleAppId, ownApp)},
       {"meta mark 0xc5e"}},
      {"own app in",
       kFwpmLayerAleAuthRecvAcceptV4,
       {cond(kFwpmConditionAleAppId, ownApp)},
       {"socket mark 0xc5e"}},
      {"another app", kFwpmLayerAleAuthConnectV4, {cond(kFwpmConditionAleAppId, otherApp)}, {}},
      {"DNS out",
       kFwpmLayerAleAuthConnectV4,
       {cond(kFwpmConditionIpRemotePort, uintValue(kFwpUint16, 53)),
        cond(kFwpmConditionIpProtocol, uintValue(kFwpUint8, 17)),
        cond(kFwpmConditionIpProtocol, uintValue(kFwpUint8, 6))},
       {"meta l4proto { 6, 17 } th dport { 53 }"}},
      {"DHCP",
       kFwpmLayerAleAuthConnectV4,
       {cond(kFwpmConditionIpProtocol, uintValue(kFwpUint8, 17)),
        cond(kFwpmConditionIpLocalPort, uintValue(kFwpUint16, 68)),
        cond(kFwpmConditionIpRemotePort, uintValue(kFwpUint16, 67))},
       {"meta l4proto { 17 } th dport { 67 } th sport { 68 }"}},
      {"remote port in",
       kFwpmLayerAleAuthRecvAcceptV4,
       {cond(kFwpmConditionIpRemotePort, uintValue(kFwpUint16, 53))},
       {"meta l4proto { 6, 17, 33, 132, 136 } th sport { 53 }"}},
      // Errors pass only about a connection let through, the way it went.
      {"ICMP types",
       kFwpmLayerAleAuthConnectV4,
       {cond(kFwpmConditionIpProtocol, uintValue(kFwpUint8, 1)),
        cond(kFwpmConditionIcmpType, uintValue(kFwpUint16, 3)),
        cond(kFwpmConditionIcmpType, uintValue(kFwpUint16, 8)),
        cond(kFwpmConditionIcmpType, uintValue(kFwpUint16, 11))},
       {"meta l4proto { 1 } icmp type { 3, 11 } ct state related ct mark and 0x0f000000 == "
        "0x01000000 oifname \"lo\"",
        "meta l4proto { 1 } icmp type { 3, 11 } ct state related ct mark and 0x0f000000 == "
        "0x02000000 oifname != \"lo\"",
        "meta l4proto { 1 } icmp type { 8 }"}},
      // Neighbour discovery only with the hop limit that every one of its
      // messages has.
      {"ICMPv6 types",
       kFwpmLayerAleAuthRecvAcceptV6,
       {cond(kFwpmConditionIcmpType, uintValue(kFwpUint16, 128)),
        cond(kFwpmConditionIcmpType, uintValue(kFwpUint16, 133)),
        cond(kFwpmConditionIcmpType, uintValue(kFwpUint16, 135)),
        cond(kFwpmConditionIcmpType, uintValue(kFwpUint16, 137))},
       {"meta l4proto { 58 } icmpv6 type { 128 }",
        "meta l4proto { 58 } icmpv6 type { 133, 135, 137 } ip6 hoplimit 255",
        "meta l4proto { 6, 17, 33, 132, 136 } th dport { 128, 133, 135, 137 }"}},
      {"ICMP types of neighbour discovery's numbers",
       kFwpmLayerAleAuthConnectV4,
       {cond(kFwpmConditionIcmpType, uintValue(kFwpUint16, 135))},
       {"meta l4proto { 1 } icmp type { 135 }",
        "meta l4proto { 6, 17, 33, 132, 136 } th sport { 135 }"}},
      {"nested prefixes",
       kFwpmLayerAleAuthConnectV4,
       {v4Net(0x0a000000, 0xff000000), v4Net(0x0a010000, 0xffff0000),
        v4Net(0xc0a80000, 0xffff0000)},
       {"ip daddr { 10.0.0.0/8, 192.168.0.0/16 }"}},
      {"odd mask",
       kFwpmLayerAleAuthRecvAcceptV4,
       {v4Net(0x0a000100, 0xff00ff00)},
       {"ip saddr & 255.0.255.0 == 10.0.1.0"}},
      {"host bits outside the mask",
       kFwpmLayerAleAuthConnectV4,
       {v4Net(0x0a000001, 0xff000000)},
       {}},
      {"IPv4 net on an IPv6 layer",
       kFwpmLayerAleAuthConnectV6,
       {v4Net(0x0a000000, 0xff000000)},
       {}},
      {"IPv6 net",
       kFwpmLayerAleAuthConnectV6,
       {cond(kFwpmConditionIpRemoteAddress, v6)},
       {"ip6 daddr { fe80::/10 }"}},
      {"not loopback",
       kFwpmLayerAleAuthConnectV4,
       {cond(kFwpmConditionFlags, uintValue(kFwpUint32, 0))},
       {"oifname != \"lo\""}},
      {"a value of the wrong type",
       kFwpmLayerAleAuthConnectV4,
       {cond(kFwpmConditionIpProtocol, uintValue(kFwpUint16, 17))},
       {}},
      {"a field it does not know",
       kFwpmLayerAleAuthConnectV4,
       {cond(MakeGuid(1, 2, 3, {}), uintValue(kFwpUint8, 1))},
       {}},
  };
  // The cgroup path stays empty, so the own app is expected by its mark alone: the default 3166 is
  // the 0xc5e in the table above.
  NftRulesetOptions o;
  o.ownAppId = own;
  for (const Case& c : cases) {
    FwpState s = sample();
    // Keeps the sample's provider and sublayers, which filter 7 refers to, and drops its filters.
    s.filters.clear();
    s.filters[7] = filter(7, c.layer, kSubHigh, 5, kFwpActionPermit, c.conds);
    std::vector<std::string> want;
    for (const auto& m : c.rules) want.push_back(m + " counter return comment \"filter 7\"");
    // A condition that cannot be expressed must remove the filter, not just itself. Were the
    // condition skipped, the permit would match more traffic than it was meant to.
    EXPECT_EQ(linesWith(NftRuleset(s, o), "\"filter 7\""), want) << c.what;
  }
}

// ---- against the kernel ----

class NftKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves ns_ empty, and TearDown, which still runs, takes that as nothing to delete.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
    ns_ = fmt::format("juxfwp{}", ::getpid());
    // Clears a namespace left by an earlier run that had the same process id. It usually fails
    // because there is none, so the result is not looked at.
    Sh("ip netns del " + ns_);
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
    // A new network namespace starts with its loopback interface down.
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set lo up"), 0);
  }
  void TearDown() override {
    if (!ns_.empty()) Sh("ip netns del " + ns_);
    if (!wrapper_.empty()) ::unlink(wrapper_.c_str());
  }
  std::string ruleset() { return ShOut("ip netns exec " + ns_ + " nft list ruleset"); }
  NftFilteringPlatform::Options opts() {
    NftFilteringPlatform::Options o;
    o.netns = ns_;
    return o;
  }
  // An nft that gets our script with a statement the kernel refuses after
  // it, so that the whole transaction fails in the kernel.
  std::string refusingNft() {
    // Only calls whose first argument is -f get the extra statement; others, such as a listing, go
    // through unchanged, so a platform using this wrapper can still read the table. The statement
    // names a chain that does not exist, and nft applies a script whole or not at all.
    wrapper_ = fmt::format("/tmp/juxfwp-nft-{}.sh", ::getpid());
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(wrapper_) << "#!/bin/sh\n"
                               "if [ \"$1\" = -f ]; then\n"
                               "  { cat; echo 'add rule inet jux no_such_chain accept'; } | "
                               "/usr/sbin/nft \"$@\"\n"
                               "else exec /usr/sbin/nft \"$@\"; fi\n";
    ::chmod(wrapper_.c_str(), 0755);
    return wrapper_;
  }
  // Uses EXPECT because ASSERT cannot return from a function that has a result; after a failure
  // the handle stays 0.
  FwpHandle open(FilteringPlatform& p) {
    FwpHandle h = 0;
    EXPECT_EQ(p.FwpmEngineOpen0(kRpcCAuthnWinNT, {}, &h), kNoError);
    return h;
  }
  // The provider, a sublayer and one block filter, in one transaction.
  void install(FilteringPlatform& p, FwpHandle h) {
    // The order matters: the sublayer names the provider and the filter names both, so each must
    // exist before the next is added.
    ASSERT_EQ(p.FwpmTransactionBegin0(h, 0), kNoError);
    ASSERT_EQ(p.FwpmProviderAdd0(h, {kNftProv, {u"JUX", u""}, kFwpmProviderFlagPersistent}),
              kNoError);
    ASSERT_EQ(p.FwpmSubLayerAdd0(h, {kSubHigh, {u"JUX", u""}, 0, kNftProv, 0xFFFF}), kNoError);
    FwpmFilter0 f = filter(0, kFwpmLayerAleAuthConnectV4, kSubHigh, 0, kFwpActionBlock,
                           {v4Net(0xc6120000, 0xfffe0000)});
    // An empty key asks the engine to make one. The key filter() derives from id 0 would be the
    // same at each call.
    f.filterKey = {};
    ASSERT_EQ(p.FwpmFilterAdd0(h, f, nullptr), kNoError);
    ASSERT_EQ(p.FwpmTransactionCommit0(h), kNoError);
  }
  std::string ns_;
  std::string wrapper_;
};

TEST_F(NftKernel, CommitsWholeAndAnotherProcessReadsItBack) {
  NftFilteringPlatform p(opts());
  FwpHandle h = open(p);
  ASSERT_EQ(p.FwpmTransactionBegin0(h, 0), kNoError);
  ASSERT_EQ(p.FwpmProviderAdd0(h, {kNftProv, {u"JUX", u""}, 0}), kNoError);
  // The provider is already in the engine at this point, yet the kernel must not have heard of it.
  EXPECT_EQ(ruleset(), "") << "nothing before the commit";
  ASSERT_EQ(p.FwpmTransactionAbort0(h), kNoError);
  EXPECT_EQ(ruleset(), "");

  install(p, h);
  std::string rs = ruleset();
  EXPECT_NE(rs.find("ip daddr 198.18.0.0/15 counter packets 0 bytes 0 drop"), std::string::npos)
      << rs;
  // A change outside a transaction is committed at once.
  FwpmFilter0 f = filter(0, kFwpmLayerAleAuthConnectV6, kSubHigh, 3, kFwpActionPermit, {});
  // A fixed key, unlike the one the engine makes for the filter of install(), so that it can be
  // recognised after the reload.
  f.filterKey = MakeGuid(0xDDDD, 0, 0, {});
  uint64_t id = 0;
  ASSERT_EQ(p.FwpmFilterAdd0(h, f, &id), kNoError);
  EXPECT_NE(ruleset().find(fmt::format("comment \"filter {}\"", id)), std::string::npos);

  // What another process finds: the same objects, and keys it makes
  // itself stay apart from those already made.
  NftFilteringPlatform again(opts());
  // Loaded before the handle is opened and kept as a snapshot: the filter added through h2 below
  // does not show in it.
  auto loaded = again.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  FwpHandle h2 = open(again);
  FwpmFilter0 g = filter(0, kFwpmLayerAleAuthConnectV4, kSubHigh, 1, kFwpActionPermit, {});
  g.filterKey = {};
  // With its key empty, the second platform makes one itself. If its generator started over
  // without regard to the loaded objects, it could repeat the key from install() and the add would
  // fail as a duplicate.
  EXPECT_EQ(again.FwpmFilterAdd0(h2, g, nullptr), kNoError);
  ASSERT_TRUE(loaded->filters.count(id));
  EXPECT_EQ(loaded->filters.at(id).filterKey, f.filterKey);
  // The block from install() and the IPv6 permit.
  EXPECT_EQ(loaded->filters.size(), 2u);
  EXPECT_EQ(loaded->providers.size(), 1u);
  EXPECT_EQ(again.FwpmEngineClose0(h2), kNoError);
  EXPECT_EQ(p.FwpmEngineClose0(h), kNoError);
}

TEST_F(NftKernel, RefusedCommitKeepsThePreviousRules) {
  NftFilteringPlatform good(opts());
  FwpHandle h = open(good);
  install(good, h);
  // The listing includes the packet counters, so the comparison at the end also needs a namespace
  // in which nothing is sent.
  std::string before = ruleset();

  NftFilteringPlatform::Options o = opts();
  o.nft = refusingNft();
  NftFilteringPlatform refused(o);
  // This second platform reads the table that the first one wrote, so it starts with the one block
  // filter.
  FwpHandle r = open(refused);
  ASSERT_EQ(refused.FwpmTransactionBegin0(r, 0), kNoError);
  FwpmFilter0 f = filter(0, kFwpmLayerAleAuthConnectV4, kSubHigh, 9, kFwpActionPermit, {});
  f.filterKey = {};
  ASSERT_EQ(refused.FwpmFilterAdd0(r, f, nullptr), kNoError);
  // The add above succeeds because it touches only the engine; the kernel's refusal comes out
  // here, as a Windows error code.
  EXPECT_EQ(refused.FwpmTransactionCommit0(r), kErrorGenFailure);
  EXPECT_EQ(refused.FwpmTransactionAbort0(r), kFwpErrNoTxnInProgress) << "the commit aborted it";
  FwpHandle en = 0;
  ASSERT_EQ(refused.FwpmFilterCreateEnumHandle0(r, &en), kNoError);
  FwpmFilter0** page = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(refused.FwpmFilterEnum0(r, en, 10, &page, &n), kNoError);
  // One filter is left, the block read from the table. The permit went back with the failed
  // commit.
  ASSERT_EQ(n, 1u) << "the engine is back where it was";
  // The id is copied first, since the entries belong to the page that is freed next.
  uint64_t only = page[0]->filterId;
  void* mem = page;
  refused.FwpmFreeMemory0(&mem);
  // A change outside a transaction is refused the same way.
  EXPECT_EQ(refused.FwpmFilterDeleteById0(r, only), kErrorGenFailure);
  EXPECT_EQ(ruleset(), before);
  EXPECT_EQ(refused.FwpmEngineClose0(r), kNoError);
  EXPECT_EQ(good.FwpmEngineClose0(h), kNoError);
}

TEST_F(NftKernel, RemovingTheProviderTakesOnlyOurTable) {
  ASSERT_EQ(Sh("ip netns exec " + ns_ +
               " nft add table inet other '{ chain c { type filter hook output priority 0; "
               "counter; }; }'"),
            0);
  // Taken with only the foreign table present, this is the text the namespace has to return to.
  std::string others = ruleset();
  NftFilteringPlatform p(opts());
  FwpHandle h = open(p);
  install(p, h);
  ASSERT_NE(ruleset().find("table inet jux"), std::string::npos);

  ASSERT_EQ(p.FwpmTransactionBegin0(h, 0), kNoError);
  // The refusal leaves the transaction open, and the deletions below go on within it. They run
  // from filters to sublayer to provider, the reverse of install(), because an object that is
  // still referred to cannot go.
  EXPECT_EQ(p.FwpmProviderDeleteByKey0(h, kNftProv), kFwpErrInUse);
  FwpHandle en = 0;
  ASSERT_EQ(p.FwpmFilterCreateEnumHandle0(h, &en), kNoError);
  FwpmFilter0** page = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(p.FwpmFilterEnum0(h, en, 10, &page, &n), kNoError);
  for (uint32_t i = 0; i < n; i++)
    EXPECT_EQ(p.FwpmFilterDeleteById0(h, page[i]->filterId), kNoError);
  void* mem = page;
  p.FwpmFreeMemory0(&mem);
  EXPECT_EQ(p.FwpmSubLayerDeleteByKey0(h, kSubHigh), kNoError);
  EXPECT_EQ(p.FwpmProviderDeleteByKey0(h, kNftProv), kNoError);
  ASSERT_EQ(p.FwpmTransactionCommit0(h), kNoError);
  // The state is empty at the commit, so the script only deletes the jux table, and the other one
  // must be listed exactly as before.
  EXPECT_EQ(ruleset(), others);
  EXPECT_EQ(p.FwpmEngineClose0(h), kNoError);
}

// A table of that name that did not come from us (or was edited by hand)
// does not read: opening fails with the Windows error and the table stays
// as it is.
TEST_F(NftKernel, ATableItDidNotWriteIsLeftAlone) {
  // The comment has the right prefix but "@" is no base64 character, so the text is recognised as
  // objects and then fails to decode.
  ASSERT_EQ(Sh("ip netns exec " + ns_ +
               " nft add table inet jux '{ chain objects { counter comment \"JUXF1@@\"; }; }'"),
            0);
  std::string before = ruleset();
  NftFilteringPlatform p(opts());
  auto loaded = p.Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "объекты фильтров в таблице nft не читаются");
  FwpHandle h = 0;
  // Had the open taken the unreadable table for an empty state, the next commit would have
  // replaced it. Refusing the handle prevents that.
  EXPECT_EQ(p.FwpmEngineOpen0(kRpcCAuthnWinNT, {}, &h), kErrorGenFailure);
  EXPECT_EQ(ruleset(), before);
}

// ---- the service's cgroup in a container's private cgroup namespace ----

// Whether one datagram of this process, sent in a network namespace of its
// own, matches a rule that names the cgroup at the level given.
bool ownDatagramMatches(const NftCgroup& cg) {
  // unshare moves the calling process for good, so this may run only in a child that exits
  // afterwards. The commands started through Sh inherit the new namespace, and doubled braces in
  // the format below stand for single ones.
  if (::unshare(CLONE_NEWNET) != 0 || Sh("ip link set lo up") != 0) return false;
  std::string rules = fmt::format(
      "table inet lvl {{ chain o {{ type filter hook output priority 0; udp dport 9 socket "
      "cgroupv2 level {} \"{}\" counter; }}; }}",
      cg.level, cg.path);
  // nft looks the cgroup path up while loading the rule, so the cgroup must exist by now.
  if (Sh("nft '" + rules + "'") != 0) return false;
  // A socket belongs to the cgroup its process is in when it is created, so ServiceCgroup has to
  // come before this.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Nobody needs to listen on port 9: the rule counts the datagram on its way out, before delivery
  // matters.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  // The space after the 1 keeps counts such as 10 from passing; a rule with the wrong level would
  // show 0.
  return ShOut("nft list table inet lvl").find("counter packets 1 ") != std::string::npos;
}

// In a container's private cgroup namespace, levels below the hierarchy's
// root, the service's own rule names the level the kernel compares (which
// it asks the kernel), and so matches the service's own sockets. The child
// of the death test runs the test anew, with folders of its own: below the
// run's own cgroup, they go with it.
TEST(NftCgroup, TheServiceRuleMatchesItsSocketsInAPrivateCgroupNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups, namespaces and nftables";
  std::string root = testing::OwnCgroupDir();
  ASSERT_FALSE(root.empty()) << "no cgroup v2 here";
  // box becomes the root of the private namespace while lying below the hierarchy's real root. A
  // level counted from one root then differs from a level counted from the other, which is what
  // the test has to tell apart.
  std::string top = fmt::format("{}/juxlvl{}", root, ::getpid()), box = top + "/box";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0) << top;
  ASSERT_EQ(::mkdir(box.c_str(), 0755), 0) << box;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Joining box must come before unshare, because a new cgroup namespace takes the process's
  // current cgroup as its root. Making the mounts private keeps the new cgroup2 mount from
  // spreading outside. Exit code 2 means this setup failed, 3 that ServiceCgroup gave an error,
  // and 1 that the datagram was not counted. The matcher on stderr also fails the test if the
  // level had to be used without the kernel's confirmation.
  EXPECT_EXIT(
      {
        // What a container runtime gives its process: a cgroup of its own,
        // its own cgroup namespace and the hierarchy mounted from there.
        std::ofstream(box + "/cgroup.procs") << ::getpid();
        bool inside = ::unshare(CLONE_NEWCGROUP | CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) == 0;
        if (!inside) ::_exit(2);
        auto cg = ServiceCgroup();
        if (!cg) ::_exit(3);
        ::_exit(ownDatagramMatches(*cg) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      ::testing::Not(::testing::HasSubstr("уровень cgroup не проверен")));
  // Deepest first, since a cgroup that still has a child cannot be removed. Folders that are
  // already gone are passed over.
  for (const std::string& dir : {box + "/jux", box, top}) ::rmdir(dir.c_str());
}

// The service's cgroup is made locked below the one the process started
// in, and goes at the process's end: the process is back where it started
// and the cgroup is removed.
TEST(NftCgroup, TheServiceCgroupIsLockedAndGoesWithTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups";
  std::string start = fmt::format("{}/juxend{}", testing::OwnCgroupDir(), ::getpid());
  ASSERT_EQ(::mkdir(start.c_str(), 0755), 0) << start;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 2 the move into start, 3 making the cgroup, 4 its lock
  // or the process not being in it, 5 the way back, 6 the removal. The checks for 4 have to come
  // before LeaveServiceCgroup, while the cgroup still exists.
  EXPECT_EXIT(
      {
        std::ofstream(start + "/cgroup.procs") << ::getpid();
        if (testing::OwnCgroupDir() != start) ::_exit(2);
        auto cg = ServiceCgroup();
        if (!cg || !cg->path.ends_with("/jux")) ::_exit(3);
        auto dir = CgroupDir::Open(start + "/jux");
        auto owner = CgroupAccount(std::getenv(kCgroupAccountVariable));
        if (!dir || !owner || !CgroupLocked(*dir, *owner) ||
            testing::OwnCgroupDir() != start + "/jux") {
          ::_exit(4);
        }
        LeaveServiceCgroup();
        if (testing::OwnCgroupDir() != start) ::_exit(5);
        ::_exit(::access((start + "/jux").c_str(), F_OK) == 0 ? 6 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  ::rmdir((start + "/jux").c_str());
  // Succeeds only when no process and no child cgroup is left in it.
  EXPECT_EQ(::rmdir(start.c_str()), 0);
}

// Where the cgroup's owner is an account that programs run as, the service
// has no cgroup of its own, says why, and stays where it started: its
// sockets are then known by their mark alone.
TEST(NftCgroup, NoServiceCgroupWithAnAccountThatProgramsRunAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups";
  std::string start = fmt::format("{}/juxown{}", testing::OwnCgroupDir(), ::getpid());
  ASSERT_EQ(::mkdir(start.c_str(), 0755), 0) << start;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two accounts that ordinary programs run under; owning the cgroup would let such programs into
  // it.
  for (const char* account : {"nobody", "root"}) {
    SCOPED_TRACE(account);
    // The variable is set in the child alone, before ServiceCgroup reads it. Code 2 means a cgroup
    // was given after all, 3 that the process did not stay in start, and 4 that a jux folder was
    // left behind. The error is printed so that the matcher can find the account's name on stderr.
    EXPECT_EXIT(
        {
          std::ofstream(start + "/cgroup.procs") << ::getpid();
          ::setenv(kCgroupAccountVariable, account, 1);
          auto cg = ServiceCgroup();
          if (cg) ::_exit(2);
          std::fprintf(stderr, "%s\n", cg.error().Message().c_str());
          if (testing::OwnCgroupDir() != start) ::_exit(3);
          ::_exit(::access((start + "/jux").c_str(), F_OK) == 0 ? 4 : 0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr(
            fmt::format("своего cgroup нет: учётная запись {} не годится", account)));
  }
  EXPECT_EQ(::rmdir(start.c_str()), 0);
}

}  // namespace
}  // namespace win
