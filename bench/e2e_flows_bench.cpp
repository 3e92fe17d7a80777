// Many flows at once through the real service. The end-to-end bed
// (tests/e2e/bed.h) comes up, juxd starts in the client namespace, signs in
// and connects to a node; then, for each count N, N TCP flows (iperf3
// clients of at most 100 streams each, beside one another) download from
// the internet's address behind the node through jux0, then upload to it.
// juxd's resident memory and tasks are read every second. Printed per N:
// the peak of each while the flows run, what is left 15 s after they end
// and after the session is disconnected, beside what juxd held connected
// and idle before them, and the rate of each direction. Goals: 1,000 flows
// under 512 MiB; once the flows end and the session is down, memory within
// 10 MiB of where it was before them.
//
// Needs root (network namespaces, TUN devices), as the end-to-end tests do.
//
// Usage: e2e_flows_bench [--flows 200,1000] [--seconds N] [--settle N] [--node vless]
//                        [--ways download,upload] [--rate R]
// --rate R makes quiet flows, as a browser's kept-alive connections are: each
// sends at R (iperf3's -b: 64K is 64 Kbit/s) in writes of 1 KiB.
// Nodes: vless, vless-tls, vless-ws, trojan, ss, wireguard, amnezia.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/e2e_bench.h"
#include "lib/base/text.h"
#include "lib/netio/testing/process.h"

namespace {

using namespace jux::e2e;

constexpr int kFirstPort = 5301;
constexpr int kStreamsPerClient = 100;

struct Options {
  std::vector<int> flows = {200, 1000};
  int seconds = 10;
  int settle = 15;
  std::string node = "vless";
  std::vector<std::string> ways = {"download", "upload"};
  std::string rate;  // each flow's, iperf3's -b; empty: as fast as it goes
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

// The highest memory and task count seen while a phase runs, read once a
// second on a task of its own.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), t_([this] { run(); }) {}
  ~Sampler() { Stop(); }
  Use Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  void run() {
    while (!stop_) {
      Use u = use(pid_);
      peak_.rssMiB = std::max(peak_.rssMiB, u.rssMiB);
      peak_.tasks = std::max(peak_.tasks, u.tasks);
      for (int i = 0; i < 10 && !stop_; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  pid_t pid_;
  Use peak_;
  std::atomic<bool> stop_ = false;
  std::thread t_;
};

// n flows one way for seconds: iperf3 clients of up to 100 streams each, one
// per server port, side by side. The sum of their rates in Mbit/s, or an
// error.
base::Result<double> transfer(const Bed& bed, int n, int seconds, bool download,
                              const std::string& rate) {
  int clients = (n + kStreamsPerClient - 1) / kStreamsPerClient;
  std::vector<std::thread> ts;
  std::vector<base::Result<double>> rates(clients, base::Fail(base::Errorf("not run")));
  for (int i = 0; i < clients; i++) {
    int streams = std::min(kStreamsPerClient, n - i * kStreamsPerClient);
    ts.emplace_back([&, i, streams] {
      std::vector<std::string> argv = {"ip",
                                       "netns",
                                       "exec",
                                       bed.ClientNs(),
                                       "iperf3",
                                       "-c",
                                       kWebIP,
                                       "-p",
                                       std::to_string(kFirstPort + i),
                                       "-J",
                                       "-t",
                                       std::to_string(seconds),
                                       "-P",
                                       std::to_string(streams)};
      if (download) argv.push_back("-R");
      if (!rate.empty()) argv.insert(argv.end(), {"-b", rate, "-l", "1K"});
      auto r = netio::nettest::Run(argv, std::chrono::seconds(seconds + 60));
      if (!r) {
        rates[i] = base::Fail(r.error());
        return;
      }
      auto j = nlohmann::json::parse(r->second, nullptr, false);
      if (r->first != 0 || j.is_discarded() || !j.contains("end") ||
          !j["end"].contains("sum_received")) {
        std::string why = !j.is_discarded() && j.contains("error") ? j["error"].dump() : r->second;
        rates[i] = base::Fail(
            base::Errorf("iperf3 on port {}: код {}: {}", kFirstPort + i, r->first, why));
        return;
      }
      rates[i] = j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
    });
  }
  for (auto& t : ts) t.join();
  double sum = 0;
  for (auto& r : rates) {
    if (!r) return base::Fail(r.error());
    sum += *r;
  }
  return sum;
}

bool runCount(Bed& bed, const Options& o, int n) {
  Juxd j(fmt::format("flows-bench-{}", n));
  if (!bench::Connected("e2e_flows_bench", bed, j, o.node, "Узел " + o.node)) return false;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Use idle = use(j.Pid());
  std::printf("%d flows through %s, %d s each way; juxd %d connected, idle: %.1f MiB, %d tasks\n",
              n, o.node.c_str(), o.seconds, j.Pid(), idle.rssMiB, idle.tasks);
  bool ok = true;
  Use peak;
  for (const std::string& way : o.ways) {
    bool down = way == "download";
    Sampler s(j.Pid());
    double cpu0 = bench::ProcUseOf(j.Pid()).cpu;
    auto rate = transfer(bed, n, o.seconds, down, o.rate);
    double cpu = bench::ProcUseOf(j.Pid()).cpu - cpu0;
    Use p = s.Stop();
    peak.rssMiB = std::max(peak.rssMiB, p.rssMiB);
    peak.tasks = std::max(peak.tasks, p.tasks);
    // juxd's CPU for each GiB carried, the transfer's start and end
    // included.
    std::string shown = rate ? fmt::format("{:.0f} Mbit/s, juxd {:.2f} CPU s/GiB", *rate,
                                           cpu / (*rate * 1e6 / 8 * o.seconds / (1 << 30)))
                             : "failed: " + rate.error().Message();
    std::printf("  %-9s %s; peak %.1f MiB, %d tasks; load %s\n", down ? "download" : "upload",
                shown.c_str(), p.rssMiB, p.tasks, bench::LoadAvg().c_str());
    ok = ok && rate.has_value();
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.settle));
  Use after = use(j.Pid());
  (void)j.Api("POST", "/api/disconnect");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Use off = use(j.Pid());
  std::printf(
      "  peak %.1f MiB (%.2f MiB a flow), %d tasks; %d s after the flows %.1f MiB, %d tasks;"
      " disconnected %.1f MiB, %d tasks (%+.1f MiB against idle)\n",
      peak.rssMiB, (peak.rssMiB - idle.rssMiB) / n, peak.tasks, o.settle, after.rssMiB, after.tasks,
      off.rssMiB, off.tasks, off.rssMiB - idle.rssMiB);
  std::fflush(stdout);
  (void)j.Stop(SIGTERM);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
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
    } else {
      std::fprintf(stderr, "e2e_flows_bench: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  int code = 0;
  if (!bench::BedUp("e2e_flows_bench", code)) return code;
  Bed& bed = Bed::Get();
  {
    int most = *std::max_element(o.flows.begin(), o.flows.end());
    std::vector<netio::nettest::Process> servers;
    for (int i = 0; i * kStreamsPerClient < most; i++) {
      std::string port = std::to_string(kFirstPort + i);
      auto s = netio::nettest::Process::Start({"iperf3", "-s", "-B", kWebIP, "-p", port});
      if (!s || !netio::nettest::WaitForListener(fmt::format("{}:{}", kWebIP, port)).has_value()) {
        std::fprintf(stderr, "e2e_flows_bench: iperf3 did not start on %s\n", port.c_str());
        code = 1;
        break;
      }
      servers.push_back(std::move(*s));
    }
    std::printf("machine: %u cores, load %s\n", std::thread::hardware_concurrency(),
                bench::LoadAvg().c_str());
    for (int n : o.flows) {
      if (code != 0) break;
      if (!runCount(bed, o, n)) code = 1;
    }
  }
  bed.Down();
  return code;
}
