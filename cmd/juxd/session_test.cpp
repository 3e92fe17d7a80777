// The transport options of the user's settings and the settings themselves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/session.h"
#include "internal/account/account.h"
#include "internal/guard/journal.h"
#include "lib/base/clock.h"

namespace jux::juxd {
namespace {

namespace fs = std::filesystem;

// Checks how the user's tunnel settings, together with what the caller knows at the moment of
// opening, become transport options, and how the daemon reads those settings from its state. The
// options are tested as a table in which each case changes a fresh set of inputs and looks only at
// the fields it is about. The settings tests run a daemon on a state folder of their own, named
// through the environment before the daemon is made.
TEST(TransportOptions, FollowTheSettings) {
  struct Case {
    const char* name;
    std::function<void(state::Tunnel&, OpenInputs&)> set;
    std::function<void(const transport::OpenOptions&)> check;
  };
  const std::vector<Case> cases = {
      {"game mode turns mux off", [](state::Tunnel& t, OpenInputs&) { t.Mux = t.GameMode = true; },
       [](const transport::OpenOptions& o) { EXPECT_FALSE(o.Mux); }},
      {"mux without game mode", [](state::Tunnel& t, OpenInputs&) { t.Mux = true; },
       [](const transport::OpenOptions& o) { EXPECT_TRUE(o.Mux); }},
      {"strong dpi", [](state::Tunnel& t, OpenInputs& in) { t.DPI = "strong"; in.frag = true; },
       [](const transport::OpenOptions& o) {
         // The two come from different places: DPIStrong from the stored setting, Frag from the
         // caller's input.
         EXPECT_TRUE(o.DPIStrong);
         EXPECT_TRUE(o.Frag);
       }},
      {"pq after an automatic choice",
       [](state::Tunnel& t, OpenInputs&) { t.PQ = true; },
       [](const transport::OpenOptions& o) {
         EXPECT_TRUE(o.PQ);
         // With no manual pick PQ is also strict; picking a server by hand keeps PQ but drops the
         // strictness, as the next case shows.
         EXPECT_TRUE(o.PQStrict);
       }},
      {"pq with a manual pick",
       [](state::Tunnel& t, OpenInputs& in) {
         t.PQ = true;
         in.manualPick = true;
       },
       [](const transport::OpenOptions& o) {
         EXPECT_TRUE(o.PQ);
         EXPECT_FALSE(o.PQStrict);
       }},
      {"auto without an ipv6 default",
       [](state::Tunnel&, OpenInputs& in) { in.hasIPv6Route = [] { return false; }; },
       [](const transport::OpenOptions& o) {
         // In auto mode the route probe decides: no IPv6 default route means IPv4 only.
         EXPECT_TRUE(o.IPv4Only);
         EXPECT_FALSE(o.IPv6);
       }},
      {"auto with an ipv6 default",
       [](state::Tunnel&, OpenInputs& in) { in.hasIPv6Route = [] { return true; }; },
       [](const transport::OpenOptions& o) { EXPECT_FALSE(o.IPv4Only); }},
      {"ipv6 mode", [](state::Tunnel& t, OpenInputs&) { t.IPMode = "ipv6"; },
       [](const transport::OpenOptions& o) {
         EXPECT_TRUE(o.IPv6);
         EXPECT_FALSE(o.IPv4Only);
       }},
      {"fixed fields and the caller's level",
       [](state::Tunnel& t, OpenInputs& in) {
         t.AWGPort = 51820;
         in.level = "none";
         in.iface = "eth0";
         in.noise = true;
       },
       [](const transport::OpenOptions& o) {
         // The case sets none of the values from here to Protect; they have to come out the same
         // whatever the settings say.
         EXPECT_EQ(o.Mark, 3166);
         EXPECT_EQ(o.SocksPort, 0);
         EXPECT_TRUE(o.UseProfileRouting);
         EXPECT_FALSE(o.LowMem);
         EXPECT_FALSE(o.Protect);
         EXPECT_EQ(o.LogLevel, "none");
         EXPECT_EQ(o.Iface, "eth0");
         EXPECT_EQ(o.AWGPort, 51820);
         EXPECT_TRUE(o.Noise);
         // The fragment values were left empty in t, so these are the ones TunnelDefaults fills
         // in.
         EXPECT_EQ(o.FragPackets, "tlshello");
         EXPECT_EQ(o.FragLength, "100-200");
         EXPECT_EQ(o.FragInterval, "10-20");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::Tunnel t;
    // The starting point of each case: an IPv6 default route is there and the flags are off, so a
    // case names only what it changes.
    OpenInputs in{"warning", false, false, false, "", [] { return true; }};
    c.set(t, in);
    // Defaults are filled in after the case has made its changes, so they reach only fields still
    // empty.
    c.check(transportOptions(account::TunnelDefaults(t), in));
  }
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes running side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("juxd-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("JUX_STATE_DIR", dir_.c_str(), 1);
    ::setenv("JUX_WIN_HOST", (dir_ / "win").c_str(), 1);
    // opts_ holds only a pointer, so clock_ has to outlive the daemon.
    opts_.clock = &clock_;
    d_ = std::make_unique<Daemon>(opts_, "jux0", 1420, *guard::Open(""));
  }
  void TearDown() override {
    // The daemon goes first, while the folder it works in still exists.
    d_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  base::ManualClock clock_;
  Options opts_;
  std::unique_ptr<Daemon> d_;
};

TEST_F(Settings, DefaultsWithoutAStateFileAndStoredValuesKept) {
  state::Tunnel t = Daemon::tunnelSettings();
  EXPECT_EQ(t.DNS, "cloudflare");
  EXPECT_EQ(t.IPMode, "auto");
  EXPECT_EQ(t.DPI, "off");
  EXPECT_EQ(t.FragPackets, "tlshello");
  EXPECT_EQ(t.FragLength, "100-200");
  EXPECT_EQ(t.FragInterval, "10-20");

  // Only two fields are stored; DNS stays empty in the file and is still read as "cloudflare".
  state::State st;
  st.Tunnel.DPI = "strong";
  st.Tunnel.GameMode = true;
  ASSERT_TRUE(st.Save());
  t = Daemon::tunnelSettings();
  EXPECT_EQ(t.DPI, "strong");
  EXPECT_TRUE(t.GameMode);
  EXPECT_EQ(t.DNS, "cloudflare");
  // The defaults are never written back.
  EXPECT_EQ(state::Load()->Tunnel.DNS, "");
}

// The first value is on with either the override or strong DPI; the second needs the override and
// is held back by game mode.
TEST_F(Settings, FragModeHeedsTheLaddersOverride) {
  state::Tunnel t = account::TunnelDefaults({});
  EXPECT_EQ(d_->fragMode(t), std::make_pair(false, false));
  d_->fragOverride = true;
  EXPECT_EQ(d_->fragMode(t), std::make_pair(true, true));
  t.GameMode = true;
  EXPECT_EQ(d_->fragMode(t), std::make_pair(true, false));
  // Clearing the override leaves the decision to the settings, so strong DPI alone gives true and
  // false.
  d_->fragOverride.reset();
  t.GameMode = false;
  t.DPI = "strong";
  EXPECT_EQ(d_->fragMode(t), std::make_pair(true, false));
}

}  // namespace
}  // namespace jux::juxd
