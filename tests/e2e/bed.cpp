/*
 * Builds a small internet on one machine for end-to-end tests: a client, a phone, and a side that
 * holds both the web and the proxy nodes, each in its own network namespace and joined by veth
 * pairs. Bed::Up makes the namespaces and starts the servers; Down takes them apart. A test
 * publishes links with SetSubscription, runs the service in the client namespace through Juxd, and
 * probes the result with ClientGet, ClientUDP or ClientRun. The server threads and the tests share
 * the subscription, the faults and the DNS records under mu_. Juxd and AroundTheTunnel take their
 * paths from Bed::Get, so Up has to succeed before either is made.
 */
#include "tests/e2e/bed.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/digest.h"
#include "lib/base/ip.h"
#include "lib/base/text.h"
#include "lib/netio/http_client.h"
#include "lib/proxy/test_hysteria.h"
#include "lib/win/testing/cgroup.h"
#include "tests/e2e/awg_node.h"
#include "tests/e2e/site_extras.h"

namespace jux::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using netio::nettest::Process;

namespace {

// Returns the raw wait status, not the exit code: 0 is success, and an exit code of 1 comes back
// as 256. Called directly where failure is acceptable, such as deleting what may not exist.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// For commands the bed cannot do without: a non-zero status becomes an error that names the
// command.
base::Status must(const std::string& cmd) {
  if (int rc = sh(cmd); rc != 0) return base::Fail(base::Errorf("{}: код {}", cmd, rc));
  return base::Ok();
}

// Runs fn on a task that joined the named namespace; false when it could not.
bool inNamespace(const std::string& ns, const std::function<void()>& fn) {
  // setns moves the calling thread alone, so a short-lived thread makes the move and the caller
  // stays where it was. Sockets that fn opens belong to the joined namespace. The join below lets
  // fn and joined be captured by reference.
  bool joined = false;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

// Maps a block number to eight pseudo-random bytes, the same on each run; unsigned arithmetic
// wraps, which the mixing relies on.
uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The value of name in a query string ("n=5&x=1").
std::string queryValue(const std::string& query, const std::string& name) {
  // The first match wins and nothing is percent-decoded. The "=" in the prefix keeps a search for
  // "n" from matching "nx=5".
  for (const std::string& kv : base::Split(query, "&")) {
    if (kv.starts_with(name + "=")) return kv.substr(name.size() + 1);
  }
  return "";
}

// Atomic because server threads raise them while tests read them. They are never reset, so a test
// compares against a reading taken earlier.
std::atomic<int> slowStreams{0};
std::atomic<int> checkHits{0};

// The internet's pages: the check page, the caller's address, a page, the
// blob, and a stream of a kilobyte every 100 ms ("/slow?n=" of them).
void web(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  if (r.path == "/slow") {
    // The leading "0" turns a missing or empty value into 0 instead of an exception; "16" becomes
    // "016", which stoull reads in base ten as 16.
    size_t n = std::stoull("0" + queryValue(r.raw_query, "n"));
    slowStreams++;
    for (size_t i = 0; i < n; i++) {
      // A failed write or flush means the reader has gone; without this exit the handler would
      // sleep through the rest of its n rounds.
      if (!w.Write(std::string(1024, 'j')) || !w.Flush()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return;
  }
  if (r.path == "/generate_204") {
    checkHits++;
    w.WriteHeader(204);
    return;
  }
  if (r.path == "/ip") {
    (void)w.Write(netio::SplitHostPort(r.remote_addr.address)->first);
    return;
  }
  if (r.path == "/blob") {
    size_t n = std::stoull("0" + queryValue(r.raw_query, "n"));
    (void)w.Write(Blob(n));
    return;
  }
  (void)w.Write("JUX e2e: the internet's page\n");
}

}  // namespace

// Polls ok until it holds or the limit passes. The last call after the loop counts a condition
// that came true during the final sleep, and gives a zero limit one check.
bool WaitFor(const std::function<bool()>& ok, base::Duration limit, base::Duration every) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(every);
  }
  return ok();
}

// The content depends on the position alone, so a test can rebuild what it should have received,
// and a shorter blob is a prefix of a longer one.
std::string Blob(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = splitmix(i / 8);
    // The last block may be partial: for n = 10 the second pass has i = 8 and copies min(8, 2) = 2
    // bytes.
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// Allocated once and never deleted, so no destructor runs at exit; cleaning up depends on a call
// to Down.
Bed& Bed::Get() {
  static Bed* b = new Bed;
  return *b;
}

// Returns at the first failure and leaves what was already built in place. The flags and pointers
// set along the way tell Down what there is to remove.
base::Status Bed::Up() {
  // The service's cgroup is made in the one juxd starts in: this bed's own,
  // not shared with a bed or a juxd run beside it.
  cgroup_ = std::make_unique<win::testing::OwnCgroup>("jxe2e");
  // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/jux-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Fail(base::FromErrno(errno, "mkdtemp"));
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  // Opened before unshare: this descriptor is how InHost finds its way back to the original
  // namespace.
  hostNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  // Moves the calling thread; threads and programs it starts from here on inherit the new
  // namespace, which is how the servers below end up in it.
  if (::unshare(CLONE_NEWNET) != 0) return base::Fail(base::FromErrno(errno, "unshare"));
  clientNs_ = fmt::format("jxe2e{}", ::getpid());
  // Clears a namespace left behind by an earlier process that had the same pid.
  sh("ip netns del " + clientNs_);
  RETURN_IF_ERROR(must("ip netns add " + clientNs_));
  nsMade_ = true;
  const std::string c = "ip -n " + clientNs_ + " ";
  // The order matters: a veth pair has to exist before its ends get addresses, and the default
  // route needs lan0 addressed and up. The internet's addresses sit on lo, so this namespace
  // answers for them itself.
  for (const std::string& cmd : {
           std::string("ip link set lo up"),
           "ip link add node0 type veth peer name lan0 netns " + clientNs_,
           fmt::format("ip addr add {}/24 dev node0", kNodeIP),
           std::string("ip link set node0 up"),
           fmt::format("ip addr add {}/32 dev lo", kWebIP),
           fmt::format("ip addr add {}/32 dev lo", kWeb2IP),
           fmt::format("ip addr add {}/32 dev lo", kWeb3IP),
           fmt::format("ip addr add {}/32 dev lo", kRussianIP),
           c + "link set lo up",
           c + fmt::format("addr add {}/24 dev lan0", kClientIP),
           c + "link set lan0 up",
           c + fmt::format("route add default via {}", kNodeIP),
       }) {
    RETURN_IF_ERROR(must(cmd));
  }
  // The phone hangs off a second interface of the client, lan1, and gets no default route here, so
  // it starts out reaching its own subnet and nothing further.
  phoneNs_ = fmt::format("jxe2ep{}", ::getpid());
  sh("ip netns del " + phoneNs_);
  RETURN_IF_ERROR(must("ip netns add " + phoneNs_));
  phoneMade_ = true;
  const std::string ph = "ip -n " + phoneNs_ + " ";
  for (const std::string& cmd : {
           fmt::format("ip link add phone0 netns {} type veth peer name lan1 netns {}", phoneNs_,
                       clientNs_),
           ph + "link set lo up",
           ph + fmt::format("addr add {}/24 dev phone0", kPhoneIP),
           ph + "link set phone0 up",
           c + fmt::format("addr add {}/24 dev lan1", kLanClientIP),
           c + "link set lan1 up",
       }) {
    RETURN_IF_ERROR(must(cmd));
  }
  // Programs of the client namespace ask the public resolver straight; the
  // service names its own while a tunnel is up.
  fs::create_directories("/etc/netns/" + clientNs_);
  // "ip netns exec" mounts the files of this folder over /etc for the program it runs. Threads
  // that join through InClient change their network namespace alone and do not see this file.
  std::ofstream("/etc/netns/" + clientNs_ + "/resolv.conf") << ResolvConf();
  // startDNS binds to this address, so it has to be on lo first.
  RETURN_IF_ERROR(must(fmt::format("ip addr add {}/32 dev lo", kUpstreamDNS)));
  // Lets the client reach the nodes under a public address that Up assigns to no interface: the
  // destination is rewritten to kNodeIP as the packet comes in.
  std::string nat = dir_ + "/public.nft";
  std::ofstream(nat) << fmt::format(
      "table ip jxpublic {{\n chain pre {{\n  type nat hook prerouting priority -100;\n"
      "  ip daddr {} dnat to {}\n }}\n}}\n",
      kNodePublicIP, kNodeIP);
  RETURN_IF_ERROR(must("nft -f " + nat));
  // The later steps use what the earlier ones leave: startNodes writes a CA bundle from the web's
  // and the site's roots, startHysteria reuses the certificate files of startNodes, and the egress
  // table below needs the device name from startWireGuard.
  RETURN_IF_ERROR(startDNS());
  RETURN_IF_ERROR(startWeb());
  RETURN_IF_ERROR(startSite());
  RETURN_IF_ERROR(startNodes());
  RETURN_IF_ERROR(startWireGuard());
  RETURN_IF_ERROR(startAmneziaWG());
  RETURN_IF_ERROR(startHysteria());
  // The nodes and the internet share this namespace, so a node's request to
  // the internet would leave from the web server's own address, and the
  // WireGuard node's from the client's address in its tunnel: both leave
  // from the node's address instead, as from a real node, so that "/ip"
  // tells the node from the client.
  std::string egress = dir_ + "/egress.nft";
  // Two chains, because the two kinds of traffic pass different hooks: connections opened by
  // processes here go through postrouting, while packets that come out of the WireGuard device for
  // a local address are delivered through input.
  std::ofstream(egress) << fmt::format(
      "table ip jxegress {{\n"
      " chain out {{\n  type nat hook postrouting priority 100;\n"
      "  ip saddr {0} ip daddr {0} snat to {1}\n }}\n"
      " chain in {{\n  type nat hook input priority 100;\n"
      "  iifname \"{2}\" ip daddr {0} snat to {1}\n }}\n}}\n",
      kInternet, kNodeIP, wgDev_);
  RETURN_IF_ERROR(must("nft -f " + egress));
  return base::Ok();
}

// Also serves after an Up that stopped midway, since the steps check what was made. Each socket is
// closed before its worker is joined: the close is what makes the blocked read or accept return,
// and a join placed first would wait forever.
void Bed::Down() {
  peers_.clear();
  awg_.reset();
  if (site_) {
    // Gives requests in progress, such as a long download, five seconds at most.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)site_->server().Shutdown(ctx);
    cancel();
  }
  if (webTLS_) webTLS_->server().Close();
  for (auto& w : webs_) w->Close();
  if (udpEcho_) (void)udpEcho_->Close();
  if (udpWorker_.joinable()) udpWorker_.join();
  if (dns_) (void)dns_->Close();
  if (dnsWorker_.joinable()) dnsWorker_.join();
  if (dnsTCP_) (void)dnsTCP_->Close();
  if (dnsTCPWorker_.joinable()) dnsTCPWorker_.join();
  // Joined after the accepting thread has ended, because that thread appends to this vector; the
  // deadline on each connection bounds the wait.
  for (auto& t : dnsConns_) t.join();
  if (phoneMade_) sh("ip netns del " + phoneNs_);
  if (nsMade_) sh("ip netns del " + clientNs_);
  // With an empty name the path would be the folder shared by every namespace, so the check keeps
  // that from being removed.
  if (!clientNs_.empty()) fs::remove_all("/etc/netns/" + clientNs_);
  // Setting JUX_E2E_KEEP, to any value, leaves the configurations and service state behind for
  // inspection.
  if (!dir_.empty() && !std::getenv("JUX_E2E_KEEP")) fs::remove_all(dir_);
  cgroup_.reset();
  if (hostNs_ >= 0) ::close(hostNs_);
  hostNs_ = -1;
}

std::string Bed::CgroupDir() const { return cgroup_ && cgroup_->In() ? cgroup_->Dir() : ""; }

// Counts packets that leave the client with a source port in first..last and are addressed to
// something other than the node, as packets inside the tunnel's outer connection would not be. The
// table is named after first, so two live objects need different values. Priority -300 comes
// before the address rewriting at -100, so a packet sent to kNodePublicIP still carries that
// address and is counted.
AroundTheTunnel::AroundTheTunnel(uint16_t first, uint16_t last) {
  table_ = fmt::format("jxaround{}", first);
  sh("nft delete table inet " + table_);
  std::string rule =
      fmt::format(R"(iifname "node0" ip saddr {} ip daddr != {})", kClientIP, kNodeIP);
  std::string script = fmt::format(
      "table inet {} {{\n chain c {{\n  type filter hook prerouting priority -300; "
      "policy accept;\n  {} th sport {}-{} counter\n }}\n}}\n",
      table_, rule, first, last);
  std::string file = Bed::Get().Dir() + "/" + table_ + ".nft";
  std::ofstream(file) << script;
  made_ = sh("nft -f " + file) == 0;
}

AroundTheTunnel::~AroundTheTunnel() { sh("nft delete table inet " + table_); }

// -1 means the table or its counter could not be read, which a test must tell apart from 0, no
// packet seen.
long AroundTheTunnel::Count() {
  auto r = netio::nettest::Run({"nft", "list", "table", "inet", table_});
  if (!r || r->first != 0) return -1;
  size_t at = r->second.find("counter packets ");
  return at == std::string::npos ? -1 : std::stol(r->second.substr(at + 16));
}

base::Status Bed::startWeb() {
  for (const char* ip : {kWebIP, kWeb2IP, kWeb3IP, kRussianIP}) {
    ASSIGN_OR_RETURN(auto w, netio::Server::Bind("tcp", fmt::format("{}:80", ip)));
    w->Start(web);
    webs_.push_back(std::move(w));
  }
  ASSIGN_OR_RETURN(webTLS_, netio::nettest::HTTPSServer::Start(web, fmt::format("{}:443", kWebIP)));
  webTLS_->SetChain("", {.hosts = {kWebIP}});
  ASSIGN_OR_RETURN(udpEcho_, netio::ListenPacket("udp", fmt::format("{}:7", kWebIP)));
  // The thread holds a raw pointer, so udpEcho_ may be released only after Down has closed it and
  // joined this worker.
  udpWorker_ = std::thread([pc = udpEcho_.get()] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = pc->ReadFrom(buf);
      if (!r) return;
      (void)pc->WriteTo(std::span<const uint8_t>(buf.data(), r->first), r->second);
    }
  });
  return base::Ok();
}

// Answers one DNS question from fixed names, for the UDP and the TCP server alike. Returns nothing
// for a query too short to hold its header and question; the callers then stay silent over UDP and
// hang up over TCP.
std::optional<std::vector<uint8_t>> Bed::dnsAnswer(std::span<const uint8_t> q,
                                                  const std::string& asker) {
  size_t n = q.size();
  // A DNS header is 12 bytes long, and the question follows it.
  if (n < 12) return std::nullopt;
  // The one question's name, label by label.
  std::string name;
  size_t p = 12;
  // Each label is a length byte and that many characters. The last condition keeps a length that
  // points past the end from being read.
  while (p < n && q[p] != 0 && p + 1 + q[p] <= n) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&q[p + 1]), q[p]);
    p += q[p] + 1;
  }
  // For "a.b" the labels fill bytes 12 to 15, so p stops at 16 and qend is 21: one zero byte, two
  // of type, two of class.
  size_t qend = p + 5;  // the zero label, type and class
  if (qend > n) return std::nullopt;
  uint16_t type = static_cast<uint16_t>(q[p + 1] << 8 | q[p + 2]);
  std::string lower = base::ToLowerASCII(name);
  bool lie = false;
  {
    std::lock_guard lk(mu_);
    // Just the web names are recorded, so that background lookups of other names do not overwrite
    // the asker a test wants to see.
    if (lower == kWebName || lower == kWeb2Name) dnsAsker_ = asker;
    asked_[lower]++;
    // The lie is told to the client's own address alone; a question that arrives through a node
    // comes from another address and gets the true answer.
    lie = dnsLie_ && asker == kClientIP;
  }
  // The reply starts as a copy of the header and the question, which keeps the query's id and
  // leaves out any records that followed the question.
  std::vector<uint8_t> a(q.begin(), q.begin() + static_cast<long>(qend));
  // Marks a response with recursion desired and available, and no error.
  a[2] = 0x81;
  a[3] = 0x80;
  // Zeroes the answer, authority and additional counts. A query may announce an additional record,
  // and that record was cut off above.
  a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
  std::optional<base::IPAddr> ip;
  if (lower == kWebName) ip = *base::ParseAddr(lie ? kLieIP : kWebIP);
  if (lower == kWeb2Name) ip = *base::ParseAddr(kWeb2IP);
  // Runs after the fixed names, so an address from here replaces theirs; text that does not parse
  // as an address is ignored.
  if (auto extra = SiteExtras::Get().Resolve(lower)) {
    if (auto a = base::ParseAddr(*extra)) ip = *a;
  }
  // Three outcomes: an unknown name gets NXDOMAIN, a known one asked for an A record gets its
  // address, and a known one asked for another type, such as AAAA, gets success with no answers.
  if (!ip) {
    a[3] = 0x83;  // NXDOMAIN
  } else if (type == 1) {
    a[7] = 1;
    // 0xc0 0x0c points back to the name at offset 12; then come type A, class IN, a lifetime of 60
    // seconds and a length of 4.
    std::vector<uint8_t> rr{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    auto b = ip->As4();
    rr.insert(rr.end(), b.begin(), b.end());
    a.insert(a.end(), rr.begin(), rr.end());
  }
  return a;
}

base::Status Bed::startDNS() {
  const std::string addr = fmt::format("{}:53", kUpstreamDNS);
  ASSIGN_OR_RETURN(dns_, netio::ListenPacket("udp", addr));
  dnsWorker_ = std::thread([this, pc = dns_.get()] {
    std::vector<uint8_t> q(4096);
    for (;;) {
      auto r = pc->ReadFrom(q);
      if (!r) return;
      std::string asker = netio::SplitHostPort(r->second.address)->first;
      if (auto a = dnsAnswer(std::span<const uint8_t>(q.data(), r->first), asker))
        (void)pc->WriteTo(*a, r->second);
    }
  });
  // Over TCP too, as the public resolvers answer: questions by length, each
  // connection on a task of its own.
  ASSIGN_OR_RETURN(dnsTCP_, netio::Listen("tcp", addr));
  // Ends when Down closes the listener and Accept fails.
  dnsTCPWorker_ = std::thread([this] {
    for (;;) {
      auto c = dnsTCP_->Accept(base::Context());
      if (!c) return;
      // Guards dnsConns_ while it grows. The new thread takes the same lock inside dnsAnswer and
      // waits there until this one lets go.
      std::lock_guard lk(mu_);
      dnsConns_.emplace_back([this, conn = std::shared_ptr<netio::Conn>(std::move(*c))] {
        // One deadline for the whole connection, so an idle client cannot hold up Down by more
        // than about ten seconds.
        conn->SetDeadline(base::RealClock().Now() + std::chrono::seconds(10));
        std::string asker = netio::SplitHostPort(conn->RemoteAddr().address)->first;
        for (;;) {
          uint8_t len[2];
          if (!netio::ReadFull(*conn, len)) break;
          std::vector<uint8_t> q(static_cast<size_t>(len[0] << 8 | len[1]));
          if (!netio::ReadFull(*conn, q)) break;
          auto a = dnsAnswer(q, asker);
          if (!a) break;
          // The length goes first, high byte leading: a reply of 300 bytes starts with 0x01 0x2c.
          // Length and message leave in a single write.
          std::string out{static_cast<char>(a->size() >> 8), static_cast<char>(a->size() & 0xff)};
          out.append(a->begin(), a->end());
          if (!conn->Write(out)) break;
        }
        (void)conn->Close();
      });
    }
  });
  return base::Ok();
}

std::string Bed::SiteURL() const { return fmt::format("https://{}:{}", kNodeIP, kSitePort); }

base::Status Bed::startSite() {
  ASSIGN_OR_RETURN(site_, netio::nettest::HTTPSServer::Start(
                              [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
                                site(w, r);
                              },
                              fmt::format("{}:{}", kNodeIP, kSitePort)));
  site_->SetChain("", {.hosts = {kNodeIP}});
  return base::Ok();
}

void Bed::SetSubscription(std::string body) {
  std::lock_guard lk(mu_);
  subscription_ = std::move(body);
}

// Indexing adds a zero entry for a path not yet requested, so the answer is 0 rather than an
// error. Requests answered with a fault count too.
int Bed::SiteHits(const std::string& path) {
  std::lock_guard lk(mu_);
  return hits_[path];
}

void Bed::SetSiteFault(std::string fault) {
  std::lock_guard lk(mu_);
  siteFault_ = std::move(fault);
}

void Bed::SetDNSLie(bool on) {
  std::lock_guard lk(mu_);
  dnsLie_ = on;
}

void Bed::site(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  std::string subscription, fault;
  {
    // The values are copied out so that the lock is not held while the response is written to a
    // slow client.
    std::lock_guard lk(mu_);
    hits_[r.path]++;
    subscription = subscription_;
    fault = siteFault_;
  }
  // Faults come before any routing, so they hit every path of the site, the extras included.
  if (fault == "503") {
    w.header().Set("Retry-After", "30");
    w.header().Set("content-type", "text/html");
    w.WriteHeader(503);
    (void)w.Write("<html><body>Service Unavailable</body></html>");
    return;
  }
  if (fault == "garbage") {
    // A success status and a JSON content type over a body that does not parse, so the client has
    // to notice from the content itself.
    w.header().Set("content-type", "application/json");
    (void)w.Write(std::string("\x89PNG\r\n\x1a\n{\"token\":", 16) + "]]]<html>");
    return;
  }
  // The extras see a request first and may claim it; their ServeApp is tried last, after the fixed
  // routes, and the 404 is for what neither takes.
  if (SiteExtras::Get().Serve(w, r)) return;
  w.header().Set("content-type", "application/json");
  if (r.path == "/api/public/app/token") {
    (void)w.Write(R"({"token":"e2e-app-token"})");
  } else if (r.path == "/api/public/app/device/register") {
    (void)w.Write("{}");
  } else if (r.path == "/api/public/app/config") {
    w.header().Set("content-type", "text/plain");
    w.header().Set("profile-title", "E2E");
    (void)w.Write(subscription);
  } else if (r.path == "/api/public/app/telemetry") {
    (void)w.Write(R"({"accepted":0})");
  } else if (!SiteExtras::Get().ServeApp(w, r, subscription)) {
    w.WriteHeader(404);
    (void)w.Write(R"({"error":"no_route"})");
  }
}

base::Status Bed::startNodes() {
  // One certificate for the TLS nodes, from a CA the client trusts.
  ASSIGN_OR_RETURN(auto ca, netio::nettest::TestCA::New({"JUX E2E Nodes CA", "JUX Test"}));
  // The links give node.e2e.test as the server name while connecting to an address, so the
  // certificate covers both.
  ASSIGN_OR_RETURN(auto leaf, ca->Issue({.hosts = {"node.e2e.test", kNodeIP}}));
  std::string cert = dir_ + "/node-cert.pem", key = dir_ + "/node-key.pem";
  std::ofstream(cert) << leaf.cert_pem;
  std::ofstream(key) << leaf.key_pem;
  caFile_ = dir_ + "/ca.pem";
  // One bundle with the roots of the site, the web's TLS server and the nodes; Juxd::Env hands it
  // to the service as SSL_CERT_FILE.
  std::ofstream(caFile_) << site_->CA().RootPEM() << webTLS_->CA().RootPEM() << ca->RootPEM();
  ::chmod(caFile_.c_str(), 0644);

  json vless = {{"clients", {{{"id", kVlessID}}}}, {"decryption", "none"}};
  json tls = {{"certificates", {{{"certificateFile", cert}, {"keyFile", key}}}}};
  auto inbound = [&](int port, json stream) {
    return json{{"listen", kNodeIP},
                {"port", port},
                {"protocol", "vless"},
                {"settings", vless},
                {"streamSettings", std::move(stream)}};
  };
  json v2 = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {inbound(kVlessTcpPort, {{"network", "tcp"}}),
        inbound(kVlessWsPort, {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}}),
        inbound(kVlessTlsPort, {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}})}},
      {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(dir_ + "/v2ray.json") << v2.dump();
  // trojan passes TLS connections that do not speak its protocol on to remote_addr, here the bed's
  // web server.
  json trojan = {{"run_type", "server"},
                 {"local_addr", kNodeIP},
                 {"local_port", kTrojanPort},
                 {"remote_addr", kWebIP},
                 {"remote_port", 80},
                 {"password", {kNodePassword}},
                 {"log_level", 2},
                 {"ssl", {{"cert", cert}, {"key", key}}}};
  std::ofstream(dir_ + "/trojan.json") << trojan.dump();

  for (std::vector<std::string> argv : {
           std::vector<std::string>{"v2ray", "-config", dir_ + "/v2ray.json"},
           std::vector<std::string>{"trojan", "-c", dir_ + "/trojan.json"},
           std::vector<std::string>{"ss-server", "-s", kNodeIP, "-p", std::to_string(kSSPort),
                                    "-k", kNodePassword, "-m", "chacha20-ietf-poly1305", "-u"},
       }) {
    ASSIGN_OR_RETURN(Process p, Process::Start(argv));
    peers_.push_back(std::move(p));
  }
  // A started process may not listen yet, so each TCP port is awaited before any test connects.
  for (int port : {kVlessTcpPort, kVlessWsPort, kVlessTlsPort, kTrojanPort, kSSPort}) {
    if (auto s = netio::nettest::WaitForListener(fmt::format("{}:{}", kNodeIP, port)); !s) {
      std::string out;
      // A port does not tell which program failed, so the message carries the output of each one
      // started so far.
      for (const Process& p : peers_) out += p.Output();
      return base::Fail(base::Errorf("узел на порту {} не поднялся: {}\n{}", port, s.error(), out));
    }
  }
  return base::Ok();
}

// Runs a command; its output without the final newline.
base::Result<std::string> output(const std::vector<std::string>& argv, const std::string& input = "") {
  // The words are joined with spaces into a shell command without quoting, so they and the input
  // must hold no characters special to the shell. With input K, {"wg", "pubkey"} runs as "echo K |
  // wg pubkey", and the status checked at the end is that of wg.
  std::string cmd;
  for (const std::string& a : argv) cmd += a + " ";
  if (!input.empty()) cmd = "echo " + input + " | " + cmd;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return base::Fail(base::FromErrno(errno, cmd));
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  if (int rc = ::pclose(f); rc != 0) return base::Fail(base::Errorf("{}: код {}", cmd, rc));
  return std::string(base::TrimSpace(out));
}

namespace {

// A configuration file as the subscription hands AmneziaWG and WireGuard
// nodes out.
std::string awgLink(const std::string& conf, const std::string& name) {
  // The whole file becomes unpadded URL-safe base64; the name after "#" is appended as it stands.
  return "jux-awg://" + base::RawURLEncoding.Encode(conf) + "#" + name;
}

}  // namespace

base::Status Bed::startWireGuard() {
  // The UAPI socket folder is shared by every namespace: the name must be
  // this process's own.
  wgDev_ = fmt::format("wge2e{}", ::getpid());
  // Of the node's pair the public half is kept for the links; of the client's pair the private
  // half is kept, and the public one goes to the node as its peer.
  ASSIGN_OR_RETURN(std::string nodeKey, output({"wg", "genkey"}));
  ASSIGN_OR_RETURN(wgNodePub_, output({"wg", "pubkey"}, nodeKey));
  ASSIGN_OR_RETURN(wgClientKey_, output({"wg", "genkey"}));
  ASSIGN_OR_RETURN(std::string clientPub, output({"wg", "pubkey"}, wgClientKey_));
  std::string keyFile = dir_ + "/wg-node.key";
  // wg takes a private key as a file name, not as an argument.
  std::ofstream(keyFile) << nodeKey << "\n";
  ::chmod(keyFile.c_str(), 0600);
  // In the foreground wireguard-go stays the process that was started; by default it would fork
  // into the background and its output would no longer be followed.
  ASSIGN_OR_RETURN(Process p, Process::Start({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go",
                                              wgDev_}));
  peers_.push_back(std::move(p));
  std::string sock = "/var/run/wireguard/" + wgDev_ + ".sock";
  // wg talks to the device through this socket, so the commands below would fail before it exists.
  if (!WaitFor([&] { return fs::exists(sock); }, std::chrono::seconds(5),
               std::chrono::milliseconds(10))) {
    return base::Fail(base::Errorf("wireguard-go не поднялся: {}", peers_.back().Output()));
  }
  for (const std::string& cmd : {
           fmt::format("wg set {} listen-port {} private-key {} peer {} allowed-ips {}/32", wgDev_,
                       kWireGuardPort, keyFile, clientPub, kWgClientIP),
           fmt::format("ip addr add {}/24 dev {}", kWgNodeIP, wgDev_),
           fmt::format("ip link set {} mtu 1420 up", wgDev_),
       }) {
    RETURN_IF_ERROR(must(cmd));
  }
  return base::Ok();
}

std::string Bed::WireGuardLink(const std::string& name) const {
  std::string conf = fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = {}/32\nDNS = {}\nMTU = 1420\n\n"
      "[Peer]\nPublicKey = {}\nEndpoint = {}:{}\nAllowedIPs = 0.0.0.0/0\n"
      "PersistentKeepalive = 25\n",
      wgClientKey_, kWgClientIP, kUpstreamDNS, wgNodePub_, kNodeIP, kWireGuardPort);
  return awgLink(conf, name);
}

base::Status Bed::startAmneziaWG() {
  ASSIGN_OR_RETURN(awg_, AWGNode::Start(kNodeIP, kAmneziaPort));
  return base::Ok();
}

std::string Bed::AmneziaLink(const std::string& name) const {
  return awgLink(awg_->ClientConf(), name);
}

// Starts the Hysteria2 server on the certificate that startNodes wrote and works out the pin its
// links carry. A missing server binary fails the whole bed.
base::Status Bed::startHysteria() {
  std::string bin = proxy::testing::HysteriaServer::Binary();
  if (bin.empty()) return base::Fail(base::Error::New("нет тестового сервера Hysteria2"));
  std::string certFile = dir_ + "/node-cert.pem";
  std::string pem = juxctl::testing::slurp(certFile);
  // Turns PEM into DER by hand: the text between the end of the BEGIN line and the first END
  // marker, stripped of line breaks and decoded. If the file held several certificates, the first
  // would be used.
  size_t begin = pem.find('\n'), end = pem.find("-----END");
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    return base::Fail(base::Error::New("сертификат узла не прочитать"));
  std::string body;
  for (char ch : pem.substr(begin + 1, end - begin - 1))
    if (ch != '\n' && ch != '\r') body.push_back(ch);
  auto der = base::StdEncoding.Decode(body);
  if (!der) return base::Fail(der.error());
  // The pin is the SHA-256 of the DER form; hashing the PEM text would give a value that matches
  // no certificate.
  hy2Pin_ = base::SHA256Hex(*der);
  ASSIGN_OR_RETURN(
      Process p,
      Process::Start({bin, "-listen", fmt::format("{}:{}", kNodeIP, kHysteriaPort), "-cert",
                      certFile, "-key", dir_ + "/node-key.pem", "-auth", kNodePassword}));
  peers_.push_back(std::move(p));
  // It names its address once it listens.
  if (!WaitFor([&] { return peers_.back().Output().find("listening on ") != std::string::npos; },
               std::chrono::seconds(10), std::chrono::milliseconds(10))) {
    return base::Fail(base::Errorf("узел Hysteria2 не поднялся: {}", peers_.back().Output()));
  }
  return base::Ok();
}

std::string Bed::HysteriaLink(const std::string& name) const {
  return fmt::format("hysteria2://{}@{}:{}?sni=node.e2e.test&pinSHA256={}#{}", kNodePassword,
                     kNodeIP, kHysteriaPort, hy2Pin_, name);
}

// Replaces the earlier cut instead of adding to it, and two empty lists lift it. Packets are
// dropped, not rejected, so a client sees silence and runs into its own timeouts.
base::Status Bed::CutPorts(const std::vector<int>& tcp, const std::vector<int>& udp) {
  sh("nft delete table inet jxcut");
  if (tcp.empty() && udp.empty()) return base::Ok();
  auto set = [](const std::vector<int>& ports) {
    std::vector<std::string> s;
    for (int p : ports) s.push_back(std::to_string(p));
    return "{ " + base::Join(s, ", ") + " }";
  };
  std::string rules;
  // nft does not accept an empty set, so a protocol without ports gets no rule.
  if (!tcp.empty()) rules += "tcp dport " + set(tcp) + " counter drop\n  ";
  if (!udp.empty()) rules += "udp dport " + set(udp) + " counter drop\n";
  std::string file = dir_ + "/cut.nft";
  std::ofstream(file) << "table inet jxcut {\n chain cut {\n  type filter hook input priority 0; "
                         "policy accept;\n  "
                      << rules << "\n }\n}\n";
  return must("nft -f " + file);
}

std::string Bed::VlessTcpLink(const std::string& name, const std::string& host) {
  return fmt::format("vless://{}@{}:{}?type=tcp&security=none#{}", kVlessID, host, kVlessTcpPort,
                     name);
}
std::string Bed::VlessWsLink(const std::string& name) {
  return fmt::format("vless://{}@{}:{}?type=ws&path=%2Fws&security=none#{}", kVlessID, kNodeIP,
                     kVlessWsPort, name);
}
std::string Bed::VlessTlsLink(const std::string& name) {
  return fmt::format("vless://{}@{}:{}?type=tcp&security=tls&sni=node.e2e.test#{}", kVlessID,
                     kNodeIP, kVlessTlsPort, name);
}
std::string Bed::TrojanLink(const std::string& name) {
  return fmt::format("trojan://{}@{}:{}?security=tls&sni=node.e2e.test#{}", kNodePassword,
                     kNodeIP, kTrojanPort, name);
}
std::string Bed::SSLink(const std::string& name) {
  // The part before "@" is the cipher and the password joined by a colon, in unpadded URL-safe
  // base64.
  return fmt::format(
      "ss://{}@{}:{}#{}",
      base::RawURLEncoding.Encode(std::string("chacha20-ietf-poly1305:") + kNodePassword),
      kNodeIP, kSSPort, name);
}

// Blocks until fn is done, on another thread. If the namespace cannot be joined, fn does not run
// and the test is marked failed, so results that fn fills in keep their initial values.
void Bed::InClient(const std::function<void()>& fn) {
  if (!inNamespace(clientNs_, fn)) ADD_FAILURE() << "cannot join " << clientNs_;
}

void Bed::InHost(const std::function<void()>& fn) {
  bool joined = false;
  std::thread t([&] {
    joined = hostNs_ >= 0 && ::setns(hostNs_, CLONE_NEWNET) == 0;
    if (joined) fn();
  });
  t.join();
  if (!joined) ADD_FAILURE() << "cannot join the host's namespace";
}

// Fetches a URL as a program on the client machine would. The client object is made inside
// InClient because a socket belongs to the namespace of the thread that opens it.
Fetched Bed::ClientGet(const std::string& url, base::Duration limit) {
  Fetched f;
  InClient([&] {
    netio::TransportOptions to;
    // Each fetch opens its own connection, so it follows the routes in force now and leaves no
    // idle connection behind.
    to.disable_keep_alives = true;
    netio::Client client({.transport = std::make_shared<netio::Transport>(std::move(to)),
                          .timeout = limit});
    auto resp = client.Get(base::Context::Background(), url);
    if (!resp) {
      f.err = resp.error();
      return;
    }
    f.status = resp->status;
    // The body may be at most 64 MiB; a larger blob needs this limit raised.
    auto body = resp->ReadBody(size_t(64) << 20);
    if (!body) {
      f.err = body.error();
      return;
    }
    f.body = std::move(*body);
  });
  return f;
}

// Runs a program under "ip netns exec", so it also gets the namespace's resolv.conf. A code of -1
// means that it could not be run to its end, and the text then holds the reason.
std::pair<int, std::string> Bed::ClientRun(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", clientNs_});
  auto r = netio::nettest::Run(argv, std::chrono::seconds(60));
  if (!r) return {-1, r.error().Message()};
  return *r;
}

std::pair<int, std::string> Bed::PhoneRun(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", phoneNs_});
  auto r = netio::nettest::Run(argv, std::chrono::seconds(60));
  if (!r) return {-1, r.error().Message()};
  return *r;
}

base::Result<std::string> Bed::ClientUDP(const std::string& address, const std::string& payload) {
  // Stays the result when all five attempts go unanswered, which takes about ten seconds.
  base::Result<std::string> out = base::Fail(base::Error::New("нет ответа"));
  InClient([&] {
    auto c = netio::Dial(base::Context::Background(), "udp", address);
    if (!c) {
      out = base::Fail(c.error());
      return;
    }
    std::vector<uint8_t> buf(65536);
    // UDP may lose the first datagram while the flow opens: ask a few times.
    for (int i = 0; i < 5; i++) {
      (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
      (void)(*c)->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(2));
      // The first datagram that is not empty is returned without being compared with the payload;
      // that is left to the caller.
      if (auto n = (*c)->Read(buf); n && *n > 0) {
        out = std::string(reinterpret_cast<const char*>(buf.data()), *n);
        break;
      }
    }
    (void)(*c)->Close();
  });
  return out;
}

bool Bed::ClientHasLink(const std::string& name) {
  return sh("ip -n " + clientNs_ + " link show " + name) == 0;
}

int Bed::SlowStreams() { return slowStreams; }
int Bed::CheckHits() { return checkHits; }

// Asks the kernel which device it would use and sends nothing. The spaces around the name keep a
// device whose name merely starts with kDev from matching.
bool Bed::RoutedIntoTunnel() {
  auto r = netio::nettest::Run({"ip", "-n", clientNs_, "route", "get", kWebIP});
  return r && r->first == 0 &&
         r->second.find(std::string(" dev ") + kDev + " ") != std::string::npos;
}

std::string Bed::ResolvConf() {
  return fmt::format("nameserver {}\noptions timeout:2 attempts:3\n", kUpstreamDNS);
}

// Names are counted in lower case, so the argument has to be lower case. UDP and TCP questions,
// retries and unknown names are all included.
int Bed::DNSQuestions(const std::string& name) {
  std::lock_guard lk(mu_);
  return asked_[name];
}

std::string Bed::LastDNSAsker() {
  std::lock_guard lk(mu_);
  return dnsAsker_;
}

// ---- juxd ----

Juxd::Juxd(std::string name) {
  // The folder follows from the name, so a second Juxd with the same name in one bed finds the
  // state the first one left.
  home_ = Bed::Get().Dir() + "/" + name;
  state_ = home_ + "/state";
  fs::create_directories(state_);
  fs::create_directories(home_ + "/programdata");
}

// A test that returns early still leaves no service running; a clean shutdown has to be asked for
// with Stop.
Juxd::~Juxd() {
  if (proc_) Kill();
}

// The environment shared by the service and juxctl, which is how both find the same state folder,
// trusted roots and check addresses. Entries from the site extras replace those set above them.
std::map<std::string, std::string> Juxd::Env() const {
  Bed& b = Bed::Get();
  std::map<std::string, std::string> env = {
      {"JUX_STATE_DIR", state_},
      {"JUX_WIN_HOST", home_ + "/win"},
      {"ProgramData", home_ + "/programdata"},
      {"SSL_CERT_FILE", b.CAFile()},
      {"TZ", "UTC"},
      {"JUX_CHECK_URL", b.CheckURL()},
      {"JUX_CHECK_HOST1", kWebIP},
      {"JUX_CHECK_HOST2", kWeb2IP},
      {"JUX_CHECK_TCP_URL", fmt::format("https://{}/", kWebIP)},
      {"JUX_EXITIP_URL", fmt::format("http://{}/ip", kWebIP)},
  };
  for (auto& [k, v] : SiteExtras::Get().Env(b.SiteURL())) env[k] = v;
  // The owner of the service's cgroup is the bed's own account.
  if (const char* v = std::getenv(win::kCgroupAccountVariable)) {
    env[win::kCgroupAccountVariable] = v;
  }
  // A sanitizer build's programs keep the suite's sanitizer settings.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

base::Status Juxd::Start(std::vector<std::string> args) {
  std::map<std::string, std::string> env = Env();
  // These extra variables win over Env and hold for this start alone. Ctl does not pass them on.
  for (const auto& [k, v] : serviceEnv_) env[k] = v;
  serviceEnv_.clear();
  proc_ = std::make_unique<juxctl::testing::Started>(
      args, env, "", std::vector<std::string>{"ip", "netns", "exec", Bed::Get().ClientNs()},
      binary_.empty() ? std::string(JUXD_BIN) : binary_);
  // The token line is taken as the sign that the service is up. On failure its output is saved
  // before the process object goes, so Log still has something to show.
  if (!proc_->WaitForOutput("токен для интерфейса:")) {
    lastOut_ = proc_->Out();
    lastErr_ = proc_->Err();
    proc_.reset();
    return base::Fail(base::Errorf("juxd не запустился: {}{}", lastOut_, lastErr_));
  }
  return base::Ok();
}

// Sends the signal and waits for the end, then keeps the output for Out and Log. Returns the exit
// code, or -1 when nothing was running.
int Juxd::Stop(int sig) {
  if (!proc_) return -1;
  ::kill(proc_->pid(), sig);
  auto t = proc_->Ended();
  lastOut_ = t.out;
  lastErr_ = t.err;
  proc_.reset();
  return t.code;
}

void Juxd::Kill() { (void)Stop(SIGKILL); }

std::string Juxd::Out() const { return proc_ ? proc_->Out() : lastOut_; }
std::string Juxd::Log() const { return proc_ ? proc_->Err() : lastErr_; }

std::string Juxd::Token() const {
  // Read from the file on each call, so a token rewritten by a restart is picked up.
  return std::string(base::TrimSpace(juxctl::testing::slurp(state_ + "/ui-token")));
}

bool Juxd::HasStateFile(const std::string& name) const { return fs::exists(state_ + "/" + name); }

Juxd::Reply Juxd::Api(const std::string& method, const std::string& path,
                      const std::string& body, base::Duration limit) {
  Reply r;
  std::string token = Token();
  Bed::Get().InClient([&] {
    netio::Client client({.timeout = limit});
    auto req = netio::Request::New(base::Context::Background(), method,
                                   "http://127.0.0.1:8777" + path, body);
    if (!req) {
      r.err = req.error();
      return;
    }
    req->header.Set("X-Jux-Token", token);
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    auto resp = client.Do(std::move(*req));
    if (!resp) {
      r.err = resp.error();
      return;
    }
    r.status = resp->status;
    auto b = resp->ReadBody();
    if (!b) {
      r.err = b.error();
      return;
    }
    r.body = *b;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing; the raw text stays in r.body.
    r.json = json::parse(r.body, nullptr, false);
  });
  return r;
}

juxctl::testing::Transcript Juxd::Ctl(const std::vector<std::string>& args,
                                      const std::string& input) {
  return juxctl::testing::runJuxctl(args, Env(), input,
                                    {"ip", "netns", "exec", Bed::Get().ClientNs()});
}

}  // namespace jux::e2e
