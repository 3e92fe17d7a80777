// The status poll of the real service while its tunnel carries a download.
// The end-to-end bed (tests/e2e/bed.h) comes up, juxd starts in the client
// namespace, signs in and connects to a node; then, for each node, 20
// kept-alive clients poll "/api/status" with the token for a while, first
// with the tunnel idle, then while iperf3 in the client namespace downloads
// from the internet's address behind the node through jux0. Printed: p50,
// p99 and max of the poll, the download's rate, the CPU that juxd took and
// its tasks, and the machine's load average. Goal: p99 under 5 ms while the
// tunnel downloads.
//
// Needs root (network namespaces, TUN devices), as the end-to-end tests do.
// With --every-ms each client asks once every that many milliseconds
// instead of right after its answer: the same load for every build, so
// the download's rate compares between builds too.
//
// Usage: e2e_status_bench [--seconds N] [--nodes vless,wireguard,...]
//                         [--clients N] [--streams N] [--every-ms N]
// Nodes: vless, vless-tls, vless-ws, trojan, ss, wireguard, amnezia.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/e2e_bench.h"
#include "bench/status_poll.h"
#include "lib/base/text.h"
#include "lib/netio/testing/process.h"

namespace {

using namespace jux::e2e;
using Clock = std::chrono::steady_clock;

constexpr int kIperfPort = 5201;

struct Options {
  int seconds = 10;
  int clients = 20;
  int streams = 1;
  int everyMs = 0;  // 0: each client asks again as soon as it is answered
  std::vector<std::string> nodes = {"vless", "wireguard"};
};

// A download by iperf3 in the client namespace from the internet's address
// (server to client), for seconds; its rate in Mbit/s, or an error.
base::Result<double> download(const Bed& bed, int seconds, int streams) {
  auto r = netio::nettest::Run({"ip", "netns", "exec", bed.ClientNs(), "iperf3", "-c", kWebIP, "-p",
                                std::to_string(kIperfPort), "-R", "-J", "-t",
                                std::to_string(seconds), "-P", std::to_string(streams)},
                               std::chrono::seconds(seconds + 30));
  if (!r) return base::Fail(r.error());
  auto j = nlohmann::json::parse(r->second, nullptr, false);
  if (r->first != 0 || j.is_discarded() || !j.contains("end")) {
    return base::Fail(base::Errorf("iperf3: код {}: {}", r->first, r->second));
  }
  return j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
}

struct Phase {
  bench::Latency lat;
  double rate = -1;  // Mbit/s; below zero: no download
  std::string rateErr;
  double cpuPercent = 0;
  int threads = 0;
  std::string load;
};

Phase measure(Bed& bed, Juxd& j, const Options& o, bool downloading) {
  Phase ph;
  std::string token = j.Token();
  auto dial = [&bed]() -> netio::ConnPtr {
    netio::ConnPtr c;
    bed.InClient([&] {
      auto d = netio::Dial(base::Context(), "tcp", "127.0.0.1:8777");
      if (d) c = std::move(*d);
    });
    return c;
  };
  std::thread dl;
  if (downloading) {
    dl = std::thread([&] {
      auto r = download(bed, o.seconds + 2, o.streams);
      if (r)
        ph.rate = *r;
      else
        ph.rateErr = r.error().Message();
    });
    // The transfer's window opens before the poll starts.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  bench::ProcUse before = bench::ProcUseOf(j.Pid());
  auto t0 = Clock::now();
  ph.lat = bench::PollStatus(dial, bench::ApiHead("GET", "/api/status", token), o.clients, 0,
                             std::chrono::seconds(o.seconds), std::chrono::milliseconds(o.everyMs));
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  bench::ProcUse after = bench::ProcUseOf(j.Pid());
  ph.cpuPercent = 100 * (after.cpu - before.cpu) / wall;
  ph.threads = after.threads;
  ph.load = bench::LoadAvg();
  if (dl.joinable()) dl.join();
  return ph;
}

void show(const char* what, const Phase& ph) {
  std::printf("  %-18s p50 %6.3f ms  p99 %7.3f ms  max %8.3f ms  requests %6zu  failed %zu\n", what,
              ph.lat.p50, ph.lat.p99, ph.lat.max, ph.lat.done, ph.lat.failed);
  std::string rate = ph.rate >= 0         ? fmt::format("{:.0f} Mbit/s", ph.rate)
                     : ph.rateErr.empty() ? std::string("-")
                                          : "failed: " + ph.rateErr;
  std::printf("  %-18s download %s  juxd cpu %.0f%%, %d tasks  load %s\n", "", rate.c_str(),
              ph.cpuPercent, ph.threads, ph.load.c_str());
  std::fflush(stdout);
}

bool runNode(Bed& bed, const Options& o, const std::string& node) {
  const std::string name = "Узел " + node;
  Juxd j("status-bench-" + node);
  if (!bench::Connected("e2e_status_bench", bed, j, node, name)) return false;
  std::string pace = o.everyMs > 0 ? fmt::format("once every {} ms", o.everyMs) : "back to back";
  std::printf("%s: juxd %d; %d kept-alive clients polling /api/status %s for %d s\n", node.c_str(),
              j.Pid(), o.clients, pace.c_str(), o.seconds);
  show("connected, idle", measure(bed, j, o, false));
  show("downloading", measure(bed, j, o, true));
  (void)j.Api("POST", "/api/disconnect");
  (void)j.Stop(SIGTERM);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds")
      o.seconds = std::stoi(v);
    else if (k == "--clients")
      o.clients = std::stoi(v);
    else if (k == "--streams")
      o.streams = std::stoi(v);
    else if (k == "--every-ms")
      o.everyMs = std::stoi(v);
    else if (k == "--nodes")
      o.nodes = base::Split(v, ",");
    else {
      std::fprintf(stderr, "e2e_status_bench: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  int code = 0;
  if (!bench::BedUp("e2e_status_bench", code)) return code;
  Bed& bed = Bed::Get();
  {
    auto server = netio::nettest::Process::Start(
        {"iperf3", "-s", "-B", kWebIP, "-p", std::to_string(kIperfPort)});
    if (!server || !netio::nettest::WaitForListener(fmt::format("{}:{}", kWebIP, kIperfPort))) {
      std::fprintf(stderr, "e2e_status_bench: iperf3 did not start\n");
      code = 1;
    }
    std::printf("machine: %u cores, load %s\n", std::thread::hardware_concurrency(),
                bench::LoadAvg().c_str());
    for (const std::string& node : o.nodes) {
      if (code != 0) break;
      if (!runNode(bed, o, node)) code = 1;
    }
  }
  bed.Down();
  return code;
}
