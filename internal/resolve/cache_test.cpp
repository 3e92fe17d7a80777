// The cache and "dns-cache.json", seeds, the filter of real addresses and
// DialContext.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/resolve/resolve.h"
#include "lib/base/json.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"

namespace jux::resolve {
namespace {

using base::IPAddr;
namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
IPAddr ip(std::string_view s) { return *base::ParseAddr(s); }

// Returns its error without looking at the context, so no test using it waits on a source that
// hangs.
LookupFunc failing() {
  return [](const base::Context&, const std::string&) -> base::Result<Addrs> {
    return base::Fail(base::Error::New("down"));
  };
}

// A resolver whose sources all fail at once, on a manual clock.
Options offline(base::ManualClock& clock) {
  Options o;
  // The resolver keeps this pointer, so each test declares its clock before the resolver and the
  // clock is destroyed after it.
  o.clock = &clock;
  o.system = o.json1 = o.json2 = o.tcp1 = o.tcp2 = failing();
  o.primaryDomain = "site.example";
  o.primaryIP = "203.0.113.50";
  return o;
}

class ResolveCacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's folder.
    dir_ = fs::temp_directory_path() /
           ("resolve-cache-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The extra "state" level is left uncreated, so the resolver itself has to make the folder on
    // its first write.
    path_ = (dir_ / "state" / "dns-cache.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces whatever the file held. The stream is a temporary, so the text is flushed and the
  // file closed before Write returns.
  void Write(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << text;
  }

  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z, the "at" value that the tests
  // below expect or write. Changing one means changing the others.
  base::ManualClock clock_{base::Time(std::chrono::seconds(1'700'000'000))};
  fs::path dir_;
  std::string path_;
};

TEST_F(ResolveCacheFile, RoundTripAndExpiry) {
  {
    Resolver r(offline(clock_));
    r.SetCacheFile(path_);  // neither the file nor its folder exists yet
    r.Seed("Seeded.Example.", {ip("198.51.100.2"), ip("10.0.0.1")});
    EXPECT_FALSE(fs::exists(path_));  // a seed waits for the next answer
    r.remember("a.example", {ip("198.51.100.1"), ip("198.51.100.3")});
  }
  // Compared as exact text, so the compact form and the order of the names matter. The seed
  // carries the zero time, which makes it too old to count as fresh from the start.
  EXPECT_EQ(Read(),
            R"({"a.example":{"ips":["198.51.100.1","198.51.100.3"],"at":"2023-11-14T22:13:20Z"},)"
            R"("seeded.example":{"ips":["198.51.100.2"],"at":"0001-01-01T00:00:00Z"}})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Nine minutes leaves a.example one minute short of the ten at which it stops being fresh.
  clock_.Advance(std::chrono::minutes(9));
  Resolver r(offline(clock_));
  r.remember("b.example", {ip("198.51.100.9")});  // in memory before the file is read
  r.SetCacheFile(path_);
  EXPECT_EQ(r.cached("a.example", true), (Addrs{ip("198.51.100.1"), ip("198.51.100.3")}));
  // The flag asks for fresh entries only. The seed's zero time fails that, yet with false the same
  // entry is found.
  EXPECT_FALSE(r.cached("seeded.example", true));
  EXPECT_EQ(r.cached("seeded.example", false), Addrs{ip("198.51.100.2")});
  // Every source of this resolver fails, so success here can only come from the entry read back
  // from the file.
  auto got = r.Lookup(base::Context::Background(), "a.example");
  ASSERT_TRUE(got);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(r.cached("a.example", true));  // ten minutes old
  EXPECT_TRUE(r.cached("a.example", false));
  // Every answer rewrites the whole file, the memory-only entry included.
  r.remember("c.example", {ip("198.51.100.4")});
  auto doc = base::ParseJSON(Read());
  ASSERT_TRUE(doc);
  // The four are a.example and seeded.example from the file, b.example from memory and the new
  // c.example.
  EXPECT_EQ(doc->size(), 4u);
}

TEST_F(ResolveCacheFile, MemoryEntryWinsOverTheFile) {
  Write(R"({"a.example":{"ips":["198.51.100.1"],"at":"2023-11-14T22:13:20Z"}})");
  Resolver r(offline(clock_));
  // The clock has not moved, so this entry has the same time as the one in the file. Memory
  // therefore wins by rule and not by being newer.
  r.remember("a.example", {ip("198.51.100.2")});
  r.SetCacheFile(path_);
  EXPECT_EQ(r.cached("a.example", false), Addrs{ip("198.51.100.2")});
}

TEST_F(ResolveCacheFile, DamagedFilesAddNothingAndAreRewritten) {
  // Several of these hold a valid a.example beside the damage, or a valid address under a bad
  // time. One bad part must discard the whole file, so a.example may not appear in any case.
  const std::string bad[] = {
      "{not json",
      "[]",
      R"({"a.example":{"ips":["198.51.100.1"],"at":"2023-11-14T22:13:20Z"},"b.example":{"ips":["nonsense"]}})",
      R"({"a.example":{"ips":"198.51.100.1"}})",
      R"({"a.example":{"ips":["198.51.100.1"],"at":"yesterday"}})",
      R"({"a.example":7})",
  };
  for (const auto& text : bad) {
    Write(text);
    Resolver r(offline(clock_));
    r.SetCacheFile(path_);
    EXPECT_FALSE(r.cached("a.example", false)) << text;
    r.remember("c.example", {ip("198.51.100.4")});
    // The next answer replaces the damaged text with a complete document, so the damage does not
    // outlast one write.
    EXPECT_TRUE(base::ParseJSON(Read())) << text;
  }
  // A missing file is fine too, and so is a folder that cannot be made.
  Resolver r(offline(clock_));
  r.SetCacheFile((dir_ / "missing.json").string());
  // Makes path_ a regular file, so no folder can be created beneath it and the write that follows
  // must fail.
  Write("x");
  r.SetCacheFile(path_ + "/under-a-file/dns-cache.json");
  r.remember("d.example", {ip("198.51.100.5")});
  // The failed write costs only the file: the answer stays usable from memory.
  EXPECT_EQ(r.cached("d.example", true), Addrs{ip("198.51.100.5")});
}

TEST_F(ResolveCacheFile, WrittenThroughTmpBesideIt) {
  Write("{}");
  // This leftover gets the default mode of a new file, so the owner-only check below also proves
  // that the mode is set when the ".tmp" file already exists.
  std::ofstream(path_ + ".tmp") << "left by a failed write";
  Resolver r(offline(clock_));
  r.SetCacheFile(path_);
  r.remember("a.example", {ip("198.51.100.1")});
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));  // overwritten, then renamed over the file
  EXPECT_NE(Read().find("198.51.100.1"), std::string::npos);
  EXPECT_EQ((fs::status(path_).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  // A rename that fails leaves the ".tmp" file and the memory entry.
  fs::remove(path_);
  // A folder now stands at the file's own path, and a rename cannot put a regular file over a
  // folder.
  fs::create_directories(fs::path(path_) / "in-the-way");
  r.remember("b.example", {ip("198.51.100.2")});
  EXPECT_TRUE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(r.cached("b.example", true), Addrs{ip("198.51.100.2")});
}

TEST(ResolveSeed, KeepsOnlyNewNamesOutsideTheSiteWithRealAddresses) {
  base::ManualClock clock;
  Resolver r(offline(clock));
  r.remember("known.example", {ip("198.51.100.1")});
  // The rows share one resolver, so their order counts. "notsite.example" ends in the site's name
  // but not after a dot, so it is kept as foreign. "known.example" keeps its remembered address,
  // since a seed does not replace an entry.
  struct Case {
    std::string name;
    Addrs addrs;
    std::string key;  // where it lands; empty: nowhere
    Addrs want;
  } cases[] = {
      {"site.example", {ip("198.51.100.2")}, "", {}},
      {"api.Site.Example.", {ip("198.51.100.2")}, "", {}},
      {"notsite.example", {ip("198.51.100.2")}, "notsite.example", {ip("198.51.100.2")}},
      {"private.example", {ip("10.0.0.1"), ip("127.0.0.1")}, "", {}},
      {"known.example", {ip("198.51.100.3")}, "known.example", {ip("198.51.100.1")}},
      {"Mixed.Example.",
       {ip("192.168.1.1"), ip("198.51.100.4")},
       "mixed.example",
       {ip("198.51.100.4")}},
      {"", {ip("198.51.100.5")}, "", {}},
  };
  for (const auto& c : cases) {
    r.Seed(c.name, c.addrs);
    if (c.key.empty()) {
      EXPECT_FALSE(r.cached(base::ToLowerASCII(c.name), false)) << c.name;
    } else {
      EXPECT_EQ(r.cached(c.key, false), c.want) << c.name;
    }
  }
  // Lowering the case in the loop leaves the final dot of "api.Site.Example.", so the name is
  // checked again here in the form a stored entry would have.
  EXPECT_FALSE(r.cached("api.site.example", false));
  EXPECT_FALSE(r.cached("site.example", false));
}

TEST(ResolveUsable, DropsWhatCannotBeReal) {
  struct Case {
    std::string in;
    bool keep;
  } cases[] = {
      {"198.51.100.7", true},        {"100.64.0.1", true},       {"255.255.255.255", true},
      {"::ffff:198.51.100.8", true}, {"0.0.0.0", false},         {"127.0.0.1", false},
      {"127.255.0.1", false},        {"10.1.2.3", false},        {"172.16.0.1", false},
      {"172.31.255.255", false},     {"172.32.0.1", true},       {"192.168.0.1", false},
      {"169.254.1.1", false},        {"224.0.0.1", false},       {"239.255.255.255", false},
      {"2001:db8::1", false},        {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    Addrs got = usable({ip(c.in)});
    EXPECT_EQ(got.size(), c.keep ? 1u : 0u) << c.in;
    if (c.keep) {
      EXPECT_TRUE(got[0].Is4()) << c.in;
    }
  }
  // The kept addresses are in descending order, so sorting them would fail this check. Callers try
  // addresses in the order given.
  EXPECT_EQ(usable({ip("10.0.0.1"), ip("198.51.100.2"), ip("198.51.100.1")}),
            (Addrs{ip("198.51.100.2"), ip("198.51.100.1")}));
}

TEST(ResolveDial, TriesEachAddressInOrder) {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Port 0 let the system choose a free port, so the real one is read back from the listener.
  std::string port = base::SplitHostPort((*l)->Addr().address)->second;
  base::ManualClock clock;
  Resolver r(offline(clock));
  // 127.0.0.2 refuses: nothing listens there on this port.
  r.SetOverrides({{"two.example", {ip("127.0.0.2"), ip("127.0.0.1")}}});
  auto c = r.DialContext(base::Context::Background(), "tcp", "two.example:" + port);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().address, "127.0.0.1:" + port);
  // Accepting shows that the connection reached this listener.
  auto accepted = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(accepted);

  // With the refusing address alone there is nothing to fall back on, so the dial as a whole
  // fails.
  r.SetOverrides({{"none.example", {ip("127.0.0.2")}}});
  EXPECT_FALSE(r.DialContext(base::Context::Background(), "tcp", "none.example:" + port));
  EXPECT_FALSE(r.DialContext(base::Context::Background(), "tcp", "no-port.example"));
}

TEST(ResolveDial, FailedLookupDialsTheAddressAsGiven) {
  base::ManualClock clock;
  Options o = offline(clock);
  // Declared before the resolver because the lambda below holds it by reference and must not
  // outlive it.
  std::vector<std::pair<std::string, std::string>> dialed;
  o.direct = [&](const base::Context&, std::string_view network,
                 std::string_view address) -> base::Result<netio::ConnPtr> {
    dialed.emplace_back(network, address);
    return base::Fail(base::Error::New("refused"));
  };
  Resolver r(o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // the lookup gives up at once and finds nothing
  EXPECT_FALSE(r.DialContext(ctx, "tcp", "nowhere.example:443"));
  // Exactly one attempt, with the host name still in place: a failed lookup hands the address to
  // the direct dialer unchanged.
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0], (std::pair<std::string, std::string>{"tcp", "nowhere.example:443"}));
}

}  // namespace
}  // namespace jux::resolve
