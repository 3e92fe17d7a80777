/*
 * Implements the Wintun calls twice: over packet queues in memory, with faults that can be set,
 * and over a Linux TUN device. In both, creating or opening gives an adapter, and its StartSession
 * gives a session. A received packet is held until it is released; a packet to send is allocated,
 * filled and then sent. The memory objects share one State under its mutex, while a TUN session
 * borrows its adapter's descriptor, so the adapter must stay open as long as the session is in
 * use. Either kind of adapter is also entered in the emulated host's interface list until it
 * closes.
 */
#include "lib/win/wintun.h"

#include "lib/netio/tun_offload.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/win_errors.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace win {

// ---- in memory ----

struct MemoryWintun::State {
  // One adapter's queues. ended starts true, so packets are refused until StartSession clears it.
  // outBytes grows when a send buffer is allocated, not when it is sent.
  struct Ring {
    std::deque<std::vector<uint8_t>> in;    // towards the session
    std::vector<std::vector<uint8_t>> out;  // sent by the session
    size_t outBytes = 0;
    uint32_t capacity = 0;
    bool ended = true;
    bool exists = true;
  };
  std::mutex mu;  // guards everything below
  // Shared by all adapters, hence notify_all: each waiter wakes and checks its own ring again.
  std::condition_variable cv;
  std::map<std::string, Ring> adapters;
  // A fault stays in force for every call of its kind until Fail removes it.
  std::map<std::string, uint32_t> faults;
  std::vector<Created> created;
  uint64_t nextLuid = 1;
};

// Adapters and sessions hold this pointer too, so the state outlives the MemoryWintun if they do.
MemoryWintun::MemoryWintun() : s_(std::make_shared<State>()) {}

// The caller holds s_->mu, which is not recursive, so this must not lock it.
uint32_t MemoryWintun::faultLocked(const std::string& kind) const {
  auto it = s_->faults.find(kind);
  return it == s_->faults.end() ? kNoError : it->second;
}

namespace {

// The interface type in the top 16 bits of a LUID. Bits 24 to 47 hold the index, and the low 24
// stay zero here.
constexpr uint64_t kIfTypePropVirtual = 53;

// Looks its ring up by name in each call and keeps no pointer to it, because closing the adapter
// erases the ring while the session may live on.
class MemorySession : public WintunSession {
 public:
  MemorySession(std::shared_ptr<MemoryWintun::State> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}
  ~MemorySession() override { End(); }

  WinResult<std::span<const uint8_t>> ReceivePacket() override {
    std::lock_guard lock(s_->mu);
    auto it = s_->adapters.find(name_);
    if (auto f = fault("receive")) return std::unexpected(f);
    if (it == s_->adapters.end() || it->second.ended) return std::unexpected(kErrorHandleEof);
    auto& r = it->second;
    if (r.in.empty()) return std::unexpected(kErrorNoMoreItems);
    // The move keeps the vector's heap block, so the span stays good while other packets join or
    // leave held_.
    held_.push_back(std::move(r.in.front()));
    r.in.pop_front();
    return std::span<const uint8_t>(held_.back());
  }
  void ReleaseReceivePacket(std::span<const uint8_t> p) override {
    std::lock_guard lock(s_->mu);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      // A packet is known by its start address, so the caller must hand back the span it was
      // given; one that matches nothing is ignored.
      if (it->data() == p.data()) {
        held_.erase(it);
        return;
      }
    }
  }
  WinResult<std::span<uint8_t>> AllocateSendPacket(uint32_t size) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->adapters.find(name_);
    if (auto f = fault("send")) return std::unexpected(f);
    if (it == s_->adapters.end() || it->second.ended) return std::unexpected(kErrorHandleEof);
    auto& r = it->second;
    // With a capacity of 100 and 60 bytes taken, 40 more fit and 41 do not. Sending gives no room
    // back; only Sent does.
    if (r.outBytes + size > r.capacity) return std::unexpected(kErrorBufferOverflow);
    r.outBytes += size;
    alloc_.emplace_back(size);
    return std::span<uint8_t>(alloc_.back());
  }
  void SendPacket(std::span<uint8_t> p) override {
    std::lock_guard lock(s_->mu);
    auto ad = s_->adapters.find(name_);
    for (auto it = alloc_.begin(); it != alloc_.end(); ++it) {
      if (it->data() == p.data()) {
        // The whole allocated buffer is recorded, whatever length p has. If the adapter is gone,
        // the packet is dropped.
        if (ad != s_->adapters.end()) ad->second.out.push_back(std::move(*it));
        alloc_.erase(it);
        return;
      }
    }
  }
  uint32_t WaitReadEvent(uint32_t ms) override {
    std::unique_lock lock(s_->mu);
    bool ready = s_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      auto it = s_->adapters.find(name_);
      // An ended session or a closed adapter also counts as ready, so that the reader wakes and
      // learns of the end from ReceivePacket.
      return it == s_->adapters.end() || it->second.ended || !it->second.in.empty();
    });
    return ready ? kWaitObject0 : kWaitTimeout;
  }
  void End() override {
    std::lock_guard lock(s_->mu);
    auto it = s_->adapters.find(name_);
    if (it != s_->adapters.end()) it->second.ended = true;
    s_->cv.notify_all();
  }

 private:
  // Called with s_->mu held.
  uint32_t fault(const std::string& kind) {
    auto it = s_->faults.find(kind);
    return it == s_->faults.end() ? kNoError : it->second;
  }
  std::shared_ptr<MemoryWintun::State> s_;
  std::string name_;
  std::deque<std::vector<uint8_t>> held_;   // under s_->mu
  std::deque<std::vector<uint8_t>> alloc_;  // under s_->mu
};

// The emulated host lists each adapter while it exists, as Windows lists a
// Wintun adapter among its interfaces. An index the host already holds is
// someone else's (a seeded interface) and is left as it is.
void joinHost(const std::string& name, uint64_t luid) {
  EmulatedIpHelperRoutes& host = EmulatedHostIpHelperRoutes();
  // Takes the index back out of the LUID: 0x0035000001000000 gives 1.
  uint32_t index = uint32_t((luid >> 24) & 0xffffff);
  for (const auto& i : host.Interfaces()) {
    if (i.index == index) return;
  }
  EmulatedIpHelperRoutes::Interface iface;
  iface.index = index;
  iface.luid = luid;
  iface.alias = name;
  iface.description = "Wintun Userspace Tunnel";
  iface.type = uint32_t(kIfTypePropVirtual);
  iface.v6.present = true;
  host.AddInterface(std::move(iface));
}

void leaveHost(uint64_t luid) {
  EmulatedIpHelperRoutes& host = EmulatedHostIpHelperRoutes();
  for (const auto& i : host.Interfaces()) {
    // Matched by LUID, not index, since joinHost may have left another interface in place at this
    // index.
    if (i.luid == luid) host.RemoveInterface(i.index);
  }
}

}  // namespace

class MemoryAdapter : public WintunAdapter {
 public:
  MemoryAdapter(std::shared_ptr<MemoryWintun::State> s, std::string name, uint64_t luid)
      : s_(std::move(s)), name_(std::move(name)), luid_(luid) {
    // CreateAdapter and OpenAdapter hold s_->mu while they construct this, so nothing here may
    // lock it.
    joinHost(name_, luid_);
  }
  ~MemoryAdapter() override { Close(); }
  uint64_t GetLUID() override { return luid_; }
  WinResult<std::unique_ptr<WintunSession>> StartSession(uint32_t capacity) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->faults.find("session");
    if (it != s_->faults.end()) return std::unexpected(it->second);
    auto& r = s_->adapters[name_];
    r.capacity = capacity;
    // The queues are not cleared: packets left unread by an earlier session go to this one.
    r.ended = false;
    return std::make_unique<MemorySession>(s_, name_);
  }
  uint32_t Close() override {
    std::lock_guard lock(s_->mu);
    // The destructor closes again. Without this check, that would erase the ring of a newer
    // adapter with the same name.
    if (closed_) return kNoError;
    closed_ = true;
    leaveHost(luid_);
    s_->adapters.erase(name_);
    s_->cv.notify_all();
    return kNoError;
  }

 private:
  std::shared_ptr<MemoryWintun::State> s_;
  std::string name_;
  uint64_t luid_;
  bool closed_ = false;  // under s_->mu
};

WinResult<std::unique_ptr<WintunAdapter>> MemoryWintun::CreateAdapter(const std::string& name,
                                                                      const std::string& type,
                                                                      const Guid* requested) {
  std::lock_guard lock(s_->mu);
  // Noted before any check, so Creations also lists the attempts that failed.
  s_->created.push_back({name, type, requested ? std::optional<Guid>(*requested) : std::nullopt});
  // Separate kinds let a fault hit only the requests with a GUID, while one without it succeeds.
  if (auto f = faultLocked(requested ? "create-guid" : "create")) return std::unexpected(f);
  if (s_->adapters.count(name)) return std::unexpected(kErrorAlreadyExists);
  s_->adapters[name];
  // The first LUID is 0x0035000001000000: type 53, index 1. The counter also serves OpenAdapter
  // and does not go back when an adapter closes.
  uint64_t luid = (kIfTypePropVirtual << 48) | (s_->nextLuid++ << 24);
  return std::make_unique<MemoryAdapter>(s_, name, luid);
}

// The new adapter shares the ring of that name but gets a LUID of its own. Closing it erases the
// ring for whoever else uses the name.
WinResult<std::unique_ptr<WintunAdapter>> MemoryWintun::OpenAdapter(const std::string& name) {
  std::lock_guard lock(s_->mu);
  if (auto f = faultLocked("open")) return std::unexpected(f);
  if (!s_->adapters.count(name)) return std::unexpected(kErrorFileNotFound);
  uint64_t luid = (kIfTypePropVirtual << 48) | (s_->nextLuid++ << 24);
  return std::make_unique<MemoryAdapter>(s_, name, luid);
}

void MemoryWintun::AddExisting(const std::string& name) {
  std::lock_guard lock(s_->mu);
  // Makes a ring with no adapter object; the host lists it only once it is opened. An existing
  // ring is left unchanged.
  s_->adapters[name];
}

std::vector<MemoryWintun::Created> MemoryWintun::Creations() {
  std::lock_guard lock(s_->mu);
  return s_->created;
}

void MemoryWintun::Fail(const std::string& kind, uint32_t code) {
  std::lock_guard lock(s_->mu);
  // Erased, not stored as kNoError: StartSession looks only at whether an entry is present and
  // would fail with code 0.
  if (code == kNoError)
    s_->faults.erase(kind);
  else
    s_->faults[kind] = code;
}

bool MemoryWintun::Deliver(const std::string& name, std::vector<uint8_t> packet) {
  std::lock_guard lock(s_->mu);
  auto it = s_->adapters.find(name);
  if (it == s_->adapters.end() || it->second.ended) return false;
  it->second.in.push_back(std::move(packet));
  s_->cv.notify_all();
  return true;
}

std::vector<std::vector<uint8_t>> MemoryWintun::Sent(const std::string& name) {
  std::lock_guard lock(s_->mu);
  auto it = s_->adapters.find(name);
  if (it == s_->adapters.end()) return {};
  auto out = std::move(it->second.out);
  it->second.out.clear();
  // Taking the packets is what empties the ring, so a sender that met kErrorBufferOverflow can
  // allocate again.
  it->second.outBytes = 0;
  return out;
}

std::vector<std::string> MemoryWintun::Adapters() {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  for (auto& [n, r] : s_->adapters) out.push_back(n);
  return out;
}

// ---- Linux TUN ----

namespace {

// Does not return kNoError for any errno, so callers can pass the result on as a failure.
uint32_t errnoCode(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOENT:
    case ENODEV:
      return kErrorFileNotFound;
    case EBUSY:
    case EEXIST:
      return kErrorAlreadyExists;
    default:
      return kErrorInvalidParameter;
  }
}

// The receiving side has no lock and belongs to one task. Several tasks may send at once, as their
// buffers are guarded by sendMu_, and End may come from any task.
class TunSession : public WintunSession {
 public:
  TunSession(int fd, netio::tun::Mode mode, uint32_t capacity)
      : fd_(fd), mode_(mode), capacity_(capacity), arena_(new uint8_t[kArena]) {
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~TunSession() override {
    End();
    if (stop_ >= 0) close(stop_);
  }
  // Received packets stay where they were read until released, so that a
  // reader may hold a batch: one after another in the arena (which starts
  // over once every packet is released), or in a buffer of their own when
  // it has no room left for the largest packet.
  WinResult<std::span<const uint8_t>> ReceivePacket() override {
    if (ended_) return std::unexpected(kErrorHandleEof);
    if (held_ == 0) arenaUsed_ = 0;
    // The packet's size is unknown before the read, so room for the largest is needed. With
    // 1500-byte packets, each taking 1536, 641 held ones fit before the next gets its own buffer.
    bool inArena = kArena - arenaUsed_ >= kRoom;
    std::span<uint8_t> room;
    if (inArena) {
      room = std::span<uint8_t>(arena_.get() + arenaUsed_, kRoom);
    } else {
      own_.emplace_back(kRoom);
      room = own_.back();
    }
    long n = netio::tun::Read(fd_, mode_, room, &vouched_);
    // Takes back the buffer that the read did not fill. The arena needs no such step, as
    // arenaUsed_ moves only on success.
    if (n <= 0 && !inArena) own_.pop_back();
    // 0: a packet whose offload header cannot be taken, dropped; the read
    // event still shows whatever follows it.
    if (n == 0) return std::unexpected(kErrorNoMoreItems);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::unexpected(kErrorNoMoreItems);
      if (errno == EBADF || errno == EBADFD) return std::unexpected(kErrorHandleEof);
      return std::unexpected(errnoCode(errno));
    }
    held_++;
    // Rounds up to a multiple of 64, so the next packet starts on one: 1500 becomes 1536 and 1536
    // stays.
    if (inArena) arenaUsed_ += (static_cast<size_t>(n) + 63) & ~size_t(63);
    return std::span<const uint8_t>(room.data(), static_cast<size_t>(n));
  }
  void ReleaseReceivePacket(std::span<const uint8_t> p) override {
    if (held_ == 0) return;
    // A packet in the arena only lowers the count. Release each packet exactly once: a second
    // release could bring the count to 0 early, and the next read would overwrite packets still
    // held.
    held_--;
    for (auto it = own_.begin(); it != own_.end(); ++it) {
      if (it->data() == p.data()) {
        own_.erase(it);
        break;
      }
    }
  }
  WinResult<std::span<uint8_t>> AllocateSendPacket(uint32_t size) override {
    if (ended_) return std::unexpected(kErrorHandleEof);
    // Here the capacity limits each packet by itself, not the sum of those waiting.
    if (size > capacity_ || size > 65535) return std::unexpected(kErrorBufferOverflow);
    std::lock_guard lock(sendMu_);
    std::vector<uint8_t> b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    // A reused buffer can still hold bytes of an earlier packet, so the caller must fill all of
    // it.
    b.resize(size);
    wbufs_.push_back(std::move(b));
    return std::span<uint8_t>(wbufs_.back());
  }
  void SendPacket(std::span<uint8_t> p) override { SendSegment(p, 0); }
  bool ReceivedChecksumVouched() override { return vouched_; }
  uint32_t MaxSegmentSize() override {
    return mode_.offloads ? static_cast<uint32_t>(netio::tun::kMaxSegment) : 0;
  }
  void SendSegment(std::span<uint8_t> p, uint16_t mss) override {
    // The device queue is the ring: a packet it refuses is dropped, as a full
    // ring would.
    if (!ended_) (void)netio::tun::Write(fd_, mode_, p, mss);
    // Locked only after the write, so tasks do not wait for each other's system calls. Until then
    // the buffer stays owned by wbufs_.
    std::lock_guard lock(sendMu_);
    for (auto it = wbufs_.begin(); it != wbufs_.end(); ++it) {
      if (it->data() == p.data()) {
        if (spare_.size() < kSpares) spare_.push_back(std::move(*it));
        wbufs_.erase(it);
        break;
      }
    }
  }
  uint32_t WaitReadEvent(uint32_t ms) override {
    if (ended_) return kWaitObject0;
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // Windows's INFINITE, 0xffffffff, becomes -1 in the cast, which poll takes as no time limit.
    int r = poll(p, 2, static_cast<int>(ms));
    // An interrupted wait counts as ready: the reader tries, finds nothing and waits again.
    if (r < 0) return errno == EINTR ? kWaitObject0 : errnoCode(errno);
    return r == 0 ? kWaitTimeout : kWaitObject0;
  }
  void End() override {
    // Only the first call signals. Nothing reads stop_, so it stays readable and wakes each later
    // poll too.
    if (ended_.exchange(true)) return;
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
  }

 private:
  // Borrowed from the TunAdapter, which closes it.
  int fd_;
  netio::tun::Mode mode_;
  uint32_t capacity_;
  int stop_ = -1;
  std::atomic<bool> ended_{false};
  // The receiving task's.
  static constexpr size_t kRoom = 65536, kArena = 1 << 20;
  std::unique_ptr<uint8_t[]> arena_;  // not written ahead: pages come as reads fill them
  size_t arenaUsed_ = 0;
  int held_ = 0;                          // packets handed and not yet released
  std::deque<std::vector<uint8_t>> own_;  // packets that did not fit the arena
  bool vouched_ = false;                  // of the last packet
  std::mutex sendMu_;                     // guards wbufs_ and spare_
  std::deque<std::vector<uint8_t>> wbufs_;
  // Sent packets' buffers, for the next ones: with a buffer of up to 64 KiB
  // made and freed per segment, the C library gives the heap's pages back
  // to the system and faults them in again, zeroed, a batch at a time. Each
  // writing task holds one buffer at a time.
  static constexpr size_t kSpares = 8;
  std::vector<std::vector<uint8_t>> spare_;
};

class TunAdapter : public WintunAdapter {
 public:
  TunAdapter(int fd, netio::tun::Mode mode, uint32_t ifindex, std::string name)
      : fd_(fd), mode_(mode), ifindex_(ifindex) {
    joinHost(name, GetLUID());
  }
  ~TunAdapter() override { Close(); }
  // Built from the kernel's interface index, so opening the same device again gives the same LUID:
  // index 7 gives 0x0035000007000000.
  uint64_t GetLUID() override { return (kIfTypePropVirtual << 48) | (uint64_t(ifindex_) << 24); }
  WinResult<std::unique_ptr<WintunSession>> StartSession(uint32_t capacity) override {
    if (fd_ < 0) return std::unexpected(kErrorHandleEof);
    return std::make_unique<TunSession>(fd_, mode_, capacity);
  }
  uint32_t Close() override {
    // The exchange lets only one call close the descriptor. A second close could hit an unrelated
    // file that has since been given the same number.
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      leaveHost(GetLUID());
      close(fd);
    }
    return kNoError;
  }

 private:
  std::atomic<int> fd_;
  netio::tun::Mode mode_;
  uint32_t ifindex_;
};

// Runs fn on a task inside network namespace ns; false when it cannot join.
template <typename F>
bool inNamespace(const std::string& ns, F&& fn) {
  if (ns.empty()) {
    fn();
    return true;
  }
  bool ok = false;
  // setns moves only the calling thread, so a short-lived one joins and the caller stays where it
  // was. Descriptors belong to the process, so one opened by fn remains usable afterwards.
  std::thread t([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    bool joined = setns(nsfd, CLONE_NEWNET) == 0;
    close(nsfd);
    if (!joined) return;
    // Tells only that the namespace was joined; fn reports its own failures through what it
    // captures.
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

}  // namespace

WinResult<std::unique_ptr<WintunAdapter>> LinuxTunWintun::open(const std::string& name,
                                                               bool create) {
  // IFNAMSIZ counts the ending zero, so with its 16 bytes a name has at most 15.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(kErrorInvalidParameter);
  uint32_t code = kNoError;
  int fd = -1;
  uint32_t index = 0;
  netio::tun::Mode mode;
  bool joined = inNamespace(netns_, [&] {
    // Both cases go on to the same Attach call, so this check is what tells creating from opening.
    // It has to run inside the namespace, where the name is looked up.
    bool exists = if_nametoindex(name.c_str()) != 0;
    if (create && exists) {
      code = kErrorAlreadyExists;
      return;
    }
    if (!create && !exists) {
      code = kErrorFileNotFound;
      return;
    }
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      code = errnoCode(errno);
      return;
    }
    if (int e = netio::tun::Attach(fd, name, &mode); e != 0) {
      code = errnoCode(e);
      close(fd);
      fd = -1;
      return;
    }
    index = if_nametoindex(name.c_str());
    // A Wintun adapter is up once it exists; routes through a TUN device
    // that is down are refused.
    if (create) {
      ifreq ifr{};
      snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s >= 0) {
        // The flags are read first because setting them replaces the whole set.
        if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
          ifr.ifr_flags |= IFF_UP;
          (void)ioctl(s, SIOCSIFFLAGS, &ifr);
        }
        ::close(s);
      }
    }
  });
  if (!joined) return std::unexpected(kErrorFileNotFound);
  if (fd < 0) return std::unexpected(code == kNoError ? kErrorInvalidParameter : code);
  return std::make_unique<TunAdapter>(fd, mode, index, name);
}

// A TUN device has neither a Wintun type nor a GUID, so both are ignored.
WinResult<std::unique_ptr<WintunAdapter>> LinuxTunWintun::CreateAdapter(const std::string& name,
                                                                        const std::string&,
                                                                        const Guid*) {
  return open(name, true);
}

WinResult<std::unique_ptr<WintunAdapter>> LinuxTunWintun::OpenAdapter(const std::string& name) {
  return open(name, false);
}

Wintun& SystemWintun() {
  // Made on the first call, once even if several threads race to it, and shared by the whole
  // process.
  static LinuxTunWintun w;
  return w;
}

}  // namespace win
