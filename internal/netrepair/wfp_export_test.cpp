// Foreign block filters: the export's reader over a fixture, and the whole
// road through netsh over the emulated filtering platform.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/guard/wfp_objects.h"
#include "internal/netrepair/emulated_host_test.h"
#include "internal/netrepair/netrepair.h"

namespace jux::netrepair {
namespace {

// Builds one filter in the shape the reader expects. An empty provider leaves the providerKey
// element out altogether, and inner lands inside the condition list, so that a test can nest one
// item in another.
std::string item(std::string_view name, std::string_view provider, std::string_view layer,
                 std::string_view action, std::string_view inner = "") {
  std::string x = "<item><filterKey>{00000000-0000-0000-0000-000000000001}</filterKey>";
  x += "<displayData><name>" + std::string(name) + "</name><description/></displayData>";
  if (!provider.empty()) x += "<providerKey>" + std::string(provider) + "</providerKey>";
  x += "<layerKey>" + std::string(layer) + "</layerKey>";
  x += "<filterCondition numItems=\"1\">" + std::string(inner) + "</filterCondition>";
  x += "<action><type>" + std::string(action) + "</type></action></item>\n";
  return x;
}

constexpr char kV4[] = "FWPM_LAYER_ALE_AUTH_CONNECT_V4";
constexpr char kV6[] = "FWPM_LAYER_ALE_AUTH_CONNECT_V6";
constexpr char kBlock[] = "FWP_ACTION_BLOCK";
constexpr char kOld[] = "{aaaaaaaa-1111-2222-3333-444444444444}";
constexpr char kOther[] = "{bbbbbbbb-1111-2222-3333-444444444444}";

base::Result<std::vector<Blocker>> parse(const std::string& xml) {
  std::istringstream in(xml);
  return ParseWFPFilters(in);
}

// The old vendor reaches 3 with its V4 block, its V6 block under an upper-case key and the
// repeated V4 block; its permit and inbound filters add nothing. The other vendor comes first in
// the XML with 1 block but second in the result, which shows the sort.
TEST(ParseWFPFilters, CountsOtherVendorsBlocksOnConnectLayers) {
  // This item would pass the rules by itself. It must stay out of the result because walk does not
  // descend into an item it has already read.
  std::string nested = item("condition", "{cccccccc-1111-2222-3333-444444444444}", kV4, kBlock);
  // The item under providers, and the bare one after the closing filters tag, would both count
  // inside the list. Their absence from the result shows that the flag set by the filters element
  // holds only below it.
  std::string xml = "<?xml version=\"1.0\"?>\n<wfpdiag><providers numItems=\"1\">" +
                    item("provider", "{dddddddd-1111-2222-3333-444444444444}", kV4, kBlock) +
                    "</providers><filters numItems=\"12\">" +
                    item("Other block", kOther, kV4, kBlock) +
                    item("Old VPN &amp; kill switch", kOld, kV4, kBlock, nested) +
                    item("Old VPN v6", "{AAAAAAAA-1111-2222-3333-444444444444}", kV6, kBlock) +
                    item("Old VPN again", kOld, kV4, kBlock) +
                    item("Old VPN permit", kOld, kV4, "FWP_ACTION_PERMIT") +
                    item("Old VPN inbound", kOld, "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4", kBlock) +
                    item("Windows", "FWPM_PROVIDER_MPSSVC_WSH", kV4, kBlock) +
                    item("ours", "{C5EC5EC5-3A11-4B3C-9A57-C5E000000001}", kV4, kBlock) +
                    item("firewall", "{DECC16CA-3F33-4346-BE1E-8FB4AE0F3D62}", kV4, kBlock) +
                    item("firewall", "{4b153735-1049-4480-aab4-d1b9bdc03710}", kV6, kBlock) +
                    item("no provider", "", kV4, kBlock) + "</filters><item><providerKey>" +
                    kOther + "</providerKey><layerKey>" + kV4 +
                    "</layerKey><action><type>FWP_ACTION_BLOCK</type></action></item></wfpdiag>";
  auto blockers = parse(xml);
  ASSERT_TRUE(blockers) << blockers.error().Message();
  // The name is that of the vendor's first counted filter, with the XML entity decoded to a plain
  // ampersand.
  EXPECT_EQ(*blockers,
            (std::vector<Blocker>{{kOld, "Old VPN & kill switch", 3}, {kOther, "Other block", 1}}));

  EXPECT_TRUE(parse("")->empty());
  EXPECT_TRUE(parse("<wfpdiag><filters numItems=\"0\"/></wfpdiag>")->empty());
  // Unclosed elements, a mismatched end tag and plain text with a stray bracket must come back as
  // errors, not as an empty list that would read as "nothing blocks".
  for (const char* bad : {"<wfpdiag><filters><item>", "<wfpdiag></filters>", "not xml at all <"}) {
    auto r = parse(bad);
    EXPECT_FALSE(r) << bad;
  }
}

// The first call passes all the rules, and each later one changes a single argument of it, so a
// failing line points at one rule. The lower-case action shows that actions are compared with
// regard to case, unlike provider keys.
TEST(ForeignBlock, TheRules) {
  EXPECT_TRUE(foreignBlock(kOld, kV4, kBlock));
  EXPECT_TRUE(foreignBlock(kOld, "FWPM_LAYER_ALE_AUTH_CONNECT_V6_DISCARD", kBlock));
  EXPECT_FALSE(foreignBlock(kOld, kV4, "FWP_ACTION_block"));
  EXPECT_FALSE(foreignBlock("", kV4, kBlock));
  EXPECT_FALSE(foreignBlock("FWPM_PROVIDER_IKEEXT", kV4, kBlock));
  EXPECT_FALSE(foreignBlock("{c5ec5ec5-3a11-4b3c-9a57-c5e000000001}", kV4, kBlock));
  EXPECT_FALSE(foreignBlock(kOld, "FWPM_LAYER_OUTBOUND_TRANSPORT_V4", kBlock));
}

// Points TMPDIR at a folder of the test's own, which is where createTemp then puts its file. An
// empty folder after a call therefore proves that ForeignBlockers removed what it made.
class ForeignBlockersTest : public EmulatedHost {
 protected:
  void SetUp() override {
    EmulatedHost::SetUp();
    const char* old = std::getenv("TMPDIR");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old) oldTmp = old;
    // Worked out while TMPDIR still has its former value. The process id and the test name keep
    // test processes running side by side out of each other's folders.
    tmp = (std::filesystem::temp_directory_path() /
           ("netrepair-wfp-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    // Clears what an earlier run that ended early may have left under the same process id, since
    // tmpEmpty needs a clean start.
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    // With no former value to put back, the variable is removed, so that later tests do not
    // inherit a folder that is about to be deleted.
    if (oldTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
    std::filesystem::remove_all(tmp);
    EmulatedHost::TearDown();
  }
  bool tmpEmpty() { return std::filesystem::is_empty(tmp); }

  static win::FwpmFilter0 filter(std::u16string name, std::optional<win::Guid> provider,
                                 const win::Guid& layer, uint32_t action) {
    win::FwpmFilter0 f;
    f.displayData.name = std::move(name);
    f.providerKey = provider;
    f.layerKey = layer;
    f.actionType = action;
    f.filterCondition.push_back({win::kFwpmConditionIpRemotePort, win::kFwpMatchEqual, {}});
    return f;
  }

  std::string tmp;
  std::string oldTmp;
};

TEST_F(ForeignBlockersTest, CountsTheEnginesForeignFiltersThroughNetsh) {
  // The first three numbers become the first three groups of the text form and the eight bytes
  // fill the last two, giving {0a0b0c0d-0001-0002-0304-05060708090a}, the provider expected below.
  const win::Guid vpn = win::MakeGuid(0x0A0B0C0D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10});
  const win::Guid firewall = *win::ParseGuid("{decc16ca-3f33-4346-be1e-8fb4ae0f3d62}");
  win::FwpState state;
  uint64_t id = 1;
  // Of these seven filters only the first two count: the others are inbound, a permit, our own,
  // the firewall's, or have no provider. The angle brackets in the first name check that it
  // survives being written to XML and read back.
  for (auto f :
       {filter(u"VPN <block> v4", vpn, win::kFwpmLayerAleAuthConnectV4, win::kFwpActionBlock),
        filter(u"VPN block v6", vpn, win::kFwpmLayerAleAuthConnectV6, win::kFwpActionBlock),
        filter(u"VPN inbound", vpn, win::kFwpmLayerAleAuthRecvAcceptV4, win::kFwpActionBlock),
        filter(u"VPN permit", vpn, win::kFwpmLayerAleAuthConnectV4, win::kFwpActionPermit),
        filter(u"JUX kill switch", guard::kProviderKey, win::kFwpmLayerAleAuthConnectV4,
               win::kFwpActionBlock),
        filter(u"Firewall", firewall, win::kFwpmLayerAleAuthConnectV6, win::kFwpActionBlock),
        filter(u"Nobody's", std::nullopt, win::kFwpmLayerAleAuthConnectV4, win::kFwpActionBlock)}) {
    f.filterId = id;
    state.filters[id++] = f;
  }
  fwp.Seed(state);

  auto blockers = ForeignBlockers(base::Context());
  ASSERT_TRUE(blockers) << blockers.error().Message();
  EXPECT_EQ(
      *blockers,
      (std::vector<Blocker>{{"{0a0b0c0d-0001-0002-0304-05060708090a}", "VPN <block> v4", 2}}));
  auto runs = programs.Runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.program, kNetsh);
  ASSERT_EQ(run.args.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{run.args[0], run.args[1], run.args[2]}),
            (std::vector<std::string>{"wfp", "show", "filters"}));
  // The path must lie in the test's folder; otherwise the tmpEmpty check below would prove
  // nothing.
  EXPECT_TRUE(run.args[3].starts_with("file=" + tmp + "/jux-wfp-")) << run.args[3];
  EXPECT_TRUE(run.args[3].ends_with(".xml")) << run.args[3];
  EXPECT_TRUE(run.combinedOutput);
  EXPECT_TRUE(tmpEmpty());

  fwp.Clear();
  // An engine without filters gives an empty list, not an error.
  EXPECT_TRUE(ForeignBlockers(base::Context())->empty());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(ForeignBlockersTest, FailuresLeaveNoFileBehind) {
  // The blanks and the line break around the text are there to show that ForeignBlockers trims the
  // output before it puts it into the message.
  programs.Fail("netsh wfp", "  The service is not running.\r\n");
  auto failed = ForeignBlockers(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "netsh wfp: exit status 1 (The service is not running.)");
  EXPECT_TRUE(tmpEmpty());

  programs.Clear();
  programs.Hang("netsh wfp");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels the caller's context during the run. The netsh limit is derived from that context, so
  // the hang ends with "context canceled" instead of lasting the full 30 s.
  programs.OnRun([&](const win::ChildCommand&) { cancel(); });
  failed = ForeignBlockers(ctx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("netsh wfp: context canceled"))
      << failed.error().Message();
  EXPECT_TRUE(tmpEmpty());

  ::setenv("TMPDIR", (tmp + "/missing").c_str(), 1);
  // The temporary folder now names a directory that does not exist, so createTemp fails and
  // ForeignBlockers returns before it starts netsh.
  EXPECT_FALSE(ForeignBlockers(base::Context()));
}

}  // namespace
}  // namespace jux::netrepair
