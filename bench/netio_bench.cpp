// Requests per second on loopback with keep-alive: of the HTTP server (driven
// by a minimal raw client, so the server's cost dominates) and of the HTTP
// client (against the same server).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "lib/netio/http_client.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"

namespace {

// One server for the whole run.
netio::Server& server() {
  // A function-local static is initialised once even when several benchmark threads arrive
  // together. Port 0 lets the kernel pick a free port, so callers must take the address from
  // Addr().
  static std::unique_ptr<netio::Server> s = [] {
    auto srv = netio::Server::Bind("tcp", "127.0.0.1:0");
    if (!srv) std::abort();
    (*srv)->Start([](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write(r.method == "POST" ? r.body : std::string("hello, benchmark"));
    });
    return std::move(*srv);
  }();
  return *s;
}

// HTTP/1.1 connections persist by default, so no Connection header is needed to send this
// repeatedly on one socket.
const std::string kRequest = "GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n";

// Learns the exact size of the fixed reply once.
size_t replySize() {
  // The body ends the reply, so the bytes read once its text appears are the head plus 16 body
  // bytes. The keep-alive loop counts on every reply having this length.
  static size_t n = [] {
    auto c = netio::Dial(base::Context(), "tcp", server().Addr().address);
    if (!c) std::abort();
    (void)(*c)->Write(kRequest);
    std::string got;
    uint8_t buf[4096];
    // Searches all that has arrived, so a text split between two reads is still found.
    while (got.find("hello, benchmark") == std::string::npos) {
      auto r = (*c)->Read(buf);
      if (!r || *r == 0) std::abort();
      got.append(reinterpret_cast<char*>(buf), *r);
    }
    return got.size();
  }();
  return n;
}

void BM_ServerKeepAlive(benchmark::State& state) {
  // Called before the loop, so starting the server and the probe request are not timed.
  size_t want = replySize();
  auto c = netio::Dial(base::Context(), "tcp", server().Addr().address);
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  uint8_t buf[4096];
  for (auto _ : state) {
    if (!(*c)->Write(kRequest)) {
      state.SkipWithError("write failed");
      return;
    }
    size_t got = 0;
    while (got < want) {
      // A reply may come in pieces, and each read asks only for what is missing: with want at 150
      // and 100 bytes in, the next takes at most 50.
      auto r = (*c)->Read(std::span<uint8_t>(buf, std::min(sizeof buf, want - got)));
      if (!r || *r == 0) {
        state.SkipWithError("read failed");
        return;
      }
      got += *r;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because this thread mostly waits while the server works on other threads.
BENCHMARK(BM_ServerKeepAlive)->Threads(1)->Threads(4)->UseRealTime();

void BM_ClientKeepAlive(benchmark::State& state) {
  // One client per benchmark thread, kept across iterations so that its connections can be reused.
  netio::Client client;
  std::string url = "http://" + server().Addr().address + "/hello";
  for (auto _ : state) {
    auto r = client.Get(base::Context(), url);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    auto body = r->ReadBody();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientKeepAlive)->Threads(1)->Threads(4)->UseRealTime();

void BM_ClientPost16KiB(benchmark::State& state) {
  netio::Client client;
  std::string url = "http://" + server().Addr().address + "/echo";
  // 16 << 10 is 16384 bytes; the handler returns a POST's body whatever the path, so they travel
  // both ways.
  std::string body(16 << 10, 'x');
  for (auto _ : state) {
    auto r = client.Post(base::Context(), url, "application/octet-stream", body);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    auto got = r->ReadBody();
    benchmark::DoNotOptimize(got);
  }
  // Counts the body one way only: 1000 iterations give 16,384,000 bytes, the echo left out.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ClientPost16KiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
