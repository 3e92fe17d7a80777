/*
 * Tests how a split table decides which names and addresses match, given the user's rules, policy
 * layers, learned DNS answers and the Russian ranges. The fixture gives a test its own temporary
 * folder and a hand-driven clock, so saved bytes, file modes and expiry can be checked exactly. A
 * typical test sets rules, perhaps feeds DNS messages built byte by byte to ObserveDNS, and then
 * asks MatchDomain or Direct. The Russian ranges are shared by the whole process rather than held
 * in a table, so the fixture resets them before and after its tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/split/russia.h"
#include "internal/split/split.h"
#include "lib/base/log.h"

namespace jux::split {
namespace {

namespace fs = std::filesystem;

// Meant for literals known to parse, since value() leaves no way to report a bad one.
base::IPAddr ipOf(std::string_view s) { return base::ParseAddr(s).value(); }

// Builds a list that also fits the optional fields of Rules, where a list that was given, even an
// empty one, differs from one that was not.
std::vector<std::string> L(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// A folder of its own for one test. The process id keeps test programs running at once apart, and
// the counter keeps folders within one process apart.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("jux-split-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    // A killed run with the same process id may have left its folder behind; old files in it would
    // be loaded as saved rules.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Only joins the path and creates nothing, so tests can name a file in a folder that does not
  // exist yet.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the old content. The temporary stream closes at the end of the statement, so a load on
// the next line sees the whole text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A DNS message with uncompressed names.
class DNSBuilder {
 public:
  // Writes the 12-byte header: id, flags and four counts. The top bit of the flags marks a
  // response, set in 0x8180 and clear in 0x0100. The counts start at zero and grow as questions
  // and records are added.
  explicit DNSBuilder(bool response = true) {
    put16(0x1234);
    put16(response ? 0x8180 : 0x0100);
    put16(0), put16(0), put16(0), put16(0);
  }
  // Call before adding records, because bytes are appended in call order and the question section
  // comes first in a message. The count at offset 4 is the number of questions.
  DNSBuilder& Question(const std::string& name) {
    putName(name);
    put16(1), put16(1);
    bump(4);
    return *this;
  }
  DNSBuilder& CNAME(const std::string& owner, const std::string& target, uint32_t ttl = 300) {
    std::vector<uint8_t> rd = nameBytes(target);
    return record(owner, 5, ttl, rd);
  }
  // The address family picks the record type, 1 (A) with 4 data bytes or 28 (AAAA) with 16.
  DNSBuilder& Addr(const std::string& owner, const std::string& addr, uint32_t ttl) {
    std::string b = ipOf(addr).Bytes();
    return record(owner, ipOf(addr).Is4() ? 1 : 28, ttl, std::vector<uint8_t>(b.begin(), b.end()));
  }
  // The data is one string in wire form: its length, 3, then the three letters.
  DNSBuilder& TXT(const std::string& owner) { return record(owner, 16, 300, {3, 'a', 'b', 'c'}); }
  std::vector<uint8_t> Bytes() const { return b_; }

 private:
  // Appends one answer. The TTL goes out as two 16-bit halves, so 300 becomes 0x0000 and 0x012C.
  // The count at offset 6 is the number of answers, and it must match the records appended.
  DNSBuilder& record(const std::string& owner, uint16_t type, uint32_t ttl,
                     const std::vector<uint8_t>& rd) {
    putName(owner);
    put16(type), put16(1), put16(uint16_t(ttl >> 16)), put16(uint16_t(ttl));
    put16(uint16_t(rd.size()));
    b_.insert(b_.end(), rd.begin(), rd.end());
    bump(6);
    return *this;
  }
  // Turns "shop.test" into 4 shop 4 test 0. Empty labels, such as the one in "a..b", are skipped,
  // because a zero length byte would end the name early.
  static std::vector<uint8_t> nameBytes(const std::string& name) {
    std::vector<uint8_t> out;
    std::stringstream ss(name);
    std::string label;
    while (std::getline(ss, label, '.')) {
      if (label.empty()) continue;
      out.push_back(uint8_t(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
  }
  void putName(const std::string& n) {
    auto b = nameBytes(n);
    b_.insert(b_.end(), b.begin(), b.end());
  }
  // High byte first, the byte order of DNS.
  void put16(uint16_t v) {
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
  }
  // Raises only the low byte of a 16-bit count, so a section can hold at most 255 entries before
  // the count wraps.
  void bump(size_t at) { b_[at + 1]++; }
  std::vector<uint8_t> b_;
};

TEST(SplitNormalize, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ftp://WWW.Shop.TEST:2121/a?b#c", "shop.test"},
      {"*.shop.test.", "shop.test"},
      {"  Shop.Test  ", "shop.test"},
      {"user:pw@Shop.test/x", "shop.test"},
      {"shop.test?q=1", "shop.test"},
      {"пример.test", "xn--e1afmkfd.test"},
      {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
      {"shop.test:abc", "shop.test:abc"},
      {"shop.test:", "shop.test:"},
      {"www.", "www"},
      {"*.", "*"},
      {"a_b.пример.test", "a_b.пример.test"},  // not a host name: kept as text
      {"пример.test:8080", "xn--e1afmkfd.test"},
      {"", ""},
      {"wwwshop.test", "wwwshop.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize(c.in), c.want) << c.in;
}

// A name needs a dot to pass, so "localhost" is dropped. The names that pass keep their spelling,
// capitals and "*." included.
TEST(SplitSanity, Table) {
  EXPECT_EQ(saneDomains(L({"Shop.Test", "localhost", "", "*.a.test", "www.b.test"})),
            L({"Shop.Test", "*.a.test", "www.b.test"}));
  EXPECT_EQ(saneCIDRs(L({"0.0.0.0/0", "10.0.0.0/7", " 10.0.0.0/8 ", "2001::/15", "2001::/16",
                         "192.0.2.1", "::ffff:192.0.2.1", "2001:0db8::0001", "junk", ""})),
            L({" 10.0.0.0/8 ", "2001::/16", "192.0.2.1", "::ffff:192.0.2.1", "2001:db8::1"}));
  // A bare address becomes a prefix of full length, /32 or /128, and a zone such as %eth0 is
  // dropped. A mask longer than the address, such as /33 for IPv4, is a failure.
  struct Case {
    const char* in;
    const char* want;  // nullptr: fails
  } cases[] = {
      {" 10.1.2.3/8 ", "10.1.2.3/8"},  // host bits kept
      {"192.0.2.1", "192.0.2.1/32"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"10.0.0.0/33", nullptr},
      {"  ", nullptr},
      {"shop.test", nullptr},
  };
  for (const Case& c : cases) {
    auto p = parseCIDR(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.in;
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(p.has_value()) << c.in;
      EXPECT_EQ(p->String(), c.want);
    }
  }
}

// Tables read the clock long after they are loaded, so the clock must outlive them. Tests keep
// their tables in locals, which go away before the fixture's members do.
class SplitTable : public ::testing::Test {
 protected:
  void SetUp() override { resetRussiaForTest(); }
  void TearDown() override { resetRussiaForTest(); }

  // Reads the file anew at each call, so a second call shows what was really saved. Without a file
  // it gives a table that is switched off.
  std::unique_ptr<Table> load() { return Table::Load(dir.File("split.json"), clock); }

  TempDir dir;
  base::ManualClock clock;
};

// A rule covers its own name and anything that ends in a dot plus that name. "myshop.test" ends in
// "shop.test" but has no dot before it, so it does not match.
TEST_F(SplitTable, MatchDomainExactOrSubdomain) {
  auto t = load();
  // The second rule is stored without "*." and in its xn-- form, so it also covers the bare name,
  // and questions in either script find it.
  ASSERT_TRUE(t->Set({.Enabled = true, .Domains = L({"shop.test", "*.Пример.test"})}));
  struct Case {
    const char* name;
    bool match;
  } cases[] = {
      {"shop.test", true},       {"a.b.shop.test", true},
      {"WWW.SHOP.TEST.", true},  {"ftp://shop.test/x", true},
      {"myshop.test", false},    {"test", false},
      {"shop.test.evil", false}, {"xn--e1afmkfd.test", true},
      {"a.пример.test", true},   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(t->MatchDomain(c.name), c.match) << c.name;

  // Set replaces the whole rule set, and with the switch off a listed domain no longer matches.
  ASSERT_TRUE(t->Set({.Enabled = false, .Domains = L({"shop.test"})}));
  EXPECT_FALSE(t->MatchDomain("shop.test"));
  EXPECT_FALSE(t->Enabled());
}

TEST_F(SplitTable, SetNormalisesStoresAndCallsTheHook) {
  auto t = load();
  std::vector<std::pair<Rules, Rules>> calls;
  t->SetOnUserSet([&](const Rules& prev, const Rules& cur) { calls.push_back({prev, cur}); });
  // The first three entries all normalise to "shop.test" and the empty one is dropped, so one
  // domain is stored.
  ASSERT_TRUE(t->Set({.Enabled = true,
                      .Domains = L({" Shop.test", "shop.test", "www.shop.test", ""}),
                      .CIDRs = L({"192.0.2.0/24"})}));
  EXPECT_EQ(t->GetRules().Domains, L({"shop.test"}));
  ASSERT_EQ(calls.size(), 1u);
  // The hook gets the rules before and after the change; before the first Set the switch was off.
  EXPECT_FALSE(calls[0].first.Enabled);
  EXPECT_TRUE(calls[0].second.Enabled);
  // The whole text is compared, so key order, indent and the lack of a final newline are fixed
  // here too.
  EXPECT_EQ(readFile(dir.File("split.json")),
            "{\n  \"enabled\": true,\n  \"domains\": [\n    \"shop.test\"\n  ],\n"
            "  \"cidrs\": [\n    \"192.0.2.0/24\"\n  ],\n  \"russiaDirect\": false\n}");
  // The mask 0777 strips the file type bits from st_mode and leaves the permissions, here read and
  // write for the owner alone.
  struct stat st {};
  ASSERT_EQ(stat(dir.File("split.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SetQuiet stores as given and skips the hook; a list never given is null.
  ASSERT_TRUE(t->SetQuiet({.Enabled = true, .Domains = L({"WWW.A.test"}), .CIDRs = {}}));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(readFile(dir.File("split.json")),
            "{\n  \"enabled\": true,\n  \"domains\": [\n    \"WWW.A.test\"\n  ],\n"
            "  \"cidrs\": null,\n  \"russiaDirect\": false\n}");
  EXPECT_TRUE(t->MatchDomain("a.test"));
  // A list given as empty is saved as [], unlike the null of a list that was not given.
  ASSERT_TRUE(t->SetQuiet({.Domains = std::vector<std::string>{}}));
  EXPECT_NE(readFile(dir.File("split.json")).find("\"domains\": []"), std::string::npos);
}

// Saving makes the missing parent folder, open to its owner only, and leaves no temporary file
// beside the result.
TEST_F(SplitTable, SetCreatesTheFolder) {
  auto t = Table::Load(dir.File("sub/split.json"), clock);
  ASSERT_TRUE(t->Set({.Enabled = true}));
  struct stat st {};
  ASSERT_EQ(stat(dir.File("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(dir.File("sub/split.json")));
  EXPECT_FALSE(fs::exists(dir.File("sub/split.json.tmp")));
}

TEST_F(SplitTable, BadAddressRuleChangesNothing) {
  auto t = load();
  int hooks = 0;
  t->SetOnUserSet([&](const Rules&, const Rules&) { hooks++; });
  // A good rule set comes first, so that the failed call below has a file, a hook count and live
  // rules it could disturb.
  ASSERT_TRUE(t->Set({.Enabled = true, .CIDRs = L({"192.0.2.0/24"})}));
  std::string before = readFile(dir.File("split.json"));

  // The first address rule is valid and comes before the bad one, which shows that rules are not
  // applied one by one: either the full list takes effect or none of it.
  auto st = t->Set({.Enabled = true, .CIDRs = L({"198.51.100.0/24", "10.0.0.0/33"})});
  ASSERT_FALSE(st);
  // The typed error carries the rule as the user wrote it, so a caller can point at it without
  // picking the message apart.
  const RuleError* re = base::As<RuleError>(st.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Rule, "10.0.0.0/33");
  EXPECT_EQ(st.error().Message(), "split: не разобрать правило «10.0.0.0/33»");
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(readFile(dir.File("split.json")), before);
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.9")));
  EXPECT_FALSE(t->Direct(ipOf("198.51.100.9")));

  // A blank rule is skipped, not an error.
  ASSERT_TRUE(t->Set({.Enabled = true, .CIDRs = L({"  ", "198.51.100.0/24"})}));
  EXPECT_TRUE(t->Direct(ipOf("198.51.100.9")));
}

TEST_F(SplitTable, LayersPassTheSanityFilters) {
  auto t = load();
  // The user's own rules skip the filters that layers go through, so a name without a dot and a
  // prefix covering all of IPv4 both take effect.
  ASSERT_TRUE(t->Set({.Enabled = true, .Domains = L({"intranet"}), .CIDRs = L({"0.0.0.0/0"})}));
  EXPECT_TRUE(t->MatchDomain("intranet"));
  EXPECT_TRUE(t->Direct(ipOf("8.8.8.8")));  // the user may send everything direct

  ASSERT_TRUE(t->Set({.Enabled = true}));
  ASSERT_TRUE(
      t->SetPolicy(L({"corp", "policy.test"}), L({"0.0.0.0/0", "10.0.0.0/7", "198.51.100.0/24",
                                                  "192.0.2.7", "2001::/15", "2001:db8::/32"})));
  // Policy returns what survived the filters, not what was passed in.
  auto [pd, pc] = t->Policy();
  EXPECT_EQ(pd, L({"policy.test"}));
  EXPECT_EQ(pc, L({"198.51.100.0/24", "192.0.2.7", "2001:db8::/32"}));
  EXPECT_FALSE(t->MatchDomain("corp"));
  EXPECT_TRUE(t->MatchDomain("x.policy.test"));
  EXPECT_FALSE(t->Direct(ipOf("8.8.8.8")));
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.7")));
  EXPECT_TRUE(t->Direct(ipOf("2001:db8::5")));

  // Named lists add to the policy instead of replacing it, and a new call with the same name
  // replaces only that list.
  ASSERT_TRUE(t->SetPolicyList("b-list", L({"b.test"}), {}));
  ASSERT_TRUE(t->SetPolicyList("a-list", {}, L({"203.0.113.0/24"})));
  EXPECT_TRUE(t->MatchDomain("b.test"));
  EXPECT_TRUE(t->Direct(ipOf("203.0.113.1")));
  // Giving both parts empty clears "b-list"; the address from "a-list" must stay direct.
  ASSERT_TRUE(t->SetPolicyList("b-list", {}, {}));
  EXPECT_FALSE(t->MatchDomain("b.test"));
  EXPECT_TRUE(t->Direct(ipOf("203.0.113.1")));

  // The user's switch governs the layers too.
  ASSERT_TRUE(t->Set({.Enabled = false}));
  EXPECT_FALSE(t->Direct(ipOf("203.0.113.1")));
  EXPECT_FALSE(t->MatchDomain("policy.test"));
}

// Enabled needs the switch plus something to match, from the user or from a policy. RussiaDirect
// is enough by itself, even with the switch off.
TEST_F(SplitTable, EnabledTable) {
  struct Case {
    Rules rules;
    bool policy;
    bool want;
  } cases[] = {
      {{}, false, false},
      {{.Enabled = true}, false, false},  // nothing effective
      {{.Enabled = true}, true, true},
      {{.Enabled = true, .Domains = L({"a.test"})}, false, true},
      {{.Enabled = false, .Domains = L({"a.test"})}, false, false},
      {{.RussiaDirect = true}, false, true},
  };
  for (const Case& c : cases) {
    // With an empty path there is no file to load or save, so each row starts from a blank table.
    auto t = Table::Load("", clock);
    if (c.policy) {
      ASSERT_TRUE(t->SetPolicy({}, L({"198.51.100.0/24"})));
    }
    ASSERT_TRUE(t->SetQuiet(c.rules));
    EXPECT_EQ(t->Enabled(), c.want);
  }
}

TEST_F(SplitTable, LearnedAddressesLiveTheirTimeOnTheClock) {
  auto t = load();
  ASSERT_TRUE(t->Set({.Enabled = true, .Domains = L({"shop.test"})}));
  // A TTL of 5 s is raised to 60 s, so these two are still direct at 59 s and gone at 61 s. The
  // second address is learned in its IPv4-mapped form and found in its plain one.
  t->Learn({ipOf("192.0.2.5"), ipOf("::ffff:192.0.2.6")}, base::seconds(5));
  t->Learn({ipOf("192.0.2.7")}, base::seconds(300));
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.6")));
  EXPECT_TRUE(t->Direct(ipOf("::ffff:192.0.2.5")));
  clock.Advance(base::seconds(59));
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.5")));
  clock.Advance(base::seconds(2));
  EXPECT_FALSE(t->Direct(ipOf("192.0.2.5")));
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.7")));
  // An expired entry stops matching at once but stays in the count until Sweep removes it, hence 3
  // before and 1 after.
  EXPECT_EQ(t->GetCounts().learned, 3u);
  t->Sweep();
  EXPECT_EQ(t->GetCounts().learned, 1u);
  // The clock now stands at 59 + 2 + 240 = 301 s, just past the 300 s of the last address.
  clock.Advance(base::seconds(240));
  EXPECT_FALSE(t->Direct(ipOf("192.0.2.7")));

  // Any rebuild forgets what was learned.
  t->Learn({ipOf("192.0.2.8")}, base::seconds(300));
  ASSERT_TRUE(t->SetPolicy(L({"p.test"}), {}));
  EXPECT_FALSE(t->Direct(ipOf("192.0.2.8")));

  // Learned addresses count even while the user's switch is off.
  ASSERT_TRUE(t->SetQuiet({.Enabled = false, .RussiaDirect = true}));
  ASSERT_TRUE(SetRussiaRanges("4 1 2\n").has_value());
  t->Learn({ipOf("192.0.2.9")}, base::seconds(300));
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.9")));
}

TEST_F(SplitTable, ObserveDNSFollowsMatchingChains) {
  auto t = load();
  ASSERT_TRUE(t->Set({.Enabled = true, .Domains = L({"shop.test"})}));

  // The question matches, but the chain leads to edge.cdn.test, which no rule covers, so its
  // address is not learned.
  t->ObserveDNS(DNSBuilder()
                    .Question("a.shop.test")
                    .CNAME("a.shop.test", "edge.cdn.test")
                    .Addr("edge.cdn.test", "192.0.2.1", 300)
                    .Bytes());
  EXPECT_FALSE(t->Direct(ipOf("192.0.2.1")));

  // Here each step of the chain stays under shop.test. The TXT record is passed over without
  // breaking the chain, and other.test is left out because the chain never reaches it.
  t->ObserveDNS(DNSBuilder()
                    .Question("A.Shop.Test.")
                    .TXT("a.shop.test")
                    .CNAME("a.shop.test", "b.shop.test")
                    .CNAME("b.shop.test", "c.shop.test")
                    .Addr("c.shop.test", "192.0.2.2", 30)
                    .Addr("c.shop.test", "2001:db8::2", 120)
                    .Addr("other.test", "192.0.2.3", 300)
                    .Bytes());
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.2")));
  EXPECT_TRUE(t->Direct(ipOf("2001:db8::2")));
  EXPECT_FALSE(t->Direct(ipOf("192.0.2.3")));
  // The TTL is the least of the records', at least 60 s.
  clock.Advance(base::seconds(61));
  // This address has a TTL of 120 s of its own, but the least in the answer is 30 s, raised to 60
  // s, so it is gone at 61 s.
  EXPECT_FALSE(t->Direct(ipOf("2001:db8::2")));

  // A query, a non-matching question, a damaged message: nothing learned.
  auto query = DNSBuilder(false).Question("q.shop.test").Addr("q.shop.test", "192.0.2.4", 300);
  t->ObserveDNS(query.Bytes());
  auto other = DNSBuilder().Question("x.test").Addr("x.test", "192.0.2.5", 300);
  t->ObserveDNS(other.Bytes());
  // Dropping two bytes leaves a record that announces 4 bytes of data but holds 2.
  auto cut = DNSBuilder().Question("d.shop.test").Addr("d.shop.test", "192.0.2.6", 300).Bytes();
  cut.resize(cut.size() - 2);
  t->ObserveDNS(cut);
  t->ObserveDNS({});
  for (const char* a : {"192.0.2.4", "192.0.2.5", "192.0.2.6"})
    EXPECT_FALSE(t->Direct(ipOf(a))) << a;
}

TEST_F(SplitTable, ObserveDNSReadsCompressedNames) {
  auto t = load();
  ASSERT_TRUE(t->Set({.Enabled = true, .Domains = L({"shop.test"})}));
  // Question "shop.test", answer owner a pointer to it (offset 12).
  std::vector<uint8_t> msg = {0x12, 0x34, 0x81, 0x80, 0,   1,    0,   1,   0,   0,   0,
                              0,    4,    's',  'h',  'o', 'p',  4,   't', 'e', 's', 't',
                              0,    0,    1,    0,    1,   0xC0, 12,  0,   1,   0,   1,
                              0,    0,    1,    0x2C, 0,   4,    192, 0,   2,   77};
  // In the pointer 0xC0 12 the two top bits mark a pointer and the rest is the offset, 12, where
  // the question name starts right after the header. The TTL bytes 0, 0, 1, 0x2C make 256 + 44 =
  // 300 s.
  t->ObserveDNS(msg);
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.77")));
  // A pointer loop is damage, not a hang.
  std::vector<uint8_t> loop = msg;
  // The name at offset 12 now points to offset 12, that is, to itself. The test only needs the
  // call to return.
  loop[12] = 0xC0;
  loop[13] = 12;
  t->ObserveDNS(loop);
}

TEST_F(SplitTable, DisabledTableLearnsNothing) {
  auto t = load();
  ASSERT_TRUE(t->Set({.Enabled = false, .Domains = L({"shop.test"})}));
  t->ObserveDNS(DNSBuilder().Question("shop.test").Addr("shop.test", "192.0.2.1", 300).Bytes());
  // The count is checked instead of Direct, which is false here for the switch alone.
  EXPECT_EQ(t->GetCounts().learned, 0u);
}

TEST_F(SplitTable, RussiaDirectMode) {
  ASSERT_TRUE(SetRussiaRanges("4 3221225984 3221226239\n6 2001:db8::/32\n").has_value());
  auto t = load();
  ASSERT_TRUE(t->Set({.RussiaDirect = true}));
  // In this mode names under .ru and .рф match with no domain rule and with the user's switch off.
  EXPECT_TRUE(t->MatchDomain("Yandex.RU"));
  EXPECT_TRUE(t->MatchDomain("ПРИМЕР.РФ"));
  EXPECT_FALSE(t->MatchDomain("example.com"));
  EXPECT_TRUE(t->Direct(ipOf("192.0.2.1")));
  EXPECT_TRUE(t->Direct(ipOf("2001:db8::1")));
  // The 16 built-in prefixes count only while the user's switch is on too.
  EXPECT_FALSE(t->Direct(ipOf("77.88.8.8")));
  ASSERT_TRUE(t->Set({.Enabled = true, .RussiaDirect = true}));
  EXPECT_TRUE(t->Direct(ipOf("77.88.8.8")));
  // Leaving RussiaDirect out turns the mode off, and the ranges, though still loaded, stop
  // counting.
  ASSERT_TRUE(t->Set({.Enabled = true}));
  EXPECT_FALSE(t->MatchDomain("yandex.ru"));
  EXPECT_FALSE(t->Direct(ipOf("192.0.2.1")));
}

TEST_F(SplitTable, LoadRoundTrip) {
  {
    // The inner block destroys the first table, so what the second one knows can only come from
    // the file.
    auto t = load();
    ASSERT_TRUE(t->Set({.Enabled = true,
                        .Domains = L({"shop.test"}),
                        .CIDRs = L({"192.0.2.0/24", "2001:db8::1"}),
                        .RussiaDirect = true}));
  }
  auto t = load();
  Rules r = t->GetRules();
  EXPECT_TRUE(r.Enabled);
  EXPECT_TRUE(r.RussiaDirect);
  EXPECT_EQ(r.Domains, L({"shop.test"}));
  EXPECT_EQ(r.CIDRs, L({"192.0.2.0/24", "2001:db8::1"}));
  EXPECT_TRUE(t->Direct(ipOf("2001:db8::1")));
}

// A value of the wrong type voids the whole file, so "a.test" is lost when "enabled" is a string.
// An odd item inside a list is only skipped, as the 5 is, and "Enabled" is read despite its
// capital.
TEST_F(SplitTable, LoadOfDamagedFiles) {
  struct Case {
    const char* name;
    const char* text;
    bool enabled;
    std::optional<std::vector<std::string>> domains;
  } cases[] = {
      {"not JSON", "{enabled: true", false, std::nullopt},
      {"wrong type", "{\"enabled\": \"yes\", \"domains\": [\"a.test\"]}", false, std::nullopt},
      {"list not a list", "{\"enabled\": true, \"domains\": \"a.test\"}", false, std::nullopt},
      {"empty object", "{}", false, std::nullopt},
      {"unknown keys, missing keys", "{\"x\": 1, \"Enabled\": true, \"domains\": [\"a.test\", 5]}",
       true, L({"a.test"})},
  };
  for (const Case& c : cases) {
    writeFile(dir.File("split.json"), c.text);
    auto t = load();
    Rules r = t->GetRules();
    EXPECT_EQ(r.Enabled, c.enabled) << c.name;
    EXPECT_EQ(r.Domains, c.domains) << c.name;
    EXPECT_EQ(readFile(dir.File("split.json")), c.text) << c.name;  // never rewritten
  }
  // No file at all is an ordinary start, not an error: the table is there but off.
  fs::remove(dir.File("split.json"));
  EXPECT_FALSE(load()->Enabled());
}

// One address rule that does not parse voids the file's rules, valid
// domains included, quietly; the file stays as it was.
TEST_F(SplitTable, LoadOfAnUnparsableAddressRuleGivesAnEmptyTable) {
  const std::string text =
      "{\"enabled\": true, \"domains\": [\"shop.test\"],"
      " \"cidrs\": [\"192.0.2.0/24\", \"10.0.0.0/33\", \"198.51.100.0/24\"],"
      " \"russiaDirect\": true}";
  writeFile(dir.File("split.json"), text);
  std::vector<std::string> lines;
  // Collects log lines during the load so that the test can prove there were none.
  base::logging::SetFilter([&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  });
  auto t = load();
  // Taken off before the checks, since the filter refers to a local that goes away when the test
  // ends.
  base::logging::SetFilter(nullptr);
  // The message part is evaluated only on failure, when there is a first line to show.
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_FALSE(t->Enabled());
  EXPECT_FALSE(t->MatchDomain("shop.test"));
  EXPECT_FALSE(t->Direct(ipOf("192.0.2.1")));
  EXPECT_FALSE(t->Direct(ipOf("77.88.8.8")));  // a built-in Russian prefix
  Rules r = t->GetRules();
  EXPECT_FALSE(r.Enabled);
  EXPECT_FALSE(r.RussiaDirect);
  EXPECT_EQ(r.Domains, std::nullopt);
  EXPECT_EQ(r.CIDRs, std::nullopt);
  EXPECT_EQ(readFile(dir.File("split.json")), text);
}

TEST_F(SplitTable, SaveFailureKeepsRulesInMemory) {
  // A plain file stands where the folder should be, so saving fails whatever rights the test runs
  // with.
  writeFile(dir.File("plain"), "not a folder");
  auto t = Table::Load(dir.File("plain/split.json"), clock);
  int hooks = 0;
  t->SetOnUserSet([&](const Rules&, const Rules&) { hooks++; });
  // The call reports the failure and skips the hook, yet the new rules are already in force in
  // memory.
  auto st = t->Set({.Enabled = true, .Domains = L({"shop.test"})});
  EXPECT_FALSE(st);
  EXPECT_EQ(hooks, 0);
  EXPECT_TRUE(t->MatchDomain("shop.test"));
}

TEST_F(SplitTable, NewMatchIsSaneAndUnsaved) {
  // The names go through the same filter as a layer, so "nodot" is dropped, and matching is on
  // without a call to Set.
  auto t = Table::NewMatch(L({"openai.test", "nodot", "*.claude.test"}), clock);
  EXPECT_TRUE(t->Enabled());
  EXPECT_TRUE(t->MatchDomain("api.openai.test"));
  EXPECT_TRUE(t->MatchDomain("claude.test"));
  EXPECT_FALSE(t->MatchDomain("nodot"));
  ASSERT_TRUE(t->SetQuiet({.Enabled = true}));  // no file to write
}

// Changes from several tasks at once: the user's rules are never replaced by
// the older copy that a concurrent layer change started from. A large layer
// makes each rebuild slow enough for the two to overlap.
TEST_F(SplitTable, ConcurrentChangesKeepTheLatest) {
  auto t = Table::Load("", clock);
  std::vector<std::string> layer;
  for (int i = 0; i < 2000; i++) layer.push_back("d" + std::to_string(i) + ".test");
  std::atomic<int> rounds{0};
  // Declared after the table, the layer and the counter it uses, so if an ASSERT leaves the test
  // early, the thread is stopped and joined before they are destroyed.
  std::jthread policy([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      EXPECT_TRUE(t->SetPolicy(layer, {}));
      EXPECT_TRUE(t->SetPolicyList("l", L({"l.test"}), {}));
      rounds++;
    }
  });
  for (int i = 0; i < 25; i++) {
    std::string cidr = "10." + std::to_string(i) + ".0.0/16";
    ASSERT_TRUE(t->SetQuiet({.Enabled = true, .CIDRs = L({cidr.c_str()})}));
    // Let the other task finish two more rounds, then look.
    int seen = rounds;
    while (rounds < seen + 2) std::this_thread::yield();
    ASSERT_EQ(t->GetRules().CIDRs, L({cidr.c_str()})) << i;
    ASSERT_TRUE(t->Direct(ipOf("10." + std::to_string(i) + ".1.1"))) << i;
  }
  // Joined before the last checks, so both layers are complete and nothing changes under them.
  policy.request_stop();
  policy.join();
  EXPECT_TRUE(t->MatchDomain("d1999.test"));
  EXPECT_TRUE(t->MatchDomain("l.test"));
}

}  // namespace
}  // namespace jux::split
