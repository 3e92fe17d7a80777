// The end-to-end bed: one process brings it up once for every scenario.
//
// The test process itself moves into a network namespace of its own, the
// "node" side: it holds the nodes (Debian's v2ray, trojan and ss-server), the
// service's site on HTTPS with a test CA, and "the internet" behind the nodes
// (a web server on HTTP and HTTPS and a UDP echo, on addresses of their own).
// A second namespace, the "client", is joined to it by a veth pair; juxd and
// juxctl run there as the built binaries, as a user starts them.
//
//   client ns            veth            node ns (this process)
//   juxd, jux0, juxctl   10.77.0.2 ---- 10.77.0.1  nodes, site :8443
//                                        198.51.100.10-11  web :80 :443, UDP echo :7
//
// The client's default route (the LAN) goes straight to the node side, so
// whatever bypasses the tunnel is seen there with the client's own address;
// juxd routes the machine into jux0 and names its resolver while connected.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/juxctl/testing/run.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"
#include "lib/netio/testing/process.h"

namespace win::testing {
class OwnCgroup;
}

namespace jux::e2e {

class AWGNode;

inline constexpr const char* kNodeIP = "10.77.0.1";
inline constexpr const char* kClientIP = "10.77.0.2";
inline constexpr const char* kWebIP = "198.51.100.10";
inline constexpr const char* kWeb2IP = "198.51.100.11";
inline constexpr const char* kWeb3IP = "198.51.100.12";
// An address of the built-in list of Russia's networks, also a web server.
inline constexpr const char* kRussianIP = "2.56.24.1";
inline constexpr const char* kInternet = "198.51.100.0/24";
inline constexpr const char* kDev = "jux0";
// A third namespace, another device of the client's LAN.
inline constexpr const char* kLanClientIP = "10.78.0.1";
inline constexpr const char* kPhoneIP = "10.78.0.2";
// The tunnel's resolver, which the service names to the client namespace
// while connected, and the public resolver behind the node (also reachable
// straight over the LAN, over UDP and TCP) that it forwards to.
inline constexpr const char* kVirtualDNS = "198.18.0.2";
inline constexpr const char* kUpstreamDNS = "1.1.1.1";
// Names the internet's resolver knows: kWebIP's and kWeb2IP's.
inline constexpr const char* kWebName = "web.e2e.test";
inline constexpr const char* kWeb2Name = "direct.e2e.test";
inline constexpr const char* kLieIP = "203.0.113.66";
// A public address of the nodes: the node side hands whatever comes for it
// to kNodeIP, so that a link can name a node by a name that the internet's
// resolver answers with it (SiteExtras::AddName).
inline constexpr const char* kNodePublicIP = "198.51.100.20";

inline constexpr const char* kVlessID = "5f0c6e2a-8d7b-4c1e-9a3f-2b6d4e8f1a07";
inline constexpr const char* kNodePassword = "e2e-node-pw";
inline constexpr int kVlessTcpPort = 20001;
inline constexpr int kVlessWsPort = 20002;
inline constexpr int kVlessTlsPort = 20003;
inline constexpr int kTrojanPort = 20011;
inline constexpr int kSSPort = 20021;
// The Hysteria2 node (our quic-go test server), on UDP.
inline constexpr int kHysteriaPort = 20031;
inline constexpr int kSitePort = 8443;
inline constexpr int kWireGuardPort = 51820;
// The WireGuard node's tunnel: the node and the client's address in it.
inline constexpr const char* kWgNodeIP = "10.99.0.1";
inline constexpr const char* kWgClientIP = "10.99.0.2";

// n bytes that both ends can make: the web server's "/blob?n=…" answer.
std::string Blob(size_t n);

// Asks ok() every `every` until it holds or limit has passed: what the
// programs under test do shows only in what they answer. ok()'s last answer.
bool WaitFor(const std::function<bool()>& ok, base::Duration limit = std::chrono::seconds(60),
             base::Duration every = std::chrono::milliseconds(100));

struct Fetched {
  int status = 0;
  std::string body;
  base::Error err;
};

class Bed {
 public:
  // The one bed of this process, brought up by the test environment.
  static Bed& Get();

  // Must run while the process has a single task: it moves the process into
  // the node namespace.
  base::Status Up();
  void Down();

  // The subscription the site hands out, one link per line.
  void SetSubscription(std::string body);
  // Links to the bed's nodes, with the name shown to the user.
  static std::string VlessTcpLink(const std::string& name, const std::string& host = kNodeIP);
  static std::string VlessWsLink(const std::string& name);
  static std::string VlessTlsLink(const std::string& name);
  static std::string TrojanLink(const std::string& name);
  static std::string SSLink(const std::string& name);
  std::string WireGuardLink(const std::string& name) const;
  // Its certificate is pinned in the link: a QUIC client trusts no CA file.
  std::string HysteriaLink(const std::string& name) const;
  // The AmneziaWG node (awg_node.h) and its link.
  AWGNode& Amnezia() { return *awg_; }
  std::string AmneziaLink(const std::string& name) const;
  // Cuts the nodes on these ports off (nftables drops what comes for them),
  // in place of what an earlier call cut; none: every node answers again.
  base::Status CutPorts(const std::vector<int>& tcp, const std::vector<int>& udp);
  // The site's health from now on: "" answers as scripted, "503" answers
  // every request 503 with a Retry-After, "garbage" answers 200 with bytes
  // that are no document at all.
  void SetSiteFault(std::string fault);
  // The internet's resolver lies to anyone asking straight from the client's
  // LAN: kWebName is then kLieIP.
  void SetDNSLie(bool on);
  // How many requests reached the site at path.
  int SiteHits(const std::string& path);

  // Runs fn on a task inside the client namespace: sockets it opens are the
  // client's, as those of any program there.
  void InClient(const std::function<void()>& fn);
  // Runs fn on a task inside the namespace the bed was brought up from (the
  // host's, where a user's browser runs).
  void InHost(const std::function<void()>& fn);
  // A GET by a kernel client of the client namespace.
  Fetched ClientGet(const std::string& url, base::Duration limit = std::chrono::seconds(20));
  // A command of the client namespace (as `ip netns exec` runs it, with the
  // namespace's resolv.conf); its exit code and standard output.
  std::pair<int, std::string> ClientRun(std::vector<std::string> argv);
  // A command of the other device of the client's LAN.
  std::pair<int, std::string> PhoneRun(std::vector<std::string> argv);
  // A UDP datagram from the client namespace to address; the reply, or an
  // error when none came.
  base::Result<std::string> ClientUDP(const std::string& address, const std::string& payload);
  // Whether the client namespace has the link now.
  bool ClientHasLink(const std::string& name);

  // How many "/slow" streams the internet's web server has begun.
  static int SlowStreams();
  // How many requests for the check page ("/generate_204") the internet's
  // web servers have answered.
  static int CheckHits();
  // Whether the client routes the internet into jux0 now.
  bool RoutedIntoTunnel();
  // The client namespace's resolv.conf as the bed writes it.
  static std::string ResolvConf();
  // The address the last question for kWebName came from to the resolver.
  std::string LastDNSAsker();
  // How many questions for name (lower case) reached the internet's resolver.
  int DNSQuestions(const std::string& name);

  const std::string& Dir() const { return dir_; }
  // The cgroup folder the bed's programs start in, a juxd's among them, so
  // that the service's cgroup ("jux" in it) is this bed's own; "" without.
  std::string CgroupDir() const;
  const std::string& ClientNs() const { return clientNs_; }
  const std::string& CAFile() const { return caFile_; }
  std::string SiteURL() const;
  std::string CheckURL() const { return std::string("https://") + kWebIP + "/generate_204"; }

 private:
  base::Status startWeb();
  base::Status startSite();
  base::Status startNodes();
  base::Status startDNS();
  // The internet's resolver's answer to the query q from asker; none for a
  // query it cannot read.
  std::optional<std::vector<uint8_t>> dnsAnswer(std::span<const uint8_t> q,
                                                const std::string& asker);
  base::Status startWireGuard();
  base::Status startAmneziaWG();
  base::Status startHysteria();
  void site(netio::ResponseWriter& w, const netio::ServerRequest& r);

  std::string dir_, clientNs_, phoneNs_, caFile_;
  std::string wgDev_, wgClientKey_, wgNodePub_, hy2Pin_;
  int hostNs_ = -1;
  bool nsMade_ = false, phoneMade_ = false;
  std::vector<std::unique_ptr<netio::Server>> webs_;
  std::unique_ptr<netio::nettest::HTTPSServer> webTLS_, site_;
  netio::PacketConnPtr udpEcho_, dns_;
  std::unique_ptr<netio::Listener> dnsTCP_;
  std::thread udpWorker_, dnsWorker_, dnsTCPWorker_;
  std::vector<std::thread> dnsConns_;  // under mu_ while the bed is up
  std::vector<netio::nettest::Process> peers_;
  std::unique_ptr<AWGNode> awg_;
  std::unique_ptr<win::testing::OwnCgroup> cgroup_;

  std::mutex mu_;  // guards subscription_, hits_, dnsAsker_, siteFault_, dnsLie_, asked_
  std::string subscription_, dnsAsker_, siteFault_;
  bool dnsLie_ = false;
  std::map<std::string, int> hits_, asked_;

};

// What left the client around the tunnel, counted where it would have to
// arrive: on the node's side of the LAN, every packet of the client's own
// address from a source port in [first, last] that is not for the node.
class AroundTheTunnel {
 public:
  AroundTheTunnel(uint16_t first, uint16_t last);
  ~AroundTheTunnel();
  AroundTheTunnel(const AroundTheTunnel&) = delete;
  AroundTheTunnel& operator=(const AroundTheTunnel&) = delete;

  bool Made() const { return made_; }
  // Packets counted so far; -1 when the count cannot be read.
  long Count();

 private:
  std::string table_;
  bool made_ = false;
};

// A juxd started in the client namespace, with a home of its own: state
// folder, emulated Windows host and ProgramData.
class Juxd {
 public:
  explicit Juxd(std::string name);
  ~Juxd();
  Juxd(const Juxd&) = delete;
  Juxd& operator=(const Juxd&) = delete;

  // Starts the binary and waits for its banner.
  base::Status Start(std::vector<std::string> args = {});
  // Settings of the environment for the next Start only (JUX_WEBUI=1).
  void SetServiceEnv(std::map<std::string, std::string> env) { serviceEnv_ = std::move(env); }
  // Another build of the bed's juxd for the next Starts (a benchmark's
  // other side); empty: the one built beside the bed.
  void SetBinary(std::string path) { binary_ = std::move(path); }
  // Sends sig and waits for the exit code.
  int Stop(int sig = SIGTERM);
  // Ends it at once, as a crash would.
  void Kill();
  bool Running() const { return proc_ != nullptr; }
  // The service's process id while it runs.
  pid_t Pid() const { return proc_ ? proc_->pid() : -1; }

  std::string Out() const;
  std::string Log() const;
  std::string Token() const;
  std::string StateFile(const std::string& name) const { return state_ + "/" + name; }
  bool HasStateFile(const std::string& name) const;

  struct Reply {
    int status = 0;
    nlohmann::json json;
    std::string body;
    base::Error err;
  };
  // A call of the local API with the token, from the client namespace.
  Reply Api(const std::string& method, const std::string& path, const std::string& body = "",
            base::Duration limit = std::chrono::seconds(120));

  // juxctl as a user types it in the client namespace, beside this juxd.
  juxctl::testing::Transcript Ctl(const std::vector<std::string>& args,
                                  const std::string& input = "");
  std::map<std::string, std::string> Env() const;

 private:
  std::string home_, state_;
  std::unique_ptr<juxctl::testing::Started> proc_;
  std::string lastOut_, lastErr_;
  std::map<std::string, std::string> serviceEnv_;
  std::string binary_;
};

}  // namespace jux::e2e
