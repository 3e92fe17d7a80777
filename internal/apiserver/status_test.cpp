/*
 * Pins the exact JSON of the reply records: which keys appear, in what order and with what values.
 * Records are filled by hand or through ProfileOf, ConnOf and VisitOf, then encoded by statusJSON
 * and compared as whole strings, so a renamed, moved or newly added key fails a test.
 * ConnectRequest is also decoded, since an absent key carries meaning there. Tests that print
 * times run under the LocalZone fixture, because the expected text contains a zone offset.
 */
#include "internal/apiserver/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace jux::apiserver {
namespace {

// Encodes in two steps. A failed first step is reported without ending the test, and the empty
// string returned then fails the caller's comparison as well.
template <typename T>
std::string statusJSON(const T& rec) {
  auto j = base::ToJSON(rec);
  EXPECT_TRUE(j);
  return j ? base::EncodeJSON(*j) : "";
}

// Times in replies are local: fix the zone for the test's life.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied at once, because the later setenv may invalidate the pointer that getenv returned.
    if (old) saved_ = old;
    // POSIX zone strings count the offset westwards, so MSK-3 is three hours ahead of UTC and
    // prints as +03:00.
    setenv("TZ", "MSK-3", 1);
    // Makes the C library read TZ again after the change.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different states, so had_ remembers which to restore.
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_ = false;
  std::string saved_;
};

TEST(Status, EveryKeyInOrderAndOnlySevenAlwaysWritten) {
  // A default Status shows the keys written with Put; everything written with Opt drops out.
  EXPECT_EQ(statusJSON(Status{}),
            R"({"connected":false,"killSwitch":false,"killSwitchWanted":false,"loggedIn":false,)"
            R"("version":"","telemetry":false,"state":""})");

  Status s;
  s.Connected = true;
  // A present optional is written even if all its fields are defaults, so an empty ConnMetrics is
  // enough to bring out the key.
  s.Metrics = ConnMetrics{};
  s.Whitelist = s.WhitelistMode = true;
  s.FirewallAsk = "Kaspersky";
  s.Special = SpecialQuota{};
  s.Profile = "p";
  s.Protocol = "vless";
  s.Transport = "xhttp";
  s.Since = "2026-01-01T00:00:00+03:00";
  s.Lockdown = s.PostQuantum = s.PQMode = s.EmailKnown = s.Resuming = s.Crashed = true;
  s.PQFails = 1;
  s.PQTries = 2;
  s.Device = "pc";
  s.Email = "a@b.c";
  s.Error = "e";
  s.Network = "wifi";
  s.Conflict = "c";
  s.Reason = "tunnel_failed";
  s.Detail = "d";
  s.Subscription = Subscription{};
  s.Update = Update{};
  // Needs more than 32 bits. The cast comes before the shift, as shifting a plain int by 40 is
  // undefined.
  s.PingMs = int64_t(1) << 40;
  s.AIExit = "a";
  s.AutoFrom = "de";
  s.Pick = "country:DE";
  s.PayLinks = {{"tariffs", true}, {"cabinet", false}};
  s.Game = GameStatus{};
  s.StateCA = {"система"};
  s.Hwid = "h";
  // The largest value shows that the counter passes through JSON without turning signed or being
  // rounded as a double.
  s.Up = UINT64_MAX;
  s.Down = 1;
  s.LanAddr = "192.168.1.2:10809";
  auto j = base::ToJSON(s);
  // Ends the test on failure, since j is dereferenced below.
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  // Collects the keys in the order the object holds them, so the comparison covers order as well
  // as presence.
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "connected",    "metrics",     "whitelist", "firewallAsk", "whitelistMode",
                      "special",      "profile",     "protocol",  "transport",   "since",
                      "killSwitch",   "killSwitchWanted",         "lockdown",    "postQuantum",
                      "pqMode",       "pqFails",     "pqTries",   "loggedIn",    "device",
                      "email",        "emailKnown",  "error",     "version",     "telemetry",
                      "network",      "conflict",    "state",     "reason",      "detail",
                      "resuming",     "subscription", "update",   "pingMs",      "aiExit",
                      "autoFrom",     "pick",        "payLinks",  "game",        "stateCa",
                      "hwid",         "crashed",     "up",        "down",        "lanAddr"}));
  // The map sorts its keys, so cabinet comes before tariffs whatever the order of insertion. A
  // false entry inside the map is still written.
  EXPECT_EQ((*j)["payLinks"].dump(), R"({"cabinet":false,"tariffs":true})");
  EXPECT_EQ((*j)["up"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ((*j)["special"].dump(), R"({"usedBytes":0,"limitBytes":0})");
  // Every GameStatus field is optional, so a default one leaves an empty object, and the game key
  // itself stays.
  EXPECT_EQ((*j)["game"].dump(), "{}");
  EXPECT_EQ((*j)["metrics"].dump(),
            R"({"connects":0,"connectFails":0,"recoveries":0,"recoverFails":0})");
}

TEST(Records, ProfileOfCopiesAndAsksTheMask) {
  core::Profile p;
  p.Name = "n";
  p.Protocol = "awg";
  p.Transport = "awg";
  p.Address = "2001:db8::1";
  p.Port = 51820;
  p.Private = true;
  Profile out = ProfileOf(p);
  EXPECT_EQ(out.Masked, p.Masked());
  // Own is left false and its key is gone, while masked is written although false.
  EXPECT_EQ(statusJSON(out),
            R"({"name":"n","protocol":"awg","transport":"awg","address":"2001:db8::1",)"
            R"("port":51820,"masked":false,"private":true})");
}

// Decodes each body and checks the three outcomes: no value, true and false. The upper-case key
// shows that names match regardless of case.
TEST(Records, ConnectRequestTellsAnAbsentWishFromFalse) {
  struct Case {
    const char* in;
    std::optional<bool> want;
  } cases[] = {{"{}", std::nullopt},
               {R"({"killSwitch":true})", true},
               {R"({"killSwitch":false})", false},
               {R"({"KILLSWITCH":false})", false}};
  for (const auto& c : cases) {
    // A new record for each case, so that no value from the previous one can pass for a decoded
    // one.
    ConnectRequest r;
    ASSERT_TRUE(base::DecodeFirstJSON(c.in, r)) << c.in;
    EXPECT_EQ(r.KillSwitch, c.want) << c.in;
  }
  EXPECT_EQ(statusJSON(ConnectRequest{}), R"({"name":"","auto":false})");
  // For an optional, presence decides and not the value: a held false is written, whereas a plain
  // false bool under Opt would be dropped.
  EXPECT_EQ(statusJSON(ConnectRequest{"x", true, false}),
            R"({"name":"x","auto":true,"killSwitch":false})");
}

TEST_F(LocalZone, FlowsAndVisitsCarryLocalTimes) {
  // 1714558830 is 10:20:30 UTC on 1 May 2024, hence 13:20:30 in the fixture's zone. The 250 ms
  // print as .25, without the trailing zero.
  base::Time t = base::Time(std::chrono::seconds(1'714'558'830)) + std::chrono::milliseconds(250);
  // The empty host must vanish from the reply, and the unequal 10 and 20 would reveal swapped
  // counters.
  tun::Conn c{"tcp", "", "1.1.1.1", 443, "node", t, 10, 20};
  EXPECT_EQ(statusJSON(ConnOf(c)), R"({"network":"tcp","addr":"1.1.1.1","port":443,"route":"node",)"
                                   R"("since":"2024-05-01T13:20:30.25+03:00","up":10,"down":20})");
  tun::Visit v{"ya.ru", "5.255.255.242", 443, "udp", "direct", t, t + std::chrono::seconds(1),
               3, 1, 2};
  EXPECT_EQ(statusJSON(VisitOf(v)),
            R"({"host":"ya.ru","addr":"5.255.255.242","port":443,"network":"udp",)"
            R"("route":"direct","first":"2024-05-01T13:20:30.25+03:00",)"
            R"("last":"2024-05-01T13:20:31.25+03:00","count":3,"up":1,"down":2})");
}

TEST(Records, OwnServerLeavesOutWhatItLacks) {
  EXPECT_EQ(statusJSON(OwnServer{}), R"({"nodeId":0,"name":"","state":""})");
  OwnServer s{.NodeID = 3,
              .Name = "x",
              .Country = "NL",
              .Host = "h",
              .Protocols = {"awg", "vless"},
              .State = "ready",
              .Pinned = true,
              .Socks = OwnSocks5{.Host = "h", .Port = 1080}};
  // The nested login follows the same rule: its empty user and password are left out, host and
  // port stay.
  EXPECT_EQ(statusJSON(s),
            R"({"nodeId":3,"name":"x","country":"NL","host":"h","protocols":["awg","vless"],)"
            R"("state":"ready","pinned":true,"socks":{"host":"h","port":1080}})");
}

}  // namespace
}  // namespace jux::apiserver
