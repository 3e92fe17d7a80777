// A world that works against the service: a resolver that answers a node's
// name wrongly and is then fixed, and a local client that sends half a
// request. The service gets over the one and acts on neither.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/netio/testing/raw_client.h"
#include "tests/e2e/bed.h"
#include "tests/e2e/site_extras.h"

namespace jux::e2e {
namespace {

void login(Juxd& j) {
  auto t = j.Ctl({"login", "--site", Bed::Get().SiteURL(), "--key", "ключ из двенадцати слов"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
}

std::string connectBody(const std::string& name) { return R"({"name":")" + name + R"("})"; }

// The exit address a kernel client of the machine is seen with: the node's
// once the tunnel carries it.
void throughTheTunnel(Juxd& j) {
  Fetched ip = Bed::Get().ClientGet(fmt::format("http://{}/ip", kWebIP));
  EXPECT_FALSE(ip.err) << ip.err.Message() << "\n" << j.Log();
  EXPECT_NE(ip.body, kClientIP) << "the request bypassed the tunnel";
}

// A wrong answer for a node's name lasts until a connect to it fails, not
// for the cache's ten minutes: the next connect asks DNS again, in the same
// session and after a restart (the cache file keeps no wrong answer fresh).
TEST(Hostile, ANodeNameAnsweredWithARefusingAddressIsAskedAgainOnceFixed) {
  Bed& bed = Bed::Get();
  const std::string name = "Нидерланды VLESS";
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "fixed while the service was stopped" : "fixed in the session");
    const std::string host = restart ? "restart.nodes.e2e.test" : "session.nodes.e2e.test";
    // Nothing listens on the node's port there: every connect is refused.
    SiteExtras::Get().AddName(host, kWebIP);
    bed.SetSubscription(Bed::VlessTcpLink(name, host) + "\n");
    Juxd j(restart ? "dns-lie-restart" : "dns-lie-session");
    ASSERT_TRUE(j.Start()) << j.Log();
    login(j);

    Juxd::Reply r = j.Api("POST", "/api/connect", connectBody(name));
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_FALSE(bed.RoutedIntoTunnel());
    const int asked = bed.DNSQuestions(host);
    ASSERT_GT(asked, 0) << "the node's name never reached the resolver\n" << j.Log();

    SiteExtras::Get().AddName(host, kNodePublicIP);
    if (restart) {
      EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
      ASSERT_TRUE(j.Start()) << j.Log();
    }
    r = j.Api("POST", "/api/connect", connectBody(name));
    EXPECT_EQ(r.status, 200) << r.body << "\n" << j.Log();
    EXPECT_GT(bed.DNSQuestions(host), asked) << "the wrong answer came from the cache again";
    if (r.status == 200) {
      EXPECT_TRUE(bed.RoutedIntoTunnel());
      throughTheTunnel(j);
    }
    EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
    EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
  }
}

// The body as chunks of 64 KiB, with the last chunk when last.
std::string chunked(std::string_view body, bool last) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 0x10000) {
    std::string_view part = body.substr(at, 0x10000);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  if (last) out += "0\r\n\r\n";
  return out;
}

// Half a request is never acted on: a body past the cap is 413 whether its
// length was declared or not, one cut short or one that is no JSON is 400,
// and the machine stays off the tunnel. Each body would connect if what
// arrived of it were taken for the whole.
TEST(Hostile, AConnectWhoseBodyDidNotArriveWholeIsRefusedAndNotActedOn) {
  Bed& bed = Bed::Get();
  const std::string name = "Литва VLESS";
  bed.SetSubscription(Bed::VlessTcpLink(name) + "\n");
  Juxd j("half-requests");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);

  const std::string head = "POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1:8777\r\nX-Jux-Token: " +
                           j.Token() + "\r\nContent-Type: application/json\r\n";
  const std::string body = connectBody(name);
  std::string big = body + std::string((12u << 20) - body.size(), ' ');
  struct Case {
    const char* what;
    std::string request;
    bool cut;  // the client ends its side after what it sent
    int status;
  };
  const std::vector<Case> cases = {
      {"12 MiB in chunks, no length", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(big, true),
       false, 413},
      {"12 MiB declared", head + fmt::format("Content-Length: {}\r\n\r\n", big.size()) + big, false,
       413},
      {"cut short of its length", head + "Content-Length: 4096\r\n\r\n" + body, true, 400},
      {"chunks without the last one",
       head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, false), true, 400},
      {"whole but no JSON", head + "Content-Length: 9\r\n\r\n{\"name\":\"", false, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<std::string> reply = base::Fail(base::Errorf("no connection"));
    bed.InClient([&] {
      auto rc = netio::nettest::RawClient::Dial("127.0.0.1:8777");
      ASSERT_TRUE(rc) << rc.error().Message();
      // The reply may come while the body still goes.
      std::thread writer([&] {
        if (rc->Send(c.request) && c.cut) (void)rc->conn().CloseWrite();
      });
      reply = rc->ReadResponse(std::chrono::seconds(60));
      rc->conn().Close();
      writer.join();
    });
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_TRUE(reply->starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << *reply;
    Juxd::Reply st = j.Api("GET", "/api/status");
    EXPECT_EQ(st.json.value("connected", true), false) << st.body;
    EXPECT_FALSE(bed.RoutedIntoTunnel());
  }

  // The same connect, whole, is served.
  ASSERT_EQ(j.Api("POST", "/api/connect", body).status, 200) << j.Log();
  throughTheTunnel(j);
  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

}  // namespace
}  // namespace jux::e2e
