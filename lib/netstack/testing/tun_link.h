// A network namespace with a TUN device whose far end is a stack instance,
// for tests and benchmarks against the kernel's own TCP/IP. The kernel side
// has 10.77.0.1/24 and fd77::1/64, the stack 10.77.0.2 and fd77::2. Names
// carry the process id; the destructor removes everything, also after a
// failed Up. Needs root and /dev/net/tun.
//
// With offloads, the device is opened with its TCP offloads
// (lib/netio/tun_offload.h): the kernel hands and takes segments of up to
// 64 KiB and the stack's link says so, as a product's device would.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/testing/netns.h"
#include "lib/netio/tun_offload.h"
#include "lib/netstack/netstack.h"
#include "lib/netstack/testing/fault_link.h"

namespace netstack::testing {

inline int RunQuiet(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

inline std::string UniqueName(const char* prefix) {
  static std::atomic<int> seq{0};
  return prefix + std::to_string(getpid()) + "_" + std::to_string(seq++);
}

class TunLink {
 public:
  explicit TunLink(Faults faults = {}, uint32_t mtu = 1500, bool offloads = false)
      : faults_(faults),
        mtu_(mtu),
        offloads_(offloads),
        ns_(UniqueName("jxns")),
        dev_("jt" + ns_.substr(4)) {}
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  base::Status Up(Options opts = {}) {
    if (geteuid() != 0) return base::Fail(base::Errorf("kernel peer: needs root"));
    if (RunQuiet("ip netns add " + ns_) != 0)
      return base::Fail(base::Errorf("ip netns add {} failed", ns_));
    ns_made_ = true;
    // The device is created from a task inside the namespace, so it lives
    // there; its file descriptor works from any task.
    std::string err;
    bool in = InNamespace([&] {
      tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (tun_ < 0) {
        err = std::string("open /dev/net/tun: ") + strerror(errno);
        return;
      }
      if (offloads_) {
        if (int e = netio::tun::Attach(tun_, dev_, &mode_); e != 0)
          err = std::string("TUNSETIFF: ") + strerror(e);
      } else {
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev_.c_str());
        if (ioctl(tun_, TUNSETIFF, &ifr) < 0) err = std::string("TUNSETIFF: ") + strerror(errno);
      }
      // Reads drain the queue without blocking; writes to a TUN device never wait.
      if (err.empty() && fcntl(tun_, F_SETFL, O_NONBLOCK) < 0)
        err = std::string("O_NONBLOCK: ") + strerror(errno);
    });
    if (!in) return base::Fail(base::Errorf("setns {} failed", ns_));
    if (!err.empty()) return base::Fail(base::Errorf("{}", err));
    std::string ip = "ip -n " + ns_ + " ";
    for (const std::string& c :
         {ip + "link set lo up", ip + "addr add 10.77.0.1/24 dev " + dev_,
          ip + "addr add fd77::1/64 dev " + dev_ + " nodad",
          ip + "link set " + dev_ + " mtu " + std::to_string(mtu_) + " up"}) {
      if (RunQuiet(c) != 0) return base::Fail(base::Errorf("{} failed", c));
    }
    // The IPv6 address takes packets only once the kernel has added its
    // local route, which it does after "ip addr add" returns.
    if (auto e = testns::WaitLocal(ns_, "fd77::1"); !e.empty())
      return base::Fail(base::Errorf("{}", e));
    ASSIGN_OR_RETURN(host_, NewHostStack({Address::V4(10, 77, 0, 2), *Address::Parse("fd77::2")},
                                         mtu_, 1024, std::move(opts)));
    if (mode_.offloads) host_.link->SetGSOMaxSize(netio::tun::kMaxSegment);
    // Without faults the stack's tasks write to the device themselves, as
    // the tunnel's do; the fault injector needs every packet in one place.
    if (!faulty()) host_.link->SetWriter([this](Segment& p) { writeToKernel(p); });
    pumps_.emplace_back([this] { runFromKernel(); });
    pumps_.emplace_back([this] { runToKernel(); });
    return base::Ok();
  }

  ~TunLink() {
    stop_ = true;
    if (host_.link) host_.link->Close();
    for (auto& t : pumps_) t.join();
    if (host_.stack) host_.stack->Close();
    if (tun_ >= 0) close(tun_);
    if (ns_made_) RunQuiet("ip netns del " + ns_);
  }

  Stack& stack() { return *host_.stack; }
  // The kernel granted the offloads (asked for with offloads).
  bool Offloads() const { return mode_.offloads; }
  // Packets longer than the MTU that crossed the device each way.
  uint64_t LargeFromKernel() const { return large_in_; }
  uint64_t LargeToKernel() const { return large_out_; }
  const std::string& Namespace() const { return ns_; }

  // Runs fn on a task that has joined the namespace (sockets it opens
  // belong to the namespace). False when the task could not join.
  bool InNamespace(const std::function<void()>& fn) { return JoinAndRun(ns_, fn); }
  static bool JoinAndRun(const std::string& ns, const std::function<void()>& fn) {
    bool ok = false;
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (setns(fd, CLONE_NEWNET) != 0) {
        close(fd);
        return;
      }
      close(fd);
      ok = true;
      fn();
    });
    t.join();
    return ok;
  }
  std::thread StartInNamespace(std::function<void()> fn) {
    return std::thread([this, fn = std::move(fn)] { InNamespace(fn); });
  }

 private:
  bool faulty() const { return faults_.drop > 0 || faults_.duplicate > 0 || faults_.reorder > 0; }
  void writeToKernel(Segment& p) {
    if (p.gso_size > 0) large_out_++;
    (void)netio::tun::Write(tun_, mode_, p.data, p.gso_size);
  }
  // Reads what the kernel has queued, up to a batch, and hands it to the
  // stack in one delivery, as a device driver's receive batch would; in
  // turns, as the tunnel reads its device.
  void runFromKernel() {
    FaultInjector<> inj(faults_);
    bool faulty = this->faulty();
    std::vector<Packet> batch;
    std::vector<std::span<const uint8_t>> spans;
    std::vector<uint8_t> checksummed;  // per span: the kernel vouched for it
    auto collect = [&](const Packet& p) { batch.push_back(p); };
    auto deliver = [&] {
      for (const auto& p : batch) spans.emplace_back(p);
      checksummed.resize(spans.size());
      host_.link->InjectBatch(spans, checksummed);
      batch.clear();
      spans.clear();
      checksummed.clear();
    };
    constexpr int kBatch = 64;
    // Up to a batch of the largest segments, read in place.
    std::vector<uint8_t> buf(kBatch * 65536);
    LinkEndpoint::ServeReads([&] {
      if (stop_) return false;
      pollfd p{tun_, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) {
        inj.Flush(collect);
        deliver();
        return true;
      }
      size_t used = 0;
      for (int i = 0; i < kBatch; i++) {
        auto room = std::span<uint8_t>(buf).subspan(used, 65536);
        bool vouched = false;
        // Packets that go through the fault injector lose their flag: their
        // checksums are completed instead.
        long n = netio::tun::Read(tun_, mode_, room, faulty ? nullptr : &vouched);
        if (n <= 0) break;
        if (static_cast<size_t>(n) > mtu_) large_in_++;
        if (faulty) {
          inj.Process(Packet(room.begin(), room.begin() + n), collect);
        } else {
          spans.push_back(room.first(static_cast<size_t>(n)));
          checksummed.push_back(vouched);
          used += 65536;
        }
      }
      deliver();
      return true;
    });
  }
  void runToKernel() {
    if (!faulty()) {
      while (!stop_ && host_.link->PumpWrites()) {
      }
      return;
    }
    Faults f = faults_;
    f.seed++;
    FaultInjector<Segment> inj(f);
    auto deliver = [this](Segment& p) { writeToKernel(p); };
    while (!stop_) {
      auto p = host_.link->TryReadSegment();
      if (!p) {
        // Nothing is held back once the link is idle; the destructor's
        // Close ends the wait.
        inj.Flush(deliver);
        p = host_.link->ReadSegment(base::Context());
        if (!p) continue;
      }
      inj.Process(std::move(*p), deliver);
    }
  }

  Faults faults_;
  uint32_t mtu_;
  bool offloads_;
  netio::tun::Mode mode_;
  std::atomic<uint64_t> large_in_{0}, large_out_{0};
  std::string ns_, dev_;
  bool ns_made_ = false;
  int tun_ = -1;
  HostStack host_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> pumps_;
};

}  // namespace netstack::testing
