/*
 * Checks the state record against real files: how text is decoded, how a record is encoded again,
 * which failures come back and what the secrets look like on disk. The fixture gives a test a
 * fresh folder under the system's temporary directory and an emulated host, whose data protection
 * is passed explicitly to LoadFrom and SaveTo. Its tests place text or a saved record at path_,
 * load it, and compare members, parsed JSON or raw bytes. The tests outside the fixture work on a
 * State in memory or on the process environment and touch no state file.
 */
#include "internal/state/state.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/win/host.h"

namespace jux::state {
namespace {

namespace fs = std::filesystem;

// A state folder and an emulated host ("machine") of the test's own.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders of parallel runs apart; the removal
    // below clears what an interrupted run with the same id left.
    root_ = fs::temp_directory_path() /
            ("jux-state-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    host_ = std::make_unique<win::Host>((root_ / "host").string());
    // The "dir" folder is not created here, so a SaveTo into it has to make the folder itself;
    // writeFile makes it on its own.
    path_ = (root_ / "dir" / "state.json").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  win::DataProtection& dp() { return host_->MachineDataProtection(); }
  // Puts text at path_ past SaveTo, so a test can load content that SaveTo would not write.
  // Earlier content is truncated.
  void writeFile(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Reads in binary mode, so comparisons see the exact bytes; a missing file reads as empty text.
  std::string readFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The parse result is dereferenced unchecked, so the file must hold valid JSON when this is
  // called.
  base::Json readJSON() { return *base::ParseJSON(readFile()); }
  // Names in the state folder other than state.json.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // The folder must exist, since the iterator throws otherwise. An empty result after a save
    // means that no temporary file stayed behind.
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
      if (e.path().filename() != "state.json") out.push_back(e.path().filename());
    return out;
  }

  fs::path root_;
  std::unique_ptr<win::Host> host_;
  std::string path_;
};

// A missing file is a first start and not an error; the defaults leave telemetry on and the kill
// switch not turned off.
TEST_F(StateTest, NoFileIsAnEmptyRecord) {
  auto s = LoadFrom(path_, dp());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, State{});
  EXPECT_TRUE(s->TelemetryEnabled());
  EXPECT_FALSE(s->UserSetHas("autoConnect"));
  EXPECT_FALSE(s->KillSwitchOff);
}

TEST_F(StateTest, EmptyObjectRoundTripWritesTheAlwaysWrittenRecords) {
  writeFile("{}");
  auto s = LoadFrom(path_, dp());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, State{});
  ASSERT_TRUE(s->SaveTo(path_, dp()));
  // Put writes its key whatever the value, while Opt leaves a default value out, so these four
  // members and the zero "at" remain. The text is compared exactly, which also fixes the indent,
  // the key order and the lack of a final newline.
  EXPECT_EQ(readFile(),
            "{\n"
            "  \"lan_proxy\": {},\n"
            "  \"tunnel\": {},\n"
            "  \"games\": {},\n"
            "  \"policy\": {\n"
            "    \"at\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
}

// Gives each member of State a value other than its default, so a key missing from Fields would
// show up as a difference after the round trip.
State fullState() {
  State s;
  s.AppToken = "tok-123";
  s.Email = "user@example.com";
  s.AccountFetched = true;
  // One time in whole seconds and one that needs all nine fractional digits, so a loss of
  // precision below a second would be noticed.
  s.Unreachable = {base::Time(std::chrono::seconds(1'714'558'830)),
                   base::Time(std::chrono::nanoseconds(1'714'558'830'123'456'789))};
  s.UpdateNotified = "1.2.3";
  s.Hwid = "00112233445566778899aabbccddeeff";
  s.DeviceName = "Ноутбук <дом>";
  s.DeviceType = "windows";
  s.LastProfile = "🇩🇪 Германия";
  s.LastManual = true;
  s.BaseURL = "https://example.com";
  s.AutoConnect = true;
  s.KillSwitchOff = true;
  s.LanAllowed = true;
  s.LanProxy = {true, 1080, "u", "p@ss"};
  // The values follow the order in which Tunnel declares its members, so moving a member there
  // shifts the values here. 5 is DNSBlock with bits 0 and 2 set, and 51820 is AWGPort.
  s.Tunnel = {"custom", "1.1.1.1", 5,          51820, "awg",   true,  "auto", "de1",
              "ipv4",   true,      "fragment", "1-3", "10-20", "5-9", true,   true};
  s.HideNotification = true;
  s.TelemetryOn = true;
  s.TelemetryOff = true;
  s.Games = {{"cs2", "dota2"}, true};
  s.Wanted = true;
  s.Policy.Version = 7;
  s.Policy.Note = "n";
  s.Policy.At = base::Time(std::chrono::milliseconds(1'714'558'830'500));
  s.Policy.Raw.text = R"({"version":7,"split":{"domains":["a.example"]}})";
  s.Policy.Domains = {"a.example"};
  s.Policy.CIDRs = {"10.0.0.0/8"};
  s.Policy.Apps = {"game.exe"};
  // DoHPoint lists its keys with Put, so the empty IP must still appear in the file as "ip":"".
  s.Policy.DoH = {{"https://dns.example/dns-query", ""}};
  s.Policy.Versions = {{"windows", {"1.0", "1.3", "", "", "", "", "", 50}}};
  s.Policy.PayLinks = {{"zstore", false}, {"astore", true}};
  // 2 to the power of 40 does not fit in 32 bits, so a narrower type on the way to the file or
  // back would change it.
  s.Policy.SignedRev = int64_t(1) << 40;
  s.IPOverrides = {{"z.example", {"10.0.0.1"}}, {"a.example", {"::1"}}};
  s.MarkUserSet("tunnel.dns", "autoConnect");
  return s;
}

TEST_F(StateTest, FullRecordRoundTripInKeyOrderWithSecretsProtected) {
  State s = fullState();
  ASSERT_TRUE(s.SaveTo(path_, dp()));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the folder, made by the save
  base::Json j = readJSON();
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this relies on base::Json keeping the keys in the
  // order they have in the file.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "app_token", "email", "account_fetched", "unreachable", "update_notified",
                        "hwid", "device_name", "device_type", "last_profile", "last_manual",
                        "base_url", "auto_connect", "kill_switch_off", "lan_allowed", "lan_proxy",
                        "tunnel", "hide_notification", "telemetry_on", "telemetry_off", "games",
                        "wanted", "policy", "ip_overrides", "user_set"));
  // Secrets never in the clear.
  std::string text = readFile();
  // Searches the raw text and not one parsed member, so a secret written under another key would
  // be found too.
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  EXPECT_EQ(text.find("p@ss"), std::string::npos);
  EXPECT_TRUE(j["app_token"].get<std::string>().starts_with(kProtectedMarker));
  EXPECT_TRUE(j["lan_proxy"]["pass"].get<std::string>().starts_with(kProtectedMarker));
  // The rest as written by the Go build: times in RFC 3339, sorted maps,
  // always-written DoH members, embedded policy, HTML characters escaped.
  EXPECT_EQ(j["unreachable"][1], "2024-05-01T10:20:30.123456789Z");
  // The 500 milliseconds set above are written as ".5", without trailing zeros.
  EXPECT_EQ(j["policy"]["at"], "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(j["policy"]["raw"]["split"]["domains"][0], "a.example");
  EXPECT_EQ(j["policy"]["doh"][0].dump(), R"({"url":"https://dns.example/dns-query","ip":""})");
  EXPECT_EQ(j["policy"]["pay_links"].dump(), R"({"astore":true,"zstore":false})");
  EXPECT_EQ(j["ip_overrides"].begin().key(), "a.example");
  // Tunnel lists 16 keys and each has a non-default value here, so Opt leaves none out.
  EXPECT_EQ(j["tunnel"].size(), 16u);
  EXPECT_NE(text.find(R"("device_name": "Ноутбук \u003cдом\u003e")"), std::string::npos);
  EXPECT_THAT(j["user_set"], ::testing::ElementsAre("tunnel.dns", "autoConnect"));

  auto back = LoadFrom(path_, dp());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

// Keys match in either case, null leaves the member at its default, and unknown keys are skipped
// inside nested records too. The next save writes just the known keys in their own spelling.
TEST_F(StateTest, LenientReadingAndUnknownKeysDropped) {
  writeFile(R"({"Email": "a@b.c", "hwid": null, "future_key": {"x": [1, 2]},
               "TUNNEL": {"Dns": "quad9", "extra": 1},
               "policy": {"at": "2024-05-01T13:20:30+03:00", "new": true}})");
  auto s = LoadFrom(path_, dp());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Email, "a@b.c");
  EXPECT_EQ(s->Hwid, "");
  EXPECT_EQ(s->Tunnel.DNS, "quad9");
  // 13:20:30 at +03:00 is 10:20:30 UTC; the comparison is by instant, not by offset.
  EXPECT_EQ(s->Policy.At, base::Time(std::chrono::seconds(1'714'558'830)));
  ASSERT_TRUE(s->SaveTo(path_, dp()));
  std::string text = readFile();
  // The search is case-sensitive, so "Email" and "TUNNEL" must be gone although "email" and
  // "tunnel" are written.
  for (const char* gone : {"future_key", "extra", "\"new\"", "TUNNEL", "Email"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_NE(text.find("\"email\": \"a@b.c\""), std::string::npos);
}

// A load followed by a save must not turn times into UTC. The samples cover a half-hour offset and
// a fraction of one nanosecond, and the digits have to come back as they were.
TEST_F(StateTest, TimesKeepTheZoneOffsetTheyWereWrittenWith) {
  writeFile(R"({"unreachable": ["2024-05-01T13:20:30+03:00", "2024-05-01T10:20:30.5Z",
                                 "2024-05-01T04:50:30.000000001-05:30"],
                "policy": {"at": "2024-05-01T13:20:30.25+03:00"}})");
  auto s = LoadFrom(path_, dp());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Unreachable[0], base::Time(std::chrono::seconds(1'714'558'830)));
  ASSERT_TRUE(s->SaveTo(path_, dp()));
  base::Json j = readJSON();
  EXPECT_EQ(j["unreachable"].dump(), R"(["2024-05-01T13:20:30+03:00","2024-05-01T10:20:30.5Z",)"
                                     R"("2024-05-01T04:50:30.000000001-05:30"])");
  EXPECT_EQ(j["policy"]["at"], "2024-05-01T13:20:30.25+03:00");
}

TEST_F(StateTest, CorruptFileIsAnErrorWithThePath) {
  // In turn: a file cut short, an empty file, an array at the top, a text for a bool and a text
  // that is no time. An empty file is thus an error, unlike a missing one.
  for (std::string bad :
       {std::string(R"({"email": "a@b.c", "tunnel": {"dns": "cl)"), std::string(""),
        std::string("[1, 2]"), std::string(R"({"auto_connect": "yes"})"),
        std::string(R"({"unreachable": ["yesterday"]})")}) {
    writeFile(bad);
    auto s = LoadFrom(path_, dp());
    ASSERT_FALSE(s) << bad;
    std::string msg = s.error().Message();
    EXPECT_TRUE(msg.starts_with("state: файл " + path_ + " повреждён: json: ")) << msg;
    // The prefix check alone would pass with no reason after it, so the message also has to be
    // longer than the prefix.
    EXPECT_GT(msg.size(), ("state: файл " + path_ + " повреждён: json: ").size());
  }
}

// Each load answers from the file's bytes as they are now, however little
// they changed, and from the machine that reads them.
TEST_F(StateTest, EveryLoadFollowsTheFileAsItIsNow) {
  // Folds a load into one text, the email and the token joined by "|", or the error. An empty
  // record therefore gives just "|".
  auto email = [&](win::DataProtection& with) {
    auto s = LoadFrom(path_, with);
    return s ? s->Email + "|" + s->AppToken : "error: " + s.error().Message();
  };
  writeFile(R"({"email": "a@b.c", "app_token": "t1"})");
  EXPECT_EQ(email(dp()), "a@b.c|t1");
  EXPECT_EQ(email(dp()), "a@b.c|t1");
  writeFile(R"({"email": "a@b.d", "app_token": "t1"})");  // the same length, in place
  EXPECT_EQ(email(dp()), "a@b.d|t1");

  // A host in another folder acts as another machine with its own protection, so dp() cannot
  // unprotect what this one wrote.
  win::Host other((root_ / "other-machine").string());
  State st;
  st.Email = "x@y.z";
  st.AppToken = "secret";
  ASSERT_TRUE(st.SaveTo(path_, other.MachineDataProtection()));
  EXPECT_EQ(email(other.MachineDataProtection()), "x@y.z|secret");
  EXPECT_EQ(email(dp()), "x@y.z|") << "this machine cannot unprotect the token";
  // The load that came up without the token changed nothing in the file, so the machine that wrote
  // it still reads the token.
  EXPECT_EQ(email(other.MachineDataProtection()), "x@y.z|secret");

  writeFile(R"({"email": "a@b.d", "app_token": )");
  EXPECT_TRUE(email(dp()).starts_with("error: state: файл ")) << email(dp());
  fs::remove(path_);
  EXPECT_EQ(email(dp()), "|");
}

TEST_F(StateTest, ReadFailureOtherThanMissingComesBack) {
  fs::create_directories(path_);  // a folder where the file should be
  auto s = LoadFrom(path_, dp());
  ASSERT_FALSE(s);
  // Reading a folder fails with EISDIR. Only a missing file may turn into an empty record, and the
  // message must not call the file damaged.
  EXPECT_EQ(base::ErrnoOf(s.error()), EISDIR);
  EXPECT_EQ(s.error().Message().find("повреждён"), std::string::npos);
}

TEST_F(StateTest, PlainSecretsMigrateToTheProtectedForm) {
  writeFile(R"({"app_token": "plain-token", "email": "e", "lan_proxy": {"pass": "pw"}})");
  auto s = LoadFrom(path_, dp());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->AppToken, "plain-token");
  EXPECT_EQ(s->LanProxy.Pass, "pw");
  ASSERT_TRUE(s->SaveTo(path_, dp()));
  base::Json j = readJSON();
  std::string stored = j["app_token"];
  ASSERT_TRUE(stored.starts_with(kProtectedMarker));
  EXPECT_EQ(readFile().find("plain-token"), std::string::npos);
  // The stored form is the machine's protected blob in standard base64.
  auto blob = base::Base64Decode(stored.substr(kProtectedMarker.size()));
  ASSERT_TRUE(blob);
  // The span borrows the decoded bytes, so blob has to stay alive during the call.
  auto plain = dp().Unprotect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob->data()), blob->size()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "plain-token");
  // The first load took plain text; this one goes through the marker, which shows that the values
  // survive the change of form.
  auto again = LoadFrom(path_, dp());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AppToken, "plain-token");
  EXPECT_EQ(again->LanProxy.Pass, "pw");
}

TEST_F(StateTest, UndecryptableSecretsLoadAsEmpty) {
  State s = fullState();
  win::Host other((root_ / "other-machine").string());
  ASSERT_TRUE(s.SaveTo(path_, other.MachineDataProtection()));
  auto fromOther = LoadFrom(path_, dp());
  ASSERT_TRUE(fromOther) << fromOther.error().Message();
  EXPECT_EQ(fromOther->AppToken, "");
  EXPECT_EQ(fromOther->LanProxy.Pass, "");
  // A secret that does not unprotect does not fail the load: the other members checked here arrive
  // intact.
  EXPECT_EQ(fromOther->Email, s.Email);
  EXPECT_EQ(fromOther->LanProxy.User, "u");
  EXPECT_EQ(fromOther->Policy, s.Policy);

  // Here the marker is right but the text after it is not base64, so it fails at decoding; the
  // result is the same empty secret.
  writeFile(std::string(R"({"app_token": ")") + std::string(kProtectedMarker) +
            R"(not base64!", "email": "e"})");
  auto garbled = LoadFrom(path_, dp());
  ASSERT_TRUE(garbled);
  EXPECT_EQ(garbled->AppToken, "");
  EXPECT_EQ(garbled->Email, "e");
}

TEST_F(StateTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  State s = fullState();
  ASSERT_TRUE(s.SaveTo(path_, dp()));
  std::string before = readFile();

  // A write that fails midway: the file size limit cuts it short.
  State bigger = s;
  // 2000 names of 24 characters are at least 48,000 bytes, far past the limit of 4096 set below.
  bigger.Policy.Domains.assign(2000, "long-domain-name.example");
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns EFBIG; the signal's default action would
  // end the process.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lim = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  lim.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  base::Status st = bigger.SaveTo(path_, dp());
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit is restored before this check, since a failing ASSERT leaves the test and would keep
  // the whole process limited.
  ASSERT_FALSE(st);
  EXPECT_EQ(base::ErrnoOf(st.error()), EFBIG);
  EXPECT_EQ(readFile(), before);
  EXPECT_TRUE(leftovers().empty()) << leftovers()[0];

  // A rename that fails: the target is a non-empty folder.
  std::string folder = (root_ / "dir" / "blocked").string();
  // A rename cannot put a file over a folder, so this write fails at its last step, when the
  // temporary file already exists and has to be removed.
  fs::create_directories(folder + "/inside");
  EXPECT_FALSE(WriteAtomic(folder, "data"));
  fs::remove_all(folder);
  EXPECT_TRUE(leftovers().empty());

  // A folder that cannot be made is returned as is.
  std::ofstream((root_ / "file").string()) << "x";
  EXPECT_EQ(base::ErrnoOf(ErrOf(s.SaveTo((root_ / "file" / "state.json").string(), dp()))),
            ENOTDIR);
}

TEST_F(StateTest, WriteAtomicNamesAndMode) {
  fs::create_directories(root_ / "w");
  std::string target = (root_ / "w" / "nodes.json").string();
  // A stale temporary of an earlier run is not reused or removed.
  std::ofstream((root_ / "w" / "nodes.json.1.tmp").string()) << "old";
  ASSERT_TRUE(WriteAtomic(target, "one"));
  ASSERT_TRUE(WriteAtomic(target, "two"));
  std::ifstream in(target);
  std::string got;
  in >> got;
  EXPECT_EQ(got, "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "w")) names.push_back(e.path().filename());
  // The two writes left no temporary file of their own, and the old one survived although its name
  // fits the same pattern.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("nodes.json", "nodes.json.1.tmp"));
}

TEST(Hwid, EnsureAndRotate) {
  State s;
  auto a = s.EnsureHwid();
  ASSERT_TRUE(a);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(s.Hwid, *a);
  // With Hwid already set, EnsureHwid returns it unchanged, whereas RotateHwid below replaces it.
  EXPECT_EQ(*s.EnsureHwid(), *a);
  auto b = s.RotateHwid();
  ASSERT_TRUE(b);
  EXPECT_THAT(*b, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*b, *a);
  EXPECT_EQ(s.Hwid, *b);
}

TEST(Telemetry, OnWinsAndDefaultIsOn) {
  struct Case {
    // The rows hold each combination of the two flags; the last one, with both set, shows which
    // flag wins.
    bool on, off, want;
  } cases[] = {{false, false, true}, {false, true, false}, {true, false, true}, {true, true, true}};
  for (const auto& c : cases) {
    State s;
    s.TelemetryOn = c.on;
    s.TelemetryOff = c.off;
    EXPECT_EQ(s.TelemetryEnabled(), c.want) << c.on << c.off;
  }
}

TEST(UserSet, MarksOnceInFirstOrder) {
  State s;
  s.MarkUserSet("a", "b", "a");
  EXPECT_THAT(s.UserSet, ::testing::ElementsAre("a", "b"));
  s.MarkUserSet("b");
  // Names are compared exactly, so "A" is a new name beside "a".
  s.MarkUserSet(std::string("A"));
  EXPECT_THAT(s.UserSet, ::testing::ElementsAre("a", "b", "A"));
  EXPECT_TRUE(s.UserSetHas("a"));
  EXPECT_TRUE(s.UserSetHas("A"));
  EXPECT_FALSE(s.UserSetHas("c"));
}

TEST(Path, FromEnvironment) {
  // Puts a variable back as it was: a null old value means it was unset, which is not the same as
  // empty.
  auto restore = [](const char* name, const char* old) {
    if (old)
      ::setenv(name, old, 1);
    else
      ::unsetenv(name);
  };
  // The values are copied, because a pointer from getenv may become invalid once setenv changes
  // the variable.
  std::string oldState = getenv("JUX_STATE_DIR") ? getenv("JUX_STATE_DIR") : "";
  std::string oldPD = getenv("ProgramData") ? getenv("ProgramData") : "";
  bool hadState = getenv("JUX_STATE_DIR"), hadPD = getenv("ProgramData");

  ::setenv("JUX_STATE_DIR", "/srv/jux", 1);
  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(Path().value_or(""), "/srv/jux/state.json");
  EXPECT_EQ(Dir().value_or(""), "/srv/jux");
  ::setenv("JUX_STATE_DIR", "", 1);
  EXPECT_EQ(Path().value_or(""), "/pd/JUX/state.json");
  ::unsetenv("ProgramData");
  // With JUX_STATE_DIR empty and ProgramData unset, the path falls back to drive C of the emulated
  // host.
  EXPECT_EQ(Path().value_or(""), win::HostDir() + "/drives/C/ProgramData/JUX/state.json");

  restore("JUX_STATE_DIR", hadState ? oldState.c_str() : nullptr);
  restore("ProgramData", hadPD ? oldPD.c_str() : nullptr);
}

}  // namespace
}  // namespace jux::state
