// Many flows at once through the real service. The end-to-end bed
// (tests/e2e/bed.h) comes up, juxd starts in the client namespace, signs in
// and connects to a node; then, for each count N, N TCP flows (iperf3
// clients of at most --streams streams each, beside one another) download from
// the internet's address behind the node through jux0, then upload to it.
// juxd's resident memory and tasks are read every second. Printed per N:
// the peak of each while the flows run, what is left after they end and
// after the session is disconnected, beside what juxd held connected and
// idle before them, and the rate of each direction. Goals: 1,000 flows
// under 512 MiB; once the flows end and the session is down, memory within
// 10 MiB of where it was before them.
//
// A direction's rate is the bytes that arrived over the wall-clock time
// from the clients' start to the last one's end: iperf3's own figure
// divides by its -t, though with many flows its clients run on well past
// it while what the socket buffers hold drains. What iperf3 claimed is
// printed beside it, and so is the machine's TCP memory at its highest with
// the segments the client's receivers dropped for want of memory: node and
// client share one kernel, and with the machine's default buffers the data
// queued on the node's side and in juxd's outer sockets can take it past
// its pressure mark, where the client's receivers drop what juxd delivers
// and its flows wait on retransmission timeouts. Printed too: the packets
// the client's kernel dropped for want of room in jux0's queue, before juxd
// read them (a lost SYN delays its flow's start by a second or more).
//
// A run that fails keeps juxd's log, each iperf3's output (client and
// server) and, when a client is still running 30 s past its time, the
// sockets of both namespaces and juxd's tasks, in a folder it names.
//
// Needs root (network namespaces, TUN devices), as the end-to-end tests do.
//
// Usage: e2e_flows_bench [--flows 200,1000] [--seconds N] [--settle N] [--node vless]
//                        [--ways download,upload] [--rate R] [--sockbuf default,256K]
//                        [--juxd label=path,...] [--rounds K] [--logs DIR] [--streams S]
// --rate R makes quiet flows, as a browser's kept-alive connections are: each
// sends at R (iperf3's -b: 64K is 64 Kbit/s) in writes of 1 KiB.
// --sockbuf sets the largest TCP buffers of the bed's namespaces (the
// kernel's tcp_rmem and tcp_wmem) for each setting in turn: "default"
// keeps the machine's, a size caps both at it. The machine's TCP memory is
// one for every namespace, and with its default buffers 200 flows take it
// past the kernel's pressure mark.
// --streams S gives each iperf3 client at most S streams (100 by default):
// iperf3 3.12 serves all its streams on one thread, and at 1,000 flows ten
// clients of 100 could not read what the tunnel delivered (145 MB queued in
// the node's sockets at 40 s), so the client, not juxd, set the rate.
// --juxd runs other builds of the bed's juxd (tests/e2e's juxd_e2e) beside
// the one built with the bench, "built" naming that one: each round runs
// every build once, in turn, and the summary gives each one's rates
// against the first build's, pair by pair.
// Each way's rate is given twice: the bytes over the wall-clock time the
// clients took, and over the seconds in which every client's test ran ("at
// once"). At 1,000 flows the tests' starts spread over 10-20 s while the
// tunnel opens the flows, so that only with --seconds 30 or so do they
// overlap; the second figure then repeats from run to run where the first
// spreads twofold.
// Nodes: vless, vless-tls, vless-ws, trojan, ss, wireguard, amnezia.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/e2e_bench.h"
#include "lib/base/text.h"
#include "lib/netio/testing/process.h"

namespace {

using namespace jux::e2e;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFirstPort = 5301;

// A SIGINT or SIGTERM ends the bench after the run in progress, with the
// bed brought down: killed in the middle, it would leave the bed's
// namespaces, cgroup and peers behind.
std::atomic<bool> stopAsked = false;

struct Build {
  std::string label, path;  // path empty: the one built with the bench
};

struct Options {
  std::vector<int> flows = {200, 1000};
  int seconds = 10;
  int settle = 15;
  std::string node = "vless";
  std::vector<std::string> ways = {"download", "upload"};
  int streams = 100;  // per iperf3 client
  std::string rate;   // each flow's, iperf3's -b; empty: as fast as it goes
  std::vector<std::string> sockbufs = {"default"};
  std::vector<Build> builds = {{"built", ""}};
  int rounds = 1;
  std::string logs = fmt::format("/tmp/e2e_flows_bench-{}", ::getpid());
};

// Resident memory (MiB) and tasks of a process, from /proc.
struct Use {
  double rssMiB = 0;
  int tasks = 0;
};

Use use(pid_t pid) {
  Use u;
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) u.rssMiB = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) u.tasks = std::stoi(line.substr(8));
  }
  return u;
}

// The machine's TCP memory in MiB: what every socket of every namespace
// holds (the node's, its peers' and juxd's own outer sockets included), and
// the kernel's pressure mark (tcp_mem's second field), past which receivers
// drop what does not fit their shrunken buffers.
double tcpMemMiB() {
  std::ifstream f("/proc/net/sockstat");
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("TCP:")) continue;
    auto v = base::Fields(line);
    for (size_t i = 0; i + 1 < v.size(); i++)
      if (v[i] == "mem") return std::stod(v[i + 1]) * 4096 / (1 << 20);
  }
  return 0;
}

// tcp_mem is the initial namespace's alone: read first, before the bed's.
// Its pressure mark and its hard limit, in MiB.
struct TcpMarks {
  double pressure = 0, limit = 0;
};
TcpMarks tcpMarks() {
  static const TcpMarks m = [] {
    std::ifstream f("/proc/sys/net/ipv4/tcp_mem");
    double low = 0, pressure = 0, limit = 0;
    f >> low >> pressure >> limit;
    return TcpMarks{pressure * 4096 / (1 << 20), limit * 4096 / (1 << 20)};
  }();
  return m;
}

// Packets the kernel of pid's namespace dropped on their way out of the
// device named dev: for the tunnel's device, those its queue had no room for
// while juxd had not yet read the packets before them.
double txDrops(pid_t pid, const std::string& dev) {
  std::ifstream f(fmt::format("/proc/{}/net/dev", pid));
  for (std::string line; std::getline(f, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || base::TrimSpace(line.substr(0, colon)) != dev) continue;
    // Receive: bytes packets errs drop fifo frame compressed multicast;
    // then transmit: bytes packets errs drop.
    auto v = base::Fields(line.substr(colon + 1));
    return v.size() > 11 ? std::stod(v[11]) : 0;
  }
  return 0;
}

// Segments the TCP receivers of pid's namespace dropped for want of memory,
// in order or not (TcpExt's TCPRcvQDrop and TCPOFODrop).
double rcvQDrops(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/net/netstat", pid));
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    auto n = base::Fields(names), v = base::Fields(values);
    double drops = 0;
    for (size_t i = 1; i < n.size() && i < v.size(); i++)
      if (n[i] == "TCPRcvQDrop" || n[i] == "TCPOFODrop") drops += std::stod(v[i]);
    return drops;
  }
  return 0;
}

// The highest memory and task count seen while a phase runs, and the
// machine's TCP memory at its highest, read once a second on a task of
// its own.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), t_([this] { run(); }) {}
  ~Sampler() { Stop(); }
  Use Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }
  double TcpMemMiB() const { return tcpPeak_; }

 private:
  void run() {
    while (!stop_) {
      Use u = use(pid_);
      peak_.rssMiB = std::max(peak_.rssMiB, u.rssMiB);
      peak_.tasks = std::max(peak_.tasks, u.tasks);
      tcpPeak_ = std::max(tcpPeak_, tcpMemMiB());
      for (int i = 0; i < 10 && !stop_; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  pid_t pid_;
  Use peak_;
  double tcpPeak_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread t_;
};

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// One direction's outcome: bytes that arrived over the wall-clock seconds
// from the start to the last client's end, and what iperf3 claimed.
struct Moved {
  double bytes = 0;
  double wall = 0;
  double first = 0;    // the first client's end
  double claimed = 0;  // Mbit/s, iperf3's sum over its -t
  // While every client's test ran: their starts spread as far as the
  // tunnel takes to open their flows, so that the wall-clock rate above
  // mixes the flows' rate with how long the last ones took to begin.
  double together = 0;  // Mbit/s
  double window = 0;    // seconds
  base::Error err;
  double Mbps() const { return wall > 0 ? bytes * 8 / wall / 1e6 : 0; }
};

// One second (or so) of a client's test, from iperf3's intervals.
struct Interval {
  double start = 0, end = 0;  // seconds from the bench's start
  double bytes = 0;
};

// The rate of all clients together over the time every one of them was in
// its test; 0 when that time is under a second.
std::pair<double, double> together(const std::vector<std::vector<Interval>>& clients) {
  double from = 0, to = 1e18;
  for (const auto& iv : clients) {
    if (iv.empty()) return {0, 0};
    from = std::max(from, iv.front().start);
    to = std::min(to, iv.back().end);
  }
  if (to - from < 1) return {0, 0};
  double bytes = 0;
  for (const auto& iv : clients)
    for (const Interval& i : iv) {
      double lo = std::max(i.start, from), hi = std::min(i.end, to);
      if (hi > lo && i.end > i.start) bytes += i.bytes * (hi - lo) / (i.end - i.start);
    }
  return {bytes * 8 / (to - from) / 1e6, to - from};
}

// What a failed or hung transfer leaves for a person to read.
struct Evidence {
  fs::path dir;
  const Bed* bed = nullptr;
  Juxd* juxd = nullptr;
  const std::vector<netio::nettest::Process>* servers = nullptr;
  bool made = false;
  void Make() {
    if (made) return;
    fs::create_directories(dir);
    made = true;
  }
  // The sockets of both namespaces (with their TCP state and memory) and
  // juxd's tasks with where each is blocked.
  void Snapshot(const std::string& tag) {
    Make();
    auto run = [](std::vector<std::string> argv) {
      auto r = netio::nettest::Run(std::move(argv), std::chrono::seconds(30));
      return r ? r->second : r.error().Message();
    };
    writeFile(dir / ("ss-client-" + tag + ".txt"),
              run({"ip", "netns", "exec", bed->ClientNs(), "ss", "-tinmoa"}));
    writeFile(dir / ("ss-node-" + tag + ".txt"), run({"ss", "-tinmoa"}));
    std::string tasks;
    pid_t pid = juxd->Pid();
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::ifstream w(t.path() / "wchan"), c(t.path() / "comm");
      std::string wchan, comm;
      std::getline(w, wchan);
      std::getline(c, comm);
      tasks += fmt::format("{} {} {}\n", t.path().filename().string(), comm, wchan);
    }
    writeFile(dir / ("juxd-tasks-" + tag + ".txt"), tasks);
  }
  void Keep(const std::vector<std::pair<int, std::string>>& clients) {
    Make();
    writeFile(dir / "juxd.log", juxd->Log());
    for (const auto& [port, out] : clients) {
      writeFile(dir / fmt::format("iperf3-client-{}.txt", port), out);
      size_t i = static_cast<size_t>(port - kFirstPort);
      if (servers && i < servers->size())
        writeFile(dir / fmt::format("iperf3-server-{}.txt", port), (*servers)[i].Output());
    }
  }
};

// Whether something listens on TCP port in this process's namespace (the
// node's), from /proc/net/tcp: a connection made to ask would be a client
// to a server that takes one.
bool listening(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (state == "0A" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port)
      return true;
  }
  return false;
}

// A server of one test for each client of a direction. An iperf3 server
// runs one test at a time and, between two, closes its listening socket and
// makes it anew: a client that came in that gap, or while the last test
// still ended (its client gone, the close still on its way through the
// tunnel), was refused.
base::Result<std::vector<netio::nettest::Process>> startServers(int clients) {
  std::vector<netio::nettest::Process> servers;
  for (int i = 0; i < clients; i++) {
    std::string port = std::to_string(kFirstPort + i);
    auto s = netio::nettest::Process::Start({"iperf3", "-s", "-1", "-B", kWebIP, "-p", port});
    if (!s) return base::Fail(s.error());
    servers.push_back(std::move(*s));
  }
  auto limit = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < clients; i++) {
    while (!listening(kFirstPort + i)) {
      if (Clock::now() > limit)
        return base::Fail(base::Errorf("iperf3 did not start on {}", kFirstPort + i));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return servers;
}

// n flows one way for seconds: iperf3 clients of up to perClient streams
// each, one per server port, side by side.
Moved transfer(const Bed& bed, int n, int seconds, int perClient, bool download,
               const std::string& rate, Evidence& ev) {
  int clients = (n + perClient - 1) / perClient;
  Moved m;
  auto servers = startServers(clients);
  if (!servers) {
    m.err = servers.error();
    return m;
  }
  ev.servers = &*servers;
  struct Client {
    int port = 0;
    std::string out;
    double end = 0;  // seconds from the start
    double bytes = 0, claimed = 0;
    std::vector<Interval> iv;  // iperf3's, from its test's start
    base::Error err;
  };
  std::vector<Client> cs(clients);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int i = 0; i < clients; i++) {
    int streams = std::min(perClient, n - i * perClient);
    cs[i].port = kFirstPort + i;
    ts.emplace_back([&, i, streams] {
      Client& c = cs[i];
      std::vector<std::string> argv = {"ip",
                                       "netns",
                                       "exec",
                                       bed.ClientNs(),
                                       "iperf3",
                                       "-c",
                                       kWebIP,
                                       "-p",
                                       std::to_string(c.port),
                                       "-J",
                                       "-t",
                                       std::to_string(seconds),
                                       "-P",
                                       std::to_string(streams)};
      if (download) argv.push_back("-R");
      if (!rate.empty()) argv.insert(argv.end(), {"-b", rate, "-l", "1K"});
      auto p = netio::nettest::Process::Start(argv);
      if (!p) {
        c.err = p.error();
      } else {
        auto code = p->Wait(std::chrono::seconds(seconds + 60));
        c.out = p->Output();
        auto j = nlohmann::json::parse(c.out, nullptr, false);
        if (!code) {
          c.err = base::Errorf("iperf3 on port {}: still running {} s after its start", c.port,
                               seconds + 60);
        } else if (*code != 0 || j.is_discarded() || !j.contains("end") ||
                   !j["end"].contains("sum_received")) {
          std::string why = !j.is_discarded() && j.contains("error") ? j["error"].dump() : c.out;
          c.err = base::Errorf("iperf3 on port {}: код {}: {}", c.port, *code, why);
        } else {
          c.bytes = j["end"]["sum_received"].value("bytes", 0.0);
          c.claimed = j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
          if (j.contains("intervals") && j["intervals"].is_array())
            for (const auto& i : j["intervals"])
              if (i.contains("sum") && i["sum"].is_object())
                c.iv.push_back({i["sum"].value("start", 0.0), i["sum"].value("end", 0.0),
                                i["sum"].value("bytes", 0.0)});
        }
      }
      std::lock_guard lk(mu);
      c.end = std::chrono::duration<double>(Clock::now() - start).count();
      // The test ended as the client did, but for the exchange of results.
      if (!c.iv.empty()) {
        double at = c.end - c.iv.back().end;
        for (Interval& i : c.iv) {
          i.start += at;
          i.end += at;
        }
      }
      done++;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, start + std::chrono::seconds(seconds + 30),
                       [&] { return done == clients; })) {
      int left = clients - done;
      lk.unlock();
      ev.Snapshot(fmt::format("{}s", seconds + 30));
      std::printf(
          "    %d iperf3 client(s) still running %d s after the start; juxd at %d tasks;"
          " sockets and tasks kept in %s\n",
          left, seconds + 30, use(ev.juxd->Pid()).tasks, ev.dir.c_str());
      lk.lock();
    }
  }
  for (auto& t : ts) t.join();
  // Each server ends with its test; one still running is ended with its
  // handle.
  for (auto& sv : *servers) (void)sv.Wait(std::chrono::seconds(10));
  m.first = 1e18;
  std::vector<std::pair<int, std::string>> outs;
  std::vector<std::vector<Interval>> ivs;
  for (const Client& c : cs) {
    ivs.push_back(c.iv);
    m.bytes += c.bytes;
    m.claimed += c.claimed;
    m.wall = std::max(m.wall, c.end);
    m.first = std::min(m.first, c.end);
    if (c.err && !m.err) m.err = c.err;
    outs.emplace_back(c.port, c.out);
  }
  std::tie(m.together, m.window) = together(ivs);
  if (m.err) ev.Keep(outs);
  ev.servers = nullptr;
  return m;
}

// One run's figures.
struct Run {
  std::map<std::string, double> mbps;      // by way; absent when it failed
  std::map<std::string, double> together;  // by way; absent without a common second
  Use idle, peak, after, off;
  bool ok = true;
};

Run runCount(Bed& bed, const Options& o, int n, const Build& b, const std::string& tag) {
  Run out;
  Juxd j(fmt::format("flows-bench-{}", tag));
  if (!b.path.empty()) j.SetBinary(b.path);
  if (!bench::Connected("e2e_flows_bench", bed, j, o.node, "Узел " + o.node)) {
    out.ok = false;
    return out;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out.idle = use(j.Pid());
  std::printf(
      "%d flows through %s, %d s each way, juxd %s (%d); connected, idle: %.1f MiB, %d tasks\n", n,
      o.node.c_str(), o.seconds, b.label.c_str(), j.Pid(), out.idle.rssMiB, out.idle.tasks);
  for (const std::string& way : o.ways) {
    bool down = way == "download";
    Evidence ev{.dir = fs::path(o.logs) / fmt::format("{}-{}", tag, way), .bed = &bed, .juxd = &j};
    Sampler s(j.Pid());
    double cpu0 = bench::ProcUseOf(j.Pid()).cpu;
    double drops0 = rcvQDrops(j.Pid());
    double queued0 = txDrops(j.Pid(), "jux0");
    Moved m = transfer(bed, n, o.seconds, o.streams, down, o.rate, ev);
    double cpu = bench::ProcUseOf(j.Pid()).cpu - cpu0;
    double drops = rcvQDrops(j.Pid()) - drops0;
    double unqueued = txDrops(j.Pid(), "jux0") - queued0;
    Use p = s.Stop();
    out.peak.rssMiB = std::max(out.peak.rssMiB, p.rssMiB);
    out.peak.tasks = std::max(out.peak.tasks, p.tasks);
    std::string shown;
    if (m.err) {
      shown = "failed: " + m.err.Message() + "; juxd's log and iperf3's output kept in " +
              ev.dir.string();
      out.ok = false;
    } else {
      out.mbps[way] = m.Mbps();
      if (m.window > 0) out.together[way] = m.together;
      // juxd's CPU for each GiB carried, the transfer's start and end
      // included.
      shown = fmt::format(
          "{:.0f} Mbit/s ({:.2f} GiB in {:.1f} s, clients ended {:.1f}–{:.1f} s; iperf3 said "
          "{:.0f}), juxd {:.2f} CPU s/GiB; {}",
          m.Mbps(), m.bytes / (1 << 30), m.wall, m.first, m.wall, m.claimed,
          cpu / (m.bytes / (1 << 30)),
          m.window > 0 ? fmt::format("all {} at once {:.0f} Mbit/s over {:.1f} s", n, m.together,
                                     m.window)
                       : std::string("never all at once for a second"));
    }
    // Node and client share this machine's TCP memory: past its pressure
    // mark the client's receivers drop what juxd delivers, and near its hard
    // limit every receiver is held to its least buffer, so that a flow
    // trickles on retransmission timeouts while iperf3's client, whose reads
    // block, waits on it with its other streams' data unread.
    TcpMarks marks = tcpMarks();
    std::string tcp = fmt::format("the machine's TCP memory at most {:.0f} MiB", s.TcpMemMiB());
    if (marks.pressure > 0 && s.TcpMemMiB() >= 0.95 * marks.limit)
      tcp += fmt::format(", at its hard limit of {:.0f}", marks.limit);
    else if (marks.pressure > 0 && s.TcpMemMiB() >= marks.pressure)
      tcp += fmt::format(", past its pressure mark of {:.0f}", marks.pressure);
    else if (marks.pressure > 0)
      tcp += fmt::format(" of a pressure mark of {:.0f}", marks.pressure);
    if (drops > 0) tcp += fmt::format(", {:.0f} segments dropped by the receivers", drops);
    // A SYN lost there costs its connection a second or more.
    if (unqueued > 0) tcp += fmt::format(", {:.0f} packets dropped before jux0's queue", unqueued);
    std::printf("  %-9s %s; peak %.1f MiB, %d tasks; %s; load %s\n", down ? "download" : "upload",
                shown.c_str(), p.rssMiB, p.tasks, tcp.c_str(), bench::LoadAvg().c_str());
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.settle));
  out.after = use(j.Pid());
  (void)j.Api("POST", "/api/disconnect");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  out.off = use(j.Pid());
  std::printf(
      "  peak %.1f MiB (%.2f MiB a flow), %d tasks; %d s after the flows %.1f MiB, %d tasks;"
      " disconnected %.1f MiB, %d tasks (%+.1f MiB against idle)\n",
      out.peak.rssMiB, (out.peak.rssMiB - out.idle.rssMiB) / n, out.peak.tasks, o.settle,
      out.after.rssMiB, out.after.tasks, out.off.rssMiB, out.off.tasks,
      out.off.rssMiB - out.idle.rssMiB);
  std::fflush(stdout);
  (void)j.Stop(SIGTERM);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = v.size() / 2;
  return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

std::string list(const std::vector<double>& v, const char* f) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : ", ") + fmt::format(fmt::runtime(f), x);
  return s;
}

// Each build's rates and, pair by pair, against the first build's.
void summarize(const Options& o, int n, const std::string& sockbuf,
               const std::vector<std::vector<Run>>& runs) {
  std::printf("summary: %d flows, socket buffers %s, %zu round(s)\n", n, sockbuf.c_str(),
              runs.size());
  // The wall-clock rates, then those of the seconds every flow ran at once.
  for (auto figure : {&Run::mbps, &Run::together}) {
    bool at_once = figure == &Run::together;
    for (const std::string& way : o.ways) {
      for (size_t b = 0; b < o.builds.size(); b++) {
        std::vector<double> rates, ratios;
        for (const auto& round : runs) {
          auto it = (round[b].*figure).find(way);
          if (it == (round[b].*figure).end()) continue;
          rates.push_back(it->second);
          auto ref = (round[0].*figure).find(way);
          if (b > 0 && ref != (round[0].*figure).end()) ratios.push_back(it->second / ref->second);
        }
        std::string vs = b == 0 || ratios.empty()
                             ? ""
                             : fmt::format("; against {}: {} (median {:.2f})", o.builds[0].label,
                                           list(ratios, "{:.2f}"), median(ratios));
        std::string name = at_once ? way + " at once" : way;
        if (rates.empty()) {
          std::printf("  %-17s %-12s %s\n", name.c_str(), o.builds[b].label.c_str(),
                      at_once ? "never all at once" : "no run finished");
          continue;
        }
        std::printf("  %-17s %-12s %s Mbit/s (median %.0f)%s\n", name.c_str(),
                    o.builds[b].label.c_str(), list(rates, "{:.0f}").c_str(), median(rates),
                    vs.c_str());
      }
    }
  }
  for (size_t b = 0; b < o.builds.size(); b++) {
    std::vector<double> peaks, offs;
    for (const auto& round : runs) {
      peaks.push_back(round[b].peak.rssMiB);
      offs.push_back(round[b].off.rssMiB - round[b].idle.rssMiB);
    }
    std::printf("  memory    %-12s peak %s MiB; after the disconnect against idle %s MiB\n",
                o.builds[b].label.c_str(), list(peaks, "{:.1f}").c_str(),
                list(offs, "{:+.1f}").c_str());
  }
  std::fflush(stdout);
}

// "256K", "4M" or a count of bytes; 0 for anything else.
size_t parseSize(const std::string& s) {
  size_t used = 0;
  unsigned long long n = 0;
  try {
    n = std::stoull(s, &used);
  } catch (...) {
    return 0;
  }
  std::string unit = base::ToUpperASCII(s.substr(used));
  if (unit == "K") return n << 10;
  if (unit == "M") return n << 20;
  return unit.empty() ? n : 0;
}

// The largest TCP buffers of the bed's namespaces: the machine's own
// ("default") or capped at a size.
base::Status setSockbuf(Bed& bed, const std::string& setting,
                        const std::map<std::string, std::string>& machine) {
  std::map<std::string, std::string> want = machine;
  if (setting != "default") {
    size_t cap = parseSize(setting);
    if (cap == 0) return base::Fail(base::Errorf("--sockbuf: not a size: {}", setting));
    for (auto& [k, v] : want) {
      auto f = base::Fields(v);
      if (f.size() != 3) return base::Fail(base::Errorf("{}: {}", k, v));
      size_t def = std::min<size_t>(std::stoull(f[1]), cap);
      v = fmt::format("{} {} {}", f[0], def, cap);
    }
  }
  for (const auto& [k, v] : want) {
    std::ofstream(fmt::format("/proc/sys/net/ipv4/{}", k)) << v;  // the node's
    auto [code, out] = bed.ClientRun({"sysctl", "-q", "-w", fmt::format("net.ipv4.{}={}", k, v)});
    if (code != 0) return base::Fail(base::Errorf("sysctl {} in the client: {}", k, out));
  }
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Every option takes a value: a lone word (--help) would otherwise start a
  // whole run with the defaults.
  if (argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: e2e_flows_bench [--flows 200,1000] [--seconds N] [--settle N] "
                 "[--node vless] [--ways download,upload] [--rate R] [--sockbuf default,256K] "
                 "[--juxd label=path,...] [--rounds K] [--logs DIR] [--streams S]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--flows") {
      o.flows.clear();
      for (const auto& f : base::Split(v, ",")) o.flows.push_back(std::stoi(f));
    } else if (k == "--seconds") {
      o.seconds = std::stoi(v);
    } else if (k == "--settle") {
      o.settle = std::stoi(v);
    } else if (k == "--node") {
      o.node = v;
    } else if (k == "--ways") {
      o.ways = base::Split(v, ",");
    } else if (k == "--rate") {
      o.rate = v;
    } else if (k == "--sockbuf") {
      o.sockbufs = base::Split(v, ",");
    } else if (k == "--juxd") {
      o.builds.clear();
      for (const auto& b : base::Split(v, ",")) {
        size_t eq = b.find('=');
        std::string label = b.substr(0, eq);
        std::string path = eq == std::string::npos ? "" : b.substr(eq + 1);
        if (label == "built") path = "";
        if (label != "built" && path.empty()) {
          std::fprintf(stderr, "e2e_flows_bench: --juxd wants label=path: %s\n", b.c_str());
          return 2;
        }
        o.builds.push_back({label, path});
      }
    } else if (k == "--streams") {
      o.streams = std::stoi(v);
      if (o.streams < 1 || o.streams > 128) {
        std::fprintf(stderr, "e2e_flows_bench: --streams wants 1 to 128: %s\n", v.c_str());
        return 2;
      }
    } else if (k == "--rounds") {
      o.rounds = std::max(1, std::stoi(v));
    } else if (k == "--logs") {
      o.logs = v;
    } else {
      std::fprintf(stderr, "e2e_flows_bench: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  int code = 0;
  (void)tcpMarks();
  if (!bench::BedUp("e2e_flows_bench", code)) return code;
  struct sigaction sa = {};
  sa.sa_handler = [](int) { stopAsked = true; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Bed& bed = Bed::Get();
  {
    std::map<std::string, std::string> machine;
    for (const char* k : {"tcp_rmem", "tcp_wmem"}) {
      std::ifstream f(fmt::format("/proc/sys/net/ipv4/{}", k));
      std::string v;
      std::getline(f, v);
      machine[k] = base::Join(base::Fields(v), " ");
    }
    std::printf("machine: %u cores, load %s; the machine's TCP buffers: rmem %s, wmem %s\n",
                std::thread::hardware_concurrency(), bench::LoadAvg().c_str(),
                machine["tcp_rmem"].c_str(), machine["tcp_wmem"].c_str());
    int run = 0;
    for (const std::string& sb : o.sockbufs) {
      if (stopAsked) break;
      if (auto s = setSockbuf(bed, sb, machine); !s) {
        std::fprintf(stderr, "e2e_flows_bench: %s\n", s.error().Message().c_str());
        code = 1;
        break;
      }
      for (int n : o.flows) {
        std::vector<std::vector<Run>> runs;
        for (int r = 0; r < o.rounds && !stopAsked; r++) {
          runs.emplace_back();
          for (const Build& b : o.builds) {
            if (stopAsked) break;
            std::printf("[socket buffers %s, round %d] ", sb.c_str(), r + 1);
            Run x = runCount(bed, o, n, b, fmt::format("{}-{}-{}-{}", ++run, sb, n, b.label));
            if (!x.ok) code = 1;
            runs.back().push_back(std::move(x));
          }
          if (runs.back().size() < o.builds.size()) runs.pop_back();
        }
        if (!runs.empty()) summarize(o, n, sb, runs);
      }
    }
  }
  bed.Down();
  return code;
}
