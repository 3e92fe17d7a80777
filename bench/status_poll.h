// The local API's status poll as many windows of the user interface make it:
// clients on kept-alive connections, each asking "/api/status" as soon as
// the last answer came, timed per request.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/netio/socket.h"

namespace bench {

// Reads until a whole response head (and its declared body) came, or the end.
inline bool ReadReply(netio::Conn& c, std::string& in) {
  uint8_t buf[16384];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t want = end + 4;
      if (cl != std::string::npos && cl < end) want += std::stoul(in.substr(cl + 16));
      if (in.size() >= want) {
        in.erase(0, want);
        return true;
      }
    }
    auto n = c.Read(buf);
    if (!n || *n == 0) return false;
    in.append(reinterpret_cast<char*>(buf), *n);
  }
}

// A request head as the local page sends it, with the token when one is given.
inline std::string ApiHead(const std::string& method, const std::string& path,
                           const std::string& token, const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8777\r\n" +
         (token.empty() ? std::string() : "X-Jux-Token: " + token + "\r\n") + extra + "\r\n";
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
  size_t done = 0, failed = 0;
};

// clients pollers, each on a connection of its own from dial, until each has
// made `each` requests (0: no count) or `run` has passed (zero: no limit).
// Each asks again as soon as its answer came, or with `every`, once every
// that long (a late answer moves the next request on, never bunches them).
inline Latency PollStatus(const std::function<netio::ConnPtr()>& dial, const std::string& request,
                          int clients, int each, std::chrono::steady_clock::duration run = {},
                          std::chrono::steady_clock::duration every = {}) {
  using Clock = std::chrono::steady_clock;
  const auto until = run == Clock::duration{} ? Clock::time_point::max() : Clock::now() + run;
  std::vector<std::vector<double>> ms(static_cast<size_t>(clients));
  std::atomic<size_t> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; i++) {
    ts.emplace_back([&, i] {
      auto& mine = ms[static_cast<size_t>(i)];
      netio::ConnPtr c = dial();
      std::string in;
      // Paced clients start spread over one period.
      auto next = Clock::now() + every * i / std::max(clients, 1);
      for (int k = 0; (each == 0 || k < each) && Clock::now() < until; k++) {
        if (every != Clock::duration{}) {
          std::this_thread::sleep_until(next);
          next = std::max(next + every, Clock::now());
        }
        if (!c) {
          failed++;
          return;
        }
        auto t0 = Clock::now();
        if (!c->Write(request) || !ReadReply(*c, in)) {
          failed++;
          in.clear();
          c = dial();
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (c) (void)c->Close();
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  Latency l;
  l.failed = failed;
  l.done = all.size();
  if (all.empty()) return l;
  std::sort(all.begin(), all.end());
  l.p50 = all[all.size() / 2];
  l.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  l.max = all.back();
  return l;
}

}  // namespace bench
