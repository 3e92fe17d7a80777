/*
 * Tests the registry's path from signed text to the store: signature and payload checks, address
 * cleaning, expiry, TXT decoding, then what a Store adopts, writes and reads back. The free
 * functions get literal inputs. The DomainsStore tests hand signed documents straight to adopt
 * instead of fetching them, each with its own key, folder and manual clock. A second Store on the
 * same folder plays the part of a restarted process.
 */
#include "internal/domains/domains.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/domains/testing.h"
#include "lib/base/base64.h"
#include "lib/win/dns_client.h"

namespace jux::domains {
namespace {

using testing::Gate;
using testing::Key;
using testing::Site;
using testing::TempDir;

// The shared store is stopped at exit while OpenSSL is still up, however
// late the program's first TLS connection comes: a handler registered just
// after the store's first use runs just before the store's stop.
TEST(DomainsDefault, StopsAtExitBeforeOpenSSLIsCleanedUp) {
  // This style runs the test program anew for the child, so the child's Default() is the store's
  // first use there, whatever ran earlier in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Default();
        std::atexit([] {
          // OPENSSL_init_crypto fails once the library has been cleaned up, which makes it a
          // probe. Exit handlers run in reverse order of registration, so a cleanup registered
          // after this handler would come first and change the printed line.
          bool up = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
          std::fputs(up ? "OpenSSL up\n" : "OpenSSL cleaned up\n", stderr);
        });
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);  // the first connection's
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "OpenSSL up");
}

TEST(DomainsVerify, AcceptsOnlyTheExactSignedPayload) {
  Key key, other;
  std::string payload =
      R"({"v":4,"issued":"x","site":["HTTPS://A.Example:8443/p?q=1","http://b.example","https://u@c.example","https://d.example"]})";
  auto reg = Verify(key.Envelope(payload), key.Public());
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_EQ(reg->V, 4);
  // Four addresses go in and two come out: the host is lower-cased and keeps its port, path and
  // query are cut, and the http address and the one with user information are dropped without an
  // error.
  EXPECT_EQ(reg->Site, (std::vector<std::string>{"https://a.example:8443", "https://d.example"}));

  // Other bytes than the payload; a signature made over these must not pass for it.
  std::string reencoded = R"({"v": 4, "issued": "x", "site": ["https://d.example"]})";
  struct Case {
    std::string name, data, key, err;
  };
  // The damaged payload and the unusable sites are correctly signed, so they get past the
  // signature and fail in the later steps. The last case has three sites, none of which survives
  // cleaning, and an empty list is refused.
  std::vector<Case> cases = {
      {"signature over another encoding", key.Envelope(payload, reencoded), key.Public(),
       "domains: подпись реестра не сходится"},
      {"another key", key.Envelope(payload), other.Public(),
       "domains: подпись реестра не сходится"},
      {"short key", key.Envelope(payload), base::Base64Encode("short"),
       "domains: плохой открытый ключ"},
      {"key not base64", key.Envelope(payload), "***", "domains: плохой открытый ключ"},
      {"sig not base64", R"({"payload":"e30=","sig":"%%%"})", key.Public(),
       "domains: подпись реестра не сходится"},
      {"damaged envelope", R"({"payload":)", key.Public(), "domains: не разобрать: "},
      {"damaged payload", key.Envelope(R"({"v":4,"site":[)"), key.Public(),
       "domains: не разобрать содержимое: "},
      {"no usable site",
       key.Envelope(R"({"v":4,"site":["http://a.example","https://u:p@b.example","https://"]})"),
       key.Public(), "domains: в реестре нет доменов сайта"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.data, c.key);
    ASSERT_FALSE(r) << c.name;
    // Only the beginning is compared, because the decoding errors go on with the parser's own
    // text.
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << c.name << ": " << r.error().Text();
  }
}

TEST(DomainsClean, Forms) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"  HTTPS://Site.Example:8443/path?q=1#f ", "https://site.example:8443"},
      {"https://site.example", "https://site.example"},
      {"http://site.example", ""},
      {"https://user@site.example", ""},
      {"https:///path", ""},
      {"site.example", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(DomainsRegistry, ExpiresOnlyWhenValidAndPast) {
  // This moment falls in 2023, between the two dates tried below.
  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  Registry r;
  EXPECT_FALSE(r.expired(now));
  // An expiry that cannot be read counts as none, so the registry stays usable.
  r.Expires = "not a time";
  EXPECT_FALSE(r.expired(now));
  r.Expires = "2000-01-01T00:00:00Z";
  EXPECT_TRUE(r.expired(now));
  r.Expires = "2100-01-01T00:00:00Z";
  EXPECT_FALSE(r.expired(now));
}

TEST(DomainsFromTXT, JoinsStringsAndSkipsOthers) {
  std::string doc = R"({"payload":"e30=","sig":""})";
  std::string b64 = base::Base64Encode(doc);
  // One record written as two quoted strings, cut after ten characters of the base64; they must be
  // joined before decoding.
  std::string split = "\"juxreg1=" + b64.substr(0, 10) + "\" \"" + b64.substr(10) + "\"";
  // Of five records three give the document: the plain one, the split one and the one padded with
  // blanks. Another prefix and bad base64 are skipped without an error, and repeats are kept.
  auto docs = fromTXT(
      {"juxreg1=" + b64, split, "v=spf1 -all", "juxreg1=@@notbase64", "\tjuxreg1=" + b64 + " "});
  EXPECT_EQ(docs, (std::vector<std::string>{doc, doc, doc}));
}

TEST(DomainsSystemTXT, JoinsTheStringsOfEachRecord) {
  std::string name = "_jux-domains.sys-" + std::to_string(::getpid()) + ".example";
  // One record made of two strings comes back as a single "juxreg1=abcd"; the second call adds a
  // separate record.
  win::EmulatedHostDnsClient().AddTxt(name, {"juxreg1=ab", "cd"});
  win::EmulatedHostDnsClient().AddTxt(name, {"other"});
  auto recs = systemTXT()(base::Context::Background(), name);
  ASSERT_TRUE(recs) << recs.error().Text();
  EXPECT_EQ(*recs, (std::vector<std::string>{"juxreg1=abcd", "other"}));
  // An unknown name is an error, not an empty list.
  EXPECT_FALSE(systemTXT()(base::Context::Background(), "missing-" + name));
}

class DomainsStore : public ::testing::Test {
 protected:
  Options opts(bool withDir = true) {
    Options o;
    if (withDir) {
      o.dir = dir.path();
    } else {
      o.noDir = true;
    }
    o.key = key.Public();
    o.builtin = {"https://one.example", "https://two.example:444"};
    o.mirrors = {"https://127.0.0.1:1/m1", "https://127.0.0.1:1/m2"};
    // Set but empty, so there are no TXT lookups; left unset, it would take the build's own.
    o.txt = std::vector<txtFunc>{};
    // The store keeps only this pointer. The clock belongs to the fixture, which outlives the
    // stores local to a test.
    o.clock = &clock;
    return o;
  }
  void writeFile(std::string_view name, std::string_view data) {
    // TempDir does not make the folder itself; WithoutFolderAdoptsInMemoryOnly depends on that.
    std::filesystem::create_directories(dir.path());
    std::ofstream(std::filesystem::path(dir.path()) / name) << data;
  }

  Key key;
  TempDir dir;
  base::ManualClock clock;
};

TEST_F(DomainsStore, AdoptsOnlyNewerUnexpiredAtOrAboveTheFloor) {
  Store s(opts());
  std::string v5 = key.Registry(5, {"https://a.example"});
  ASSERT_TRUE(s.adopt(v5));
  EXPECT_EQ(dir.Read("jux-domains.json"), v5);
  EXPECT_EQ(dir.Read("jux-domains.v"), "5\n");
  // No current address has been chosen yet, so the file holds an empty line.
  EXPECT_EQ(dir.Read("site-current"), "\n");

  // Refused in turn: the same version with another site, an older version, a newer but expired
  // one, and a newer one signed by a different key. Version and file must stay as they were.
  EXPECT_FALSE(s.adopt(key.Registry(5, {"https://b.example"})));
  EXPECT_FALSE(s.adopt(key.Registry(4, {"https://b.example"})));
  EXPECT_FALSE(s.adopt(key.Registry(9, {"https://b.example"}, "2000-01-01T00:00:00Z")));
  EXPECT_FALSE(s.adopt(Key().Registry(9, {"https://b.example"})));
  EXPECT_EQ(s.Version(), 5);
  EXPECT_EQ(dir.Read("jux-domains.json"), v5);

  // An unreadable expiry does not block adoption.
  EXPECT_TRUE(s.adopt(key.Registry(6, {"https://b.example"}, "garbage")));
  EXPECT_EQ(s.Primary(), "https://b.example");

  // A new process reads the registry and the floor back.
  Store again(opts());
  EXPECT_EQ(again.Version(), 6);
  EXPECT_EQ(again.Current(), "https://b.example");
}

TEST_F(DomainsStore, FloorFromFileRefusesOlderEvenWithNothingHeld) {
  // The blanks around the number are tolerated.
  writeFile("jux-domains.v", " 7\n");
  Store s(opts());
  // Version 6 is below the floor of 7 and is refused, although the store holds nothing and reports
  // version 0. Version 7 then passes: the floor itself is allowed, while a version equal to a held
  // registry is not.
  EXPECT_FALSE(s.adopt(key.Registry(6, {"https://a.example"})));
  EXPECT_EQ(s.Version(), 0);
  EXPECT_TRUE(s.adopt(key.Registry(7, {"https://a.example"})));
}

TEST_F(DomainsStore, DamagedFilesLeaveDefaults) {
  writeFile("jux-domains.json", "{not json");
  writeFile("jux-domains.v", "seven");
  // Not an https address, so it is ignored and the first built-in site is current.
  writeFile("site-current", "http://evil.example\n");
  Store s(opts());
  EXPECT_EQ(s.Version(), 0);
  EXPECT_EQ(s.Current(), "https://one.example");
  // "seven" sets no floor, so even version 1 is taken.
  EXPECT_TRUE(s.adopt(key.Registry(1, {"https://a.example"})));
}

TEST_F(DomainsStore, FilesAreWrittenThroughTmp) {
  // Leftovers from an interrupted write must neither block the new write nor remain after it.
  for (const char* name : {"jux-domains.json", "jux-domains.v", "site-current"}) {
    writeFile(std::string(name) + ".tmp", "left by a failed write");
  }
  Store s(opts());
  ASSERT_TRUE(s.adopt(key.Registry(3, {"https://a.example"})));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"jux-domains.json", "jux-domains.v", "site-current"}));
  EXPECT_EQ(dir.Read("jux-domains.v"), "3\n");
}

TEST_F(DomainsStore, WithoutFolderAdoptsInMemoryOnly) {
  Store s(opts(false));
  EXPECT_TRUE(s.adopt(key.Registry(2, {"https://a.example"})));
  EXPECT_EQ(s.Version(), 2);
  // With noDir set, adopting must not even create the folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path()));
}

TEST_F(DomainsStore, HostsNamesAndSources) {
  Store s(opts());
  ASSERT_TRUE(s.adopt(
      key.Registry(3, {"https://a.example:8443", "https://one.example", "https://a.example"})));
  // Registry sites come first, then the built-in ones not yet listed: one.example is in both and
  // appears once.
  EXPECT_EQ(s.SiteHosts(), (std::vector<std::string>{"a.example:8443", "one.example", "a.example",
                                                     "two.example:444"}));
  // The host is compared without regard to case, but the port has to match.
  EXPECT_TRUE(s.IsSite("A.example:8443"));
  EXPECT_TRUE(s.IsSite("two.example:444"));
  EXPECT_FALSE(s.IsSite("a.example:9"));
  EXPECT_FALSE(s.IsSite("other.example"));
  // DNS names carry no port, so a.example:8443 and a.example fall together into one name.
  EXPECT_EQ(s.dnsNames(),
            (std::vector<std::string>{"_jux-domains.a.example", "_jux-domains.one.example",
                                      "_jux-domains.two.example"}));
  // Every registry site and then the mirrors; two.example, which is only built in, is not asked.
  EXPECT_EQ(s.sources(),
            (std::vector<std::string>{"https://a.example:8443/.well-known/jux-domains.json",
                                      "https://one.example/.well-known/jux-domains.json",
                                      "https://a.example/.well-known/jux-domains.json",
                                      "https://127.0.0.1:1/m1", "https://127.0.0.1:1/m2"}));
  // A routine refresh asks just the first site and the mirrors.
  EXPECT_EQ(s.refreshSources(),
            (std::vector<std::string>{"https://a.example:8443/.well-known/jux-domains.json",
                                      "https://127.0.0.1:1/m1", "https://127.0.0.1:1/m2"}));
}

}  // namespace
}  // namespace jux::domains
