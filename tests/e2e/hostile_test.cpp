// A world that works against the service: a resolver that answers a node's
// name wrongly and is then fixed, and a local client that sends half a
// request. The service gets over the one and acts on neither.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/testing/packets.h"
#include "lib/netio/testing/raw_client.h"
#include "lib/win/cgroup_lock.h"
#include "lib/win/fwp_nft.h"
#include "lib/win/testing/cgroup.h"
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

// ---- the service's cgroup ----

// j started, signed in and connected to a VLESS node with the kill switch.
void connectBehindTheKillSwitch(Juxd& j) {
  const std::string name = "Нидерланды VLESS";
  Bed::Get().SetSubscription(Bed::VlessTcpLink(name) + "\n");
  ASSERT_TRUE(j.Start()) << j.Log();
  login(j);
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"(","killSwitch":true})");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << j.Log();
}

// A program of root that holds CAP_NET_RAW alone (CapEff 0x2000, as `setpriv
// --inh-caps=-all --bounding-set=-all,+net_raw` starts one): a child of this
// process in the client namespace, started in the cgroup folder `in`. It
// keeps that one capability, opens a UDP socket with the service's mark,
// bound to the LAN interface, and waits. Told to go, it tries to get into
// the service's cgroup the way it is told, opens a second such socket
// (which belongs to the cgroup it is in by then) and sends n datagrams to
// the internet's echo from each.
class RootProgram {
 public:
  enum Way : char {
    kStays = 's',        // tries nothing
    kJoins = 'j',        // writes itself into the service's cgroup.procs
    kMakesInside = 'i',  // makes a cgroup inside the service's and joins it
    kMakesBeside = 'b',  // makes a cgroup beside the service's and joins it
  };
  struct Went {
    int tryErr = -1;          // the way's errno, 0 when it worked
    int early = 0, late = 0;  // datagrams the two sockets got out
    std::string cgroup;       // where the program ended up
  };

  RootProgram(const std::string& in, const std::string& service, uint16_t port) {
    if (::pipe2(go_, O_CLOEXEC) != 0 || ::pipe2(back_, O_CLOEXEC) != 0) return;
    Bed::Get().InClient([&] {
      pid_ = ::fork();
      if (pid_ == 0) run(in, service, port);
    });
    ::close(go_[0]);
    ::close(back_[1]);
  }
  ~RootProgram() {
    ::close(go_[1]);
    ::close(back_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  Went Go(Way way, int n) {
    char cmd[2] = {char(way), char(n)};
    Went w;
    if (pid_ <= 0 || ::write(go_[1], cmd, 2) != 2) return w;
    char buf[512] = {};
    size_t got = 0;
    for (ssize_t r;
         got < sizeof buf - 1 && (r = ::read(back_[0], buf + got, sizeof buf - 1 - got)) > 0;)
      got += size_t(r);
    char cg[400] = {};
    if (std::sscanf(buf, "%d %d %d %399s", &w.tryErr, &w.early, &w.late, cg) == 4) w.cgroup = cg;
    return w;
  }

 private:
  static int marked(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint32_t mark = win::kServiceSocketMark;
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lan0", 4);
    sockaddr_in local = testpkt::Addr("0.0.0.0", port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
  }
  static int sendEach(int fd, int n) {
    sockaddr_in echo = testpkt::Addr(kWebIP, 7);
    int out = 0;
    for (int i = 0; i < n; i++) {
      out +=
          ::sendto(fd, "jux-cgroup", 10, 0, reinterpret_cast<sockaddr*>(&echo), sizeof echo) == 10;
    }
    return out;
  }
  static bool writeFile(const std::string& path, const char* text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, text, std::strlen(text)) > 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  // The child: what follows a fork uses system calls only.
  [[noreturn]] void run(const std::string& in, const std::string& service, uint16_t port) {
    ::close(go_[1]);
    ::close(back_[0]);
    if (!in.empty()) writeFile(in + "/cgroup.procs", "0");
    if (!win::testing::KeepOnlyNetRaw()) ::_exit(2);
    int early = marked(port);
    char cmd[2];
    if (::read(go_[0], cmd, 2) != 2) ::_exit(0);
    bool ok = true;
    std::string mine = cmd[0] == kMakesInside ? service + "/mine" : service + "-mine";
    switch (cmd[0]) {
      case kJoins:
        ok = writeFile(service + "/cgroup.procs", "0");
        break;
      case kMakesInside:
      case kMakesBeside:
        ok = ::mkdir(mine.c_str(), 0755) == 0 && writeFile(mine + "/cgroup.procs", "0");
        break;
      default:
        break;
    }
    int err = ok ? 0 : errno;
    int late = marked(uint16_t(port + 1));
    int a = sendEach(early, cmd[1]), b = sendEach(late, cmd[1]);
    char cg[400] = {};
    int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    ssize_t r = fd >= 0 ? ::read(fd, cg, sizeof cg - 1) : 0;
    if (r > 0 && cg[r - 1] == '\n') cg[r - 1] = 0;
    char* path = std::strstr(cg, "0::");
    char out[512];
    int len = std::snprintf(out, sizeof out, "%d %d %d %s", err, a, b, path ? path + 3 : "?");
    (void)!::write(back_[1], out, size_t(len));
    if (cmd[0] == kMakesInside || cmd[0] == kMakesBeside) {
      writeFile(in + "/cgroup.procs", "0");
      ::rmdir(mine.c_str());
    }
    ::_exit(0);
  }

  int go_[2] = {-1, -1}, back_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Connected with the kill switch, the service is known by the mark of its
// sockets and by its cgroup. A program of root that gives itself the mark
// with CAP_NET_RAW, and tries to make the service's cgroup its own (by its
// cgroup.procs, by a cgroup made inside it) is refused, and what it sends
// stays on the machine; the cgroup it may make beside it is not the
// service's. Without the kill switch the same program's datagrams leave:
// the count sees them.
TEST(Hostile, AProgramOfRootWithCapNetRawAloneIsNotTheService) {
  Bed& bed = Bed::Get();
  ASSERT_FALSE(bed.CgroupDir().empty()) << "no cgroup v2 here";
  const std::string service = bed.CgroupDir() + "/jux";
  AroundTheTunnel around(1100, 1199);
  ASSERT_TRUE(around.Made());
  Juxd j("cgroup-join");
  ASSERT_NO_FATAL_FAILURE(connectBehindTheKillSwitch(j));
  ASSERT_TRUE(bed.RoutedIntoTunnel());
  const long before = around.Count();

  struct Case {
    const char* what;
    RootProgram::Way way;
    int tryErr;
  };
  const std::vector<Case> cases = {
      {"writes itself into the service's cgroup", RootProgram::kJoins, EACCES},
      {"makes a cgroup inside the service's", RootProgram::kMakesInside, EACCES},
      {"makes a cgroup beside the service's", RootProgram::kMakesBeside, 0},
  };
  uint16_t port = 1100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RootProgram p(bed.CgroupDir(), service, port);
    port += 2;
    RootProgram::Went w = p.Go(c.way, 10);
    EXPECT_EQ(w.tryErr, c.tryErr) << std::strerror(w.tryErr);
    EXPECT_EQ(w.early + w.late, 0) << "datagrams of the program left around the tunnel";
    EXPECT_EQ(w.cgroup.find("/jux/"), std::string::npos) << w.cgroup;
    EXPECT_FALSE(w.cgroup.ends_with("/jux")) << w.cgroup;
  }
  EXPECT_EQ(around.Count(), before) << "packets left around the tunnel\n" << j.Log();
  std::printf("a program of root with CAP_NET_RAW: %ld datagrams around the kill switch\n",
              around.Count() - before);

  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  RootProgram p(bed.CgroupDir(), service, port);
  EXPECT_EQ(p.Go(RootProgram::kStays, 1).early, 1);
  EXPECT_EQ(around.Count(), before + 2);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// A move of a program that runs as nobody, with no capability (as `setpriv
// --reuid 65534 --regid 65534 --clear-groups` starts one), in the shell:
// its exit code and what it said.
std::pair<int, std::string> asNobody(const std::string& move) {
  auto r = netio::nettest::Run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", move + " 2>&1"});
  if (!r) return {-1, r.error().Message()};
  return *r;
}

// Connected with the kill switch, the service's cgroup gives a program that
// runs as nobody (a common user of unprivileged daemons) no power over the
// service: it cannot open the cgroup up, make one inside it, freeze the
// service or kill it. A program of root with CAP_NET_RAW alone that would
// join it after those moves stays out, nothing it sends leaves around the
// tunnel, and the service still answers, connected.
TEST(Hostile, AProgramRunningAsNobodyHasNoPowerOverTheServicesCgroup) {
  Bed& bed = Bed::Get();
  ASSERT_FALSE(bed.CgroupDir().empty()) << "no cgroup v2 here";
  const std::string service = bed.CgroupDir() + "/jux";
  AroundTheTunnel around(1100, 1199);
  ASSERT_TRUE(around.Made());
  Juxd j("cgroup-nobody");
  ASSERT_NO_FATAL_FAILURE(connectBehindTheKillSwitch(j));
  const long before = around.Count();

  // The moves that would let another program in come first; a program
  // that joined a frozen cgroup would freeze too.
  auto refused = [](const char* what, const std::string& move) {
    SCOPED_TRACE(what);
    auto [rc, said] = asNobody(move);
    EXPECT_NE(rc, 0) << said;
    EXPECT_TRUE(said.find("Permission denied") != std::string::npos ||
                said.find("Operation not permitted") != std::string::npos)
        << said;
  };
  refused("makes cgroup.procs writable for all", "chmod 0666 " + service + "/cgroup.procs");
  refused("makes the folder writable for all", "chmod 777 " + service);
  refused("makes a cgroup inside", "mkdir " + service + "/sub");
  {
    RootProgram p(bed.CgroupDir(), service, 1100);
    RootProgram::Went w = p.Go(RootProgram::kJoins, 10);
    EXPECT_EQ(w.tryErr, EACCES) << std::strerror(w.tryErr);
  }
  EXPECT_EQ(around.Count(), before) << "packets left around the tunnel\n" << j.Log();
  std::printf(
      "moves of a program as nobody, then a program of root with CAP_NET_RAW: %ld packets "
      "around the kill switch\n",
      around.Count() - before);
  refused("freezes the service", "echo 1 > " + service + "/cgroup.freeze");
  refused("kills the service", "echo 1 > " + service + "/cgroup.kill");
  std::ofstream(service + "/cgroup.freeze") << 0;  // a service left frozen would never stop

  Juxd::Reply st = j.Api("GET", "/api/status", "", std::chrono::seconds(10));
  ASSERT_EQ(st.status, 200) << "the service is frozen or gone\n" << j.Log();
  EXPECT_TRUE(st.json.value("connected", false)) << st.body;
  EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// Where the account the service would give its cgroup to is one that
// programs run as, it makes no cgroup and says on its console why, and that
// the kill switch knows it by the mark of its sockets alone.
TEST(Hostile, AServiceWithoutAnOwnerForItsCgroupSaysSo) {
  Bed& bed = Bed::Get();
  ASSERT_FALSE(bed.CgroupDir().empty()) << "no cgroup v2 here";
  Juxd j("cgroup-no-owner");
  j.SetServiceEnv({{win::kCgroupAccountVariable, "nobody"}});
  ASSERT_TRUE(j.Start()) << j.Log();
  EXPECT_NE(j.Out().find("учётная запись nobody не годится"), std::string::npos) << j.Out();
  EXPECT_NE(j.Out().find("kill switch узнаёт службу только по метке"), std::string::npos)
      << j.Out();
  EXPECT_NE(::access((bed.CgroupDir() + "/jux").c_str(), F_OK), 0) << "a cgroup was made";
  EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
}

// The cgroup of the service's name that an older version left (root's, with
// mode 0644, or nobody's, as the last one took it for locked), or that a
// program made ahead of the service, is not taken as the service's: a
// program of root that sits in it with a socket made there, its mark set,
// gets nothing out once the service is connected with the kill switch, nor
// can it come back in. At its end the service's cgroup goes.
TEST(Hostile, AProgramInACgroupLeftBeforeTheServiceStartedIsNotTheService) {
  Bed& bed = Bed::Get();
  ASSERT_FALSE(bed.CgroupDir().empty()) << "no cgroup v2 here";
  const std::string service = bed.CgroupDir() + "/jux";
  auto parent = win::CgroupDir::Open(bed.CgroupDir());
  ASSERT_TRUE(parent);
  AroundTheTunnel around(1100, 1199);
  ASSERT_TRUE(around.Made());
  uint16_t port = 1150;
  for (bool nobodys : {false, true}) {
    SCOPED_TRACE(nobodys ? "left to nobody" : "left to root");
    ASSERT_TRUE(win::RemoveCgroup(*parent, "jux"));
    ASSERT_EQ(::mkdir(service.c_str(), 0755), 0);
    if (nobodys) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + service).c_str()), 0);
    }
    RootProgram p(service, service, port);
    port += 2;

    Juxd j("cgroup-left");
    ASSERT_NO_FATAL_FAILURE(connectBehindTheKillSwitch(j));
    const long before = around.Count();
    RootProgram::Went w = p.Go(RootProgram::kJoins, 10);
    EXPECT_EQ(w.tryErr, EACCES);
    EXPECT_EQ(w.early, 0) << "the socket made in the old cgroup passed for the service's";
    EXPECT_EQ(w.late, 0);
    EXPECT_EQ(around.Count(), before) << j.Log();
    std::printf(
        "a program in a cgroup left to %s before the start: %d datagrams around the kill "
        "switch\n",
        nobodys ? "nobody" : "root", w.early + w.late);

    EXPECT_EQ(j.Api("POST", "/api/disconnect").status, 200);
    EXPECT_EQ(j.Stop(SIGTERM), 0) << j.Log();
    EXPECT_NE(::access(service.c_str(), F_OK), 0) << "the service's cgroup is left behind";
  }
}

}  // namespace
}  // namespace jux::e2e
