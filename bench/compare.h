// Our side against a reference, measured alternately in one run so that the
// machine's load falls on both alike. Each round yields a Sample per side:
// wall time, CPU seconds (this process and any helper processes it names),
// bytes or items moved, peak resident memory, and this process's context
// switches. A Comparison prints each side's medians, CPU seconds per GiB (or
// per thousand items), the largest peak RSS, the switches per MiB (or per
// item): those where a task waited (for another task, a lock or the
// device) apart from those where the scheduler took the CPU away, and the median of the per-round
// ratios ours/peer (above 1 is ours faster) with their range and the machine's load average over
// the run. The first round counts like any other, and its ratio is printed beside the median: where
// each case starts on a fresh instance, it is what a user's first transfer meets.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

// User plus system CPU seconds of a process (0 = this one).
inline double CpuSeconds(pid_t pid = 0) {
  if (pid == 0) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size() && fields.size() < 13) {
    size_t sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    at = sp == std::string::npos ? stat.size() : sp + 1;
  }
  if (fields.size() < 13) return 0;
  double ticks = double(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Peak RSS in KiB since the last ResetPeak (VmHWM).
inline uint64_t PeakRssKiB(pid_t pid = 0) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/status")
                           : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

inline void ResetPeak(pid_t pid = 0) {
  std::ofstream f(pid == 0 ? std::string("/proc/self/clear_refs")
                           : "/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
}

// Context switches of this process, every task included (ended ones too).
struct Switches {
  double waited = 0;     // the task blocked
  double preempted = 0;  // the scheduler gave its CPU to another
};

inline Switches SwitchesNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {double(ru.ru_nvcsw), double(ru.ru_nivcsw)};
}

struct Sample {
  double seconds = 0;
  double cpu = 0;
  double amount = 0;  // bytes or items
  uint64_t peak_kib = 0;
  Switches switches;  // this process's alone
  bool ok = true;
};

// Measures one run of fn: this process plus the helper processes in pids.
inline Sample Measure(const std::vector<pid_t>& pids, const std::function<double()>& fn) {
  std::vector<pid_t> all = pids;
  all.push_back(0);
  double cpu0 = 0;
  for (pid_t p : all) {
    ResetPeak(p);
    cpu0 += CpuSeconds(p);
  }
  Switches sw0 = SwitchesNow();
  auto t0 = std::chrono::steady_clock::now();
  Sample s;
  s.amount = fn();
  Switches sw1 = SwitchesNow();
  s.switches = {sw1.waited - sw0.waited, sw1.preempted - sw0.preempted};
  s.ok = s.amount > 0;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu1 = 0;
  for (pid_t p : all) {
    cpu1 += CpuSeconds(p);
    s.peak_kib += PeakRssKiB(p);
  }
  s.cpu = cpu1 - cpu0;
  return s;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One side of a connection as a transfer sees it.
struct End {
  std::function<bool(std::span<const uint8_t>)> write;
  std::function<void()> closeWrite;
  std::function<long(std::span<uint8_t>)> read;
  std::function<void()> close;
};

// A kernel socket.
inline End KernelEnd(int fd) {
  return {[fd](std::span<const uint8_t> b) {
            for (size_t off = 0; off < b.size();) {
              ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
              if (n <= 0) return false;
              off += size_t(n);
            }
            return true;
          },
          [fd] { shutdown(fd, SHUT_WR); },
          [fd](std::span<uint8_t> b) { return long(recv(fd, b.data(), b.size(), 0)); },
          [fd] { close(fd); }};
}

// Anything with the Conn calls (Write, Read, CloseWrite, Close returning results).
template <typename C>
End ConnEnd(std::shared_ptr<C> c) {
  return {[c](std::span<const uint8_t> b) { return bool(c->Write(b)); },
          [c] { (void)c->CloseWrite(); },
          [c](std::span<uint8_t> b) {
            auto n = c->Read(b);
            return n ? long(*n) : -1L;
          },
          [c] { (void)c->Close(); }};
}

// Writes for the given seconds, half-closes, and counts what the receiver
// got by the end of the stream; 0 when it was not all of it.
inline double Transfer(End from, End to, double seconds) {
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(256 << 10);
    for (long n; (n = to.read(buf)) > 0;) got.fetch_add(uint64_t(n), std::memory_order_relaxed);
  });
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() < until && from.write(chunk)) sent += chunk.size();
  from.closeWrite();
  reader.join();
  from.close();
  to.close();
  return got == sent ? double(got) : 0;
}

// The one-minute load average.
inline double LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = 0;
  f >> l;
  return l;
}

inline int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

// Whether CASES in the environment (e.g. "send,connections") names this
// case; without it every case runs.
inline bool Wanted(const char* name) {
  const char* v = std::getenv("CASES");
  return !v || std::string_view(v).find(name) != std::string_view::npos;
}

class Comparison {
 public:
  // bytes: amounts are bytes (rates in MiB/s, CPU per GiB); else items
  // (rates per second, CPU per thousand).
  Comparison(std::string title, std::string ours, std::string peer, bool bytes)
      : title_(std::move(title)), ours_(std::move(ours)), peer_(std::move(peer)), bytes_(bytes) {}

  // rounds alternating ours and peer (starting with ours, then peer first
  // on the next round, and so on).
  void Run(int rounds, const std::function<Sample()>& ours, const std::function<Sample()>& peer) {
    load_.push_back(LoadAverage());
    for (int i = 0; i < rounds; i++) {
      Sample a, b;
      if (i % 2 == 0) {
        a = ours();
        b = peer();
      } else {
        b = peer();
        a = ours();
      }
      load_.push_back(LoadAverage());
      if (!a.ok || !b.ok) {
        failed_ = true;
        continue;
      }
      if (i == 0) first_ratio_ = rate(a) / rate(b);
      o_.push_back(a);
      p_.push_back(b);
    }
  }

  void Print() const {
    std::printf("%s\n", title_.c_str());
    if (o_.empty()) {
      std::printf("  failed\n\n");
      return;
    }
    line(ours_, o_);
    line(peer_, p_);
    std::vector<double> ratios;
    for (size_t i = 0; i < o_.size(); i++) ratios.push_back(rate(o_[i]) / rate(p_[i]));
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    auto [llo, lhi] = std::minmax_element(load_.begin(), load_.end());
    std::printf(
        "  ratio %.2f (median of %zu alternating rounds, the first included, range %.2f-%.2f%s; "
        "load %.1f-%.1f)\n",
        Median(ratios), ratios.size(), *lo, *hi, failed_ ? "; some rounds failed" : "", *llo, *lhi);
    if (first_ratio_)
      std::printf("  the first round alone: ratio %.2f\n", *first_ratio_);
    else
      std::printf("  the first round failed\n");
    std::printf("\n");
    std::fflush(stdout);
  }

 private:
  double rate(const Sample& s) const { return s.amount / s.seconds; }
  void line(const std::string& name, const std::vector<Sample>& v) const {
    std::vector<double> rates, cpu, waited, preempted;
    uint64_t peak = 0;
    for (const Sample& s : v) {
      rates.push_back(rate(s));
      cpu.push_back(bytes_ ? s.cpu / (s.amount / double(1 << 30)) : s.cpu / (s.amount / 1000));
      double per = bytes_ ? s.amount / double(1 << 20) : s.amount;
      waited.push_back(s.switches.waited / per);
      preempted.push_back(s.switches.preempted / per);
      peak = std::max(peak, s.peak_kib);
    }
    if (bytes_) {
      std::printf("  %-34s %9.1f MiB/s  cpu %6.2f s/GiB   peak RSS %6.1f MiB", name.c_str(),
                  Median(rates) / double(1 << 20), Median(cpu), double(peak) / 1024);
    } else {
      std::printf("  %-34s %9.0f /s     cpu %6.3f s/1000  peak RSS %6.1f MiB", name.c_str(),
                  Median(rates), Median(cpu), double(peak) / 1024);
    }
    std::printf("   switches/%s %5.2f waited %5.2f preempted\n", bytes_ ? "MiB" : "item",
                Median(waited), Median(preempted));
  }

  std::string title_, ours_, peer_;
  bool bytes_;
  bool failed_ = false;
  std::vector<Sample> o_, p_;
  std::optional<double> first_ratio_;
  std::vector<double> load_;  // at the start and after each round
};

}  // namespace bench
