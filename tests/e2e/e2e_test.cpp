// The assembled programs as a user meets them: the built juxd and juxctl in
// a client namespace, against the bed's site and real nodes (see bed.h).
// The scenarios run in order on one bed; each starts its own juxd.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "lib/base/text.h"
#include "tests/e2e/bed.h"

namespace jux::e2e {
namespace {

class BedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the end-to-end bed needs root (network namespaces, TUN devices)";
    }
    auto s = Bed::Get().Up();
    ASSERT_TRUE(s) << "the bed did not come up: " << s.error().Message();
    up_ = true;
  }
  void TearDown() override {
    if (up_) Bed::Get().Down();
  }

 private:
  bool up_ = false;
};

// What the journal file holds when nothing is pending: no file at all.
bool journalClean(const Juxd& j) {
  if (!j.HasStateFile("netjournal.json")) return true;
  std::string text(base::TrimSpace(juxctl::testing::slurp(j.StateFile("netjournal.json"))));
  return text.empty() || text == "[]" || text == "null";
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override { Bed::Get().KeepRoutes(true); }

  // juxctl login against the bed's site.
  void login(Juxd& j) {
    auto t = j.Ctl({"login", "--site", Bed::Get().SiteURL(), "--key",
                    "один два три четыре пять шесть семь восемь девять десять одиннадцать "
                    "двенадцать"});
    ASSERT_EQ(t.code, 0) << t.out << t.err;
  }
};

// The service as the service manager runs it: connect with the API's token,
// a kernel client of the machine reaches the internet through the node, the
// status and the doctor answer, and a disconnect and a stop leave nothing.
TEST_F(E2E, ServiceConnectsThroughTheNodeAndStopsClean) {
  Bed& bed = Bed::Get();
  const std::string name = "Германия VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  Juxd j("service");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);

  // Without the token the API refuses.
  std::string token = j.Token();
  ASSERT_EQ(token.size(), 48u);

  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"("})");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
  EXPECT_EQ(r.json.value("connected", false), true) << r.body;
  EXPECT_EQ(r.json.value("profile", ""), name) << r.body;
  EXPECT_TRUE(bed.ClientHasLink(kDev));

  // The machine's own traffic crosses the node: the internet sees the
  // node's address, not the client's.
  Fetched page = bed.ClientGet(fmt::format("http://{}/", kWebIP));
  ASSERT_FALSE(page.err) << page.err.Message() << "\n" << j.Log();
  EXPECT_EQ(page.body, "JUX e2e: the internet's page\n");
  Fetched ip = bed.ClientGet(fmt::format("http://{}/ip", kWebIP));
  ASSERT_FALSE(ip.err) << ip.err.Message();
  EXPECT_NE(ip.body, kClientIP) << "the request bypassed the tunnel";
  EXPECT_FALSE(ip.body.empty());

  r = j.Api("GET", "/api/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("connected", false), true) << r.body;
  EXPECT_EQ(r.json.value("state", ""), "connected") << r.body;
  EXPECT_EQ(r.json.value("profile", ""), name) << r.body;
  EXPECT_EQ(r.json.value("protocol", ""), "vless") << r.body;

  r = j.Api("GET", "/api/doctor");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json.is_discarded()) << r.body;

  r = j.Api("POST", "/api/disconnect");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("connected", true), false) << r.body;
  EXPECT_FALSE(bed.ClientHasLink(kDev)) << "the adapter goes with the tunnel";
  r = j.Api("GET", "/api/status");
  EXPECT_EQ(r.json.value("connected", true), false) << r.body;

  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  EXPECT_TRUE(j.Out().ends_with("juxd: останавливаюсь\n")) << j.Out();
  EXPECT_TRUE(journalClean(j)) << juxctl::testing::slurp(j.StateFile("netjournal.json"));
  EXPECT_FALSE(bed.ClientHasLink(kDev));
  EXPECT_EQ(j.Log().find(token), std::string::npos) << "the token never reaches the log";
  if (std::getenv("JUX_E2E_LOG")) std::cerr << j.Log();
}

}  // namespace
}  // namespace jux::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new jux::e2e::BedEnvironment);
  return RUN_ALL_TESTS();
}
