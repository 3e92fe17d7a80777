// Latency of "/api/status" on loopback over one kept-alive connection: the
// whole road a user interface's poll takes (guard, backend call, encoding of
// a filled status record), beside the same server answering a bare handler
// with a fixed short reply, the floor of the server itself. Goal: p99 under
// 1 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/status_poll.h"
#include "internal/apiserver/server.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"

namespace {

using namespace jux::apiserver;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A status as a connected, signed-in service fills it.
class Filled : public Backend {
 public:
  Filled() {
    s_.Connected = true;
    s_.Metrics = ConnMetrics{.Connects = 3, .ConnectFails = 1};
    s_.Profile = "🇩🇪 Франкфурт — Hysteria2";
    s_.Protocol = "hysteria";
    s_.Transport = "hysteria";
    s_.Since = "2026-01-02T03:04:05.123+03:00";
    s_.KillSwitch = s_.KillSwitchWanted = true;
    s_.LoggedIn = true;
    s_.Device = "Рабочий ноутбук";
    s_.Email = "user@example.com";
    s_.Version = "0.4.49";
    s_.Telemetry = true;
    s_.Network = "wifi/AS12389/RU";
    s_.State = "connected";
    // Used is 2^30, which still fits an int; Total is 2^40, so its operand is widened first, as
    // shifting a 32-bit int by 40 is undefined.
    s_.Subscription = Subscription{.Title = "Pro", .Used = 1 << 30, .Total = int64_t(1) << 40};
    s_.Update = Update{.Platform = "windows", .Current = "0.4.49"};
    s_.PingMs = 42;
    s_.PayLinks = {{"tariffs", true}, {"cabinet", true}};
    s_.Up = 123456789;
    s_.Down = 987654321;
  }
  base::Result<std::string> Connect(const base::Context&, const ConnectRequest&) override {
    return std::string();
  }
  base::Status Disconnect(const base::Context&) override { return base::Ok(); }
  base::Result<std::vector<jux::core::Profile>> Profiles(const base::Context&, bool) override {
    return std::vector<jux::core::Profile>{};
  }
  // Returns by value, so each call copies the record with its strings, and that copy is part of
  // the measured latency. No lock is needed, since nothing writes s_ after the constructor.
  jux::apiserver::Status Status() override { return s_; }

 private:
  jux::apiserver::Status s_;
};

struct Served {
  Filled backend;
  netio::ServeMux mux;
  std::unique_ptr<netio::Server> server;
};

// Built on the first call and shared by both benchmarks. The object is never deleted, so the
// backend and mux stay valid for the server until the process ends.
Served& served() {
  static Served* s = [] {
    auto* s = new Served;
    Register(s->mux, [] { return std::string(kToken); }, s->backend);
    s->mux.Handle("/bare", [](netio::ResponseWriter& w, const netio::ServerRequest&) {
      (void)w.Write("{}\n");
    });
    // Port 0 lets the kernel pick a free port, so clients must take the address from Addr().
    auto srv = netio::Server::Bind("tcp", "127.0.0.1:0", LocalServerOptions());
    if (!srv) std::abort();
    s->server = std::move(*srv);
    s->server->Start(s->mux.AsHandler());
    return s;
  }();
  return *s;
}

// Dials before the timed loop, so no sample includes connection set-up. Requests go strictly one
// at a time: the next is written only once ReadReply has returned.
void run(benchmark::State& state, const std::string& request) {
  auto c = netio::Dial(base::Context(), "tcp", served().server->Addr().address);
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  std::string in;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!(*c)->Write(request) || !bench::ReadReply(**c, in)) {
      state.SkipWithError("request failed");
      return;
    }
    // The clock is read before push_back runs, so a reallocation past the 65,536 reserved slots
    // stays out of the samples.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(us.begin(), us.end());
  // Takes the sorted sample at the truncated index: with 1,000 samples, p99 is 0.99 * 999 =
  // 989.01, so us[989]. The empty check also keeps size() - 1 from wrapping.
  auto pct = [&](double p) { return us.empty() ? 0 : us[size_t(p * double(us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = us.empty() ? 0 : us.back();
}

void BM_StatusThroughGuard(benchmark::State& state) {
  run(state, std::string("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8777\r\n") +
                 "Origin: http://127.0.0.1:8777\r\nX-Jux-Token: " + kToken + "\r\n\r\n");
}
// Wall time drives the iteration count, because this thread mostly waits for the reply and its CPU
// time would understate the round trip.
BENCHMARK(BM_StatusThroughGuard)->UseRealTime()->MinTime(2.0);

void BM_BareHandlerReference(benchmark::State& state) {
  run(state, "GET /bare HTTP/1.1\r\nHost: 127.0.0.1:8777\r\n\r\n");
}
BENCHMARK(BM_BareHandlerReference)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
