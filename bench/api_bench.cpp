// The local API server under hostile local clients: memory and tasks that a
// burst takes, and whether it gives them back, with the status poll's
// latency beside. The server runs in a child process serving the core
// routes over a filled backend with the options the service uses; this
// process is the clients and reads the child's resident memory and task
// count from /proc after each round:
//  - "uploads": 32 concurrent 20 MiB chunked bodies without the token;
//  - "abuse": with the token, 2,000 status requests, 8 chunked bodies of
//    100 MB, 2,000 idle sockets, 200 slowloris clients and a 5 MiB header,
//    all at once;
//  - "status": /api/status from 20 concurrent kept-alive clients, p50 and
//    p99, alone and while every core spins (a tunnel's download stands for
//    that load).
// Goals: after three rounds of each load, resident memory within 1.5x of the
// first round and under 64 MiB; status p99 under 5 ms.
//
// Usage: api_bench [--before] [--status]   (--before: the server as it was,
// a task per connection and bodies read ahead of the guard; --status: the
// status poll's latency alone)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/status_poll.h"
#include "internal/apiserver/server.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"

namespace {

using namespace jux::apiserver;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

class Filled : public Backend {
 public:
  Filled() {
    s_.Connected = true;
    s_.Profile = "🇩🇪 Франкфурт — Hysteria2";
    s_.Protocol = s_.Transport = "hysteria";
    s_.KillSwitch = s_.KillSwitchWanted = s_.LoggedIn = true;
    s_.Version = "0.4.49";
    s_.State = "connected";
    s_.Up = 123456789;
    s_.Down = 987654321;
  }
  base::Result<std::string> Connect(const base::Context&, const ConnectRequest&) override {
    return std::string("🇩🇪 Франкфурт");
  }
  base::Status Disconnect(const base::Context&) override { return base::Ok(); }
  base::Result<std::vector<jux::core::Profile>> Profiles(const base::Context&, bool) override {
    return std::vector<jux::core::Profile>{};
  }
  jux::apiserver::Status Status() override { return s_; }

 private:
  jux::apiserver::Status s_;
};

// The child: serves until killed; writes its port to fd.
[[noreturn]] void serveChild(int fd, bool before) {
  static Filled backend;
  static netio::ServeMux mux;
  Register(mux, [] { return std::string(kToken); }, backend);
  netio::ServerOptions o = LocalServerOptions();
  if (before) {
    o.defer_body = false;
    o.max_workers = 0;
    o.max_conns = 0;
  }
  auto srv = netio::Server::Bind("tcp", "127.0.0.1:0", o);
  if (!srv) _exit(1);
  std::string port = (*srv)->Addr().address;
  (void)!write(fd, port.data(), port.size());
  close(fd);
  (void)(*srv)->Serve(mux.AsHandler());
  _exit(0);
}

struct Usage {
  double rssMiB = 0;
  int threads = 0;
};

Usage usageOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  Usage u;
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) u.rssMiB = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
  }
  return u;
}

netio::ConnPtr dial(const std::string& addr) {
  auto c = netio::Dial(base::Context(), "tcp", addr);
  return c ? std::move(*c) : nullptr;
}

std::string head(const std::string& method, const std::string& path, bool token,
                 const std::string& extra = "") {
  return bench::ApiHead(method, path, token ? kToken : "", extra);
}

// A chunked upload of total bytes; the reply is read while it goes.
void upload(const std::string& addr, bool token, size_t total) {
  auto c = dial(addr);
  if (!c) return;
  std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::string in;
    (void)bench::ReadReply(*c, in);
    stop = true;
  });
  if (c->Write(head("POST", "/api/connect", token, "Transfer-Encoding: chunked\r\n"))) {
    for (size_t sent = 0; sent < total && !stop; sent += 0x10000) {
      if (!c->Write(chunk)) break;
    }
    if (!stop) (void)c->Write("0\r\n\r\n");
  }
  reader.join();
  c->Close();
}

void uploadsRound(const std::string& addr) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; i++) ts.emplace_back([&] { upload(addr, false, 20u << 20); });
  for (auto& t : ts) t.join();
}

void abuseRound(const std::string& addr) {
  std::vector<std::thread> ts;
  // 2,000 idle sockets, held through the round.
  std::vector<netio::ConnPtr> idle;
  for (int i = 0; i < 2000; i++) {
    if (auto c = dial(addr)) idle.push_back(std::move(c));
  }
  // 200 slowloris clients: a header a few bytes at a time.
  std::atomic<bool> done{false};
  for (int i = 0; i < 200; i++) {
    ts.emplace_back([&] {
      auto c = dial(addr);
      if (!c) return;
      std::string h = head("GET", "/api/status", true, "X-Slow: ");
      h.resize(h.size() - 2);
      for (size_t k = 0; k < h.size() && !done; k++) {
        if (!c->Write(std::string_view(&h[k], 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // 8 bodies of 100 MB with the token.
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { upload(addr, true, 100'000'000); });
  // A 5 MiB header.
  ts.emplace_back([&] {
    auto c = dial(addr);
    if (!c) return;
    std::string h = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
                    std::string(5 << 20, 'a') + "\r\n\r\n";
    (void)c->Write(h);
    std::string in;
    (void)bench::ReadReply(*c, in);
  });
  // 2,000 status requests, each on its own connection, 32 at a time.
  std::atomic<int> left{2000};
  for (int i = 0; i < 32; i++) {
    ts.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        auto c = dial(addr);
        if (!c) continue;
        std::string in;
        if (c->Write(head("GET", "/api/status", true, "Connection: close\r\n")))
          (void)bench::ReadReply(*c, in);
      }
    });
  }
  for (size_t i = 201; i < ts.size(); i++) ts[i].join();
  done = true;
  for (size_t i = 0; i < 201 && i < ts.size(); i++) ts[i].join();
  for (auto& c : idle) c->Close();
}

void settle() { std::this_thread::sleep_for(std::chrono::seconds(2)); }

}  // namespace

int main(int argc, char** argv) {
  bool before = false, statusOnly = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--before") == 0) before = true;
    if (std::strcmp(argv[i], "--status") == 0) statusOnly = true;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    serveChild(fds[1], before);
  }
  close(fds[1]);
  char port[64] = {};
  if (read(fds[0], port, sizeof port - 1) <= 0) return 1;
  std::string addr = port;
  std::printf("server: %s (%s)\n", before ? "before: a task per connection, bodies read first"
                                          : "as the service runs it",
              addr.c_str());
  auto report = [&](const char* what) {
    Usage u = usageOf(pid);
    std::printf("  %-28s rss %7.1f MiB  threads %4d\n", what, u.rssMiB, u.threads);
    std::fflush(stdout);
    return u;
  };
  report("start");

  auto rounds = [&](const char* name, auto round) {
    std::printf("%s\n", name);
    double first = 0, last = 0;
    for (int i = 1; i <= 3; i++) {
      round();
      report(fmt::format("round {} done", i).c_str());
      settle();
      Usage u = report(fmt::format("round {} +2 s", i).c_str());
      if (i == 1) first = u.rssMiB;
      last = u.rssMiB;
    }
    std::printf("  third/first %.2f (goal <= 1.5), third %.1f MiB (goal < 64)\n", last / first,
                last);
  };
  if (!statusOnly) {
    rounds("uploads: 32 x 20 MiB chunked, no token", [&] { uploadsRound(addr); });
    rounds("abuse with the token", [&] { abuseRound(addr); });
  }

  std::printf("status: 20 kept-alive clients x 500 requests\n");
  auto poll = [&] {
    return bench::PollStatus([&] { return dial(addr); }, head("GET", "/api/status", true), 20, 500);
  };
  auto show = [](const char* what, const bench::Latency& l) {
    std::printf("  %-28s p50 %.3f ms  p99 %.3f ms  max %.3f ms  failed %zu (goal p99 < 5 ms)\n",
                what, l.p50, l.p99, l.max, l.failed);
  };
  show("idle machine", poll());
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> spin;
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); i++) {
      spin.emplace_back([&] {
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
      });
    }
    show("every core busy", poll());
    stop = true;
    for (auto& t : spin) t.join();
  }
  report("end");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}
