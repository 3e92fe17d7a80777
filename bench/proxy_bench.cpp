// Throughput of one TCP stream through each protocol of the proxy engine,
// against one Debian v2ray server on loopback, beside the same stream through
// a v2ray client in front of the same server. The v2ray runs report
// "ratio": our bytes per second over v2ray's for that protocol. mKCP runs with
// the same kcpSettings on both clients and the server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lib/netio/socket.h"
#include "lib/proxy/proxy.h"
#include "lib/proxy/test_peers.h"

extern char** environ;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "bench-pw";
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 16 << 20;

int freePort() {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  if (!l) std::abort();
  return proxy::SplitHostPort((*l)->Addr().address)->second;
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void waitFor(int port) {
  for (int i = 0; i < 500; i++) {
    if (netio::Dial(base::Context(), "tcp", fmt::format("127.0.0.1:{}", port))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::abort();
}

json merged(json a, const json& b) {
  a.update(b);
  return a;
}

struct Protocol {
  std::string name;
  json ours;        // our outbound
  int clientSocks;  // the v2ray client's SOCKS port for the same server
};

// The servers, the v2ray clients and the echo target, for the whole run.
struct Bed {
  fs::path dir;
  std::vector<pid_t> pids;
  std::unique_ptr<proxy::testing::TcpEcho> echo;
  std::vector<Protocol> protocols;

  Bed() {
    dir = fs::temp_directory_path() / fmt::format("proxy-bench-{}", ::getpid());
    fs::create_directories(dir);
    echo = std::make_unique<proxy::testing::TcpEcho>();
    int vless = freePort(), vlessWs = freePort(), ss = freePort(), vlessKcp = freePort(),
        vlessH2 = freePort();
    json kcp = {{"network", "kcp"},
                {"kcpSettings",
                 {{"tti", 20}, {"uplinkCapacity", 100}, {"downlinkCapacity", 100},
                  {"header", {{"type", "srtp"}}}, {"seed", "bench-seed"}}}};
    // v2ray's HTTP/2 client insists on TLS: a throw-away certificate.
    pid_t gen = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-keyout",
                       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-subj",
                       "/CN=bench.local", "-addext", "subjectAltName=DNS:bench.local"});
    waitpid(gen, nullptr, 0);
    json h2Stream = {{"network", "h2"},
                     {"httpSettings", {{"host", {"bench.local"}}, {"path", "/h2"}}},
                     {"security", "tls"}};
    json users = {{"clients", {{{"id", kUUID}}}}, {"decryption", "none"}};
    json server = {
        {"log", {{"loglevel", "none"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"}, {"port", vless}, {"protocol", "vless"}, {"settings", users}},
          {{"listen", "127.0.0.1"},
           {"port", vlessWs},
           {"protocol", "vless"},
           {"settings", users},
           {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}}}},
          {{"listen", "127.0.0.1"},
           {"port", vlessKcp},
           {"protocol", "vless"},
           {"settings", users},
           {"streamSettings", kcp}},
          {{"listen", "127.0.0.1"},
           {"port", ss},
           {"protocol", "shadowsocks"},
           {"settings", {{"method", "aes-128-gcm"}, {"password", kPassword}}}},
          {{"listen", "127.0.0.1"},
           {"port", vlessH2},
           {"protocol", "vless"},
           {"settings", users},
           {"streamSettings",
            merged(h2Stream, 
                {{"tlsSettings",
                  {{"certificates",
                    {{{"certificateFile", (dir / "cert.pem").string()},
                      {"keyFile", (dir / "key.pem").string()}}}}}}})}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    std::ofstream(dir / "server.json") << server.dump();
    pids.push_back(spawn({"v2ray", "-config", (dir / "server.json").string()}));

    json vlessOut = {{"protocol", "vless"},
                     {"settings",
                      {{"vnext",
                        {{{"address", "127.0.0.1"},
                          {"port", vless},
                          {"users", {{{"id", kUUID}, {"encryption", "none"}}}}}}}}}};
    json vlessWsOut = vlessOut;
    vlessWsOut["settings"]["vnext"][0]["port"] = vlessWs;
    vlessWsOut["streamSettings"] = {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}};
    json vlessKcpOut = vlessOut;
    vlessKcpOut["settings"]["vnext"][0]["port"] = vlessKcp;
    vlessKcpOut["streamSettings"] = kcp;
    json vlessH2Out = vlessOut;
    vlessH2Out["settings"]["vnext"][0]["port"] = vlessH2;
    vlessH2Out["streamSettings"] = merged(h2Stream, 
        {{"tlsSettings", {{"serverName", "bench.local"}, {"allowInsecure", true}}}});
    json ssOut = {{"protocol", "shadowsocks"},
                  {"settings",
                   {{"servers",
                     {{{"address", "127.0.0.1"},
                       {"port", ss},
                       {"method", "aes-128-gcm"},
                       {"password", kPassword}}}}}}};
    for (auto [name, out] : {std::pair{"vless_tcp", vlessOut}, std::pair{"vless_ws", vlessWsOut},
                             std::pair{"vless_kcp", vlessKcpOut}, std::pair{"vless_h2", vlessH2Out},
                             std::pair{"shadowsocks", ssOut}}) {
      int socks = freePort();
      json client = {
          {"log", {{"loglevel", "none"}}},
          {"inbounds", {{{"listen", "127.0.0.1"}, {"port", socks}, {"protocol", "socks"}}}},
          {"outbounds", {out}}};
      std::ofstream(dir / (std::string(name) + ".json")) << client.dump();
      pids.push_back(spawn({"v2ray", "-config", (dir / (std::string(name) + ".json")).string()}));
      protocols.push_back({name, out, socks});
      waitFor(socks);
    }
    for (int p : {vless, vlessWs, ss, vlessH2}) waitFor(p);
  }
  ~Bed() {
    echo.reset();
    for (pid_t p : pids) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

std::map<std::string, double> ourRate;

// Sends kPerIteration bytes through c and reads them back from the echo.
bool transfer(netio::Conn& c) {
  static const std::string chunk(kChunk, 'x');
  std::thread writer([&] {
    for (size_t sent = 0; sent < kPerIteration; sent += kChunk)
      if (!c.Write(chunk)) return;
  });
  std::vector<uint8_t> buf(kChunk);
  size_t got = 0;
  while (got < kPerIteration) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  writer.join();
  return got == kPerIteration;
}

void run(benchmark::State& state, netio::Conn& c, const std::string& name, bool ours) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!transfer(c)) {
      state.SkipWithError("transfer failed");
      return;
    }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(state.iterations()) * kPerIteration / secs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  if (ours) {
    ourRate[name] = rate;
  } else if (ourRate.contains(name)) {
    state.counters["ratio"] = ourRate[name] / rate;
  }
}

void BM_Engine(benchmark::State& state, size_t index) {
  const Protocol& p = bed().protocols[index];
  json out = p.ours;
  out["tag"] = "proxy";
  auto cfg = proxy::LoadConfig(json{{"log", {{"loglevel", "none"}}}, {"outbounds", {out}}}.dump());
  if (!cfg) return state.SkipWithError(cfg.error().Message().c_str());
  auto inst = proxy::Instance::New(*cfg);
  if (!inst || !(*inst)->Start()) return state.SkipWithError("instance failed");
  auto c = (*inst)->Dial(base::Context(), "tcp", bed().echo->Address());
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  run(state, **c, p.name, true);
}

void BM_V2rayClient(benchmark::State& state, size_t index) {
  const Protocol& p = bed().protocols[index];
  auto c = netio::Dial(base::Context(), "tcp", fmt::format("127.0.0.1:{}", p.clientSocks));
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  // SOCKS5 CONNECT to the echo server.
  auto dest = proxy::SplitHostPort(bed().echo->Address());
  std::vector<uint8_t> req{5,
                           1,
                           0,
                           5,
                           1,
                           0,
                           1,
                           127,
                           0,
                           0,
                           1,
                           static_cast<uint8_t>(dest->second >> 8),
                           static_cast<uint8_t>(dest->second)};
  uint8_t rep[12];
  if (!(*c)->Write(req) || !netio::ReadFull(**c, rep)) return state.SkipWithError("socks failed");
  run(state, **c, p.name, false);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (size_t i = 0; i < bed().protocols.size(); i++) {
    const std::string& name = bed().protocols[i].name;
    benchmark::RegisterBenchmark(("Engine/" + name).c_str(), BM_Engine, i)->UseRealTime();
    benchmark::RegisterBenchmark(("V2rayClient/" + name).c_str(), BM_V2rayClient, i)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
