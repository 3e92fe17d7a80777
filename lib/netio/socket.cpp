/*
 * Opens TCP and UDP sockets and gives them blocking calls that a deadline or a Close can end, and
 * for dialling and accepting also a context. The descriptors are nonblocking: a call enters
 * FdCore, tries the system call, and on EAGAIN sleeps in FdCore::Wait before trying again. Dial
 * parses the address, resolves a name where needed and tries the results in turn through dialOne,
 * while Listen and ListenPacket share boundSocket. The mark from SetSocketMark is read when a
 * socket is created, so it has to be set earlier.
 */
#include "lib/netio/socket.h"
#include "lib/netio/socket_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/task.h"
#include "lib/base/udp_segment.h"

namespace netio {
namespace {

// An eventfd shared by whoever may signal it: OnDone callbacks hold a
// reference, so a callback that runs late never writes to a reused fd.
class EventFd {
 public:
  // Nonblocking, so that a Drain with nothing pending returns at once instead of hanging the
  // waiter.
  EventFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void Signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  // One read resets the counter to zero, so three Signals before a Drain make a single wake.
  void Drain() {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

// Signals an eventfd when ctx ends, for as long as it lives.
class CtxWake {
 public:
  explicit CtxWake(const base::Context& ctx) : ctx_(ctx), ev_(std::make_shared<EventFd>()) {
    id_ = ctx_.OnDone([ev = ev_] { ev->Signal(); });
  }
  // Unregistering here keeps a long-lived context from gathering a callback for each wait that has
  // already ended.
  ~CtxWake() { ctx_.RemoveOnDone(id_); }
  int fd() const { return ev_->fd(); }

 private:
  base::Context ctx_;
  std::shared_ptr<EventFd> ev_;
  uint64_t id_ = 0;
};

// kReady means that the system call is worth trying, not that it will succeed: error events and a
// failed poll are reported the same way.
enum class Woke { kReady, kWake, kTimeout };

// Waits for events on fd, for any of the wake fds to become readable, or for
// the deadline. Returns which; a wake fd's index goes to *which.
Woke WaitFd(int fd, short events, std::initializer_list<int> wakes,
            std::optional<base::Time> deadline, size_t* which = nullptr) {
  // Room for the fd and at most three wake fds; a caller that passes more must enlarge the array.
  pollfd p[4];
  size_t n = 0;
  p[n++] = {fd, events, 0};
  for (int w : wakes) p[n++] = {w, POLLIN, 0};
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
      auto left = *deadline - base::RealClock().Now();
      // A deadline already past is answered before polling, since ppoll rejects a negative
      // timeout.
      if (left <= base::Duration::zero()) return Woke::kTimeout;
      ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      // What is left after the whole seconds: 1.25 s gives tv_sec 1 and tv_nsec 250000000.
      ts.tv_nsec = (left - std::chrono::seconds(ts.tv_sec)).count();
      tsp = &ts;
    }
    int r = ::ppoll(p, n, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Woke::kReady;  // let the caller's syscall report the failure
    }
    if (r == 0) continue;  // re-check the deadline
    // Wakes are looked at before the fd, so a Close or a new deadline is noticed even on a socket
    // that is ready at the same moment. Slot 0 is the fd itself, hence p[1] is reported as wake 0.
    for (size_t i = 1; i < n; i++) {
      if (p[i].revents) {
        if (which) *which = i - 1;
        return Woke::kWake;
      }
    }
    // Tests for any event, not just the requested one: poll also sets POLLERR and POLLHUP, and the
    // caller's next system call turns those into an error or an end.
    if (p[0].revents) return Woke::kReady;
  }
}

// AF_UNSPEC leaves the family open: the resolver may return both kinds, and a listener without a
// host becomes dual-stack.
struct Network {
  int family = AF_UNSPEC;
  int socktype = SOCK_STREAM;
  std::string base;  // "tcp" or "udp"
};

// "tcp6" gives family AF_INET6 and base "tcp", so addresses are later reported without the digit.
// "tcp" leaves the family open, and "tcp5" is an error.
base::Result<Network> parseNetwork(std::string_view network) {
  Network n;
  if (network.starts_with("tcp")) {
    n.socktype = SOCK_STREAM;
    n.base = "tcp";
  } else if (network.starts_with("udp")) {
    n.socktype = SOCK_DGRAM;
    n.base = "udp";
  } else {
    return base::Fail(base::Errorf("unknown network {}", network));
  }
  // Both accepted prefixes are three letters long.
  std::string_view rest = network.substr(3);
  if (rest == "4") {
    n.family = AF_INET;
  } else if (rest == "6") {
    n.family = AF_INET6;
  } else if (!rest.empty()) {
    return base::Fail(base::Errorf("unknown network {}", network));
  }
  return n;
}

// The whole string must be decimal digits: "80" passes, while "", "80x", "-1" and "65536" fail.
// Zero is accepted and leaves the choice of port to the kernel when binding.
base::Result<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) {
    return base::Fail(base::Errorf("invalid port {:?}", std::string(s)));
  }
  return static_cast<uint16_t>(v);
}

// A literal IP (no zone) into a sockaddr; false when s is not one.
bool literalAddr(std::string_view host, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string h(host);
  std::memset(ss, 0, sizeof *ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  if (::inet_pton(AF_INET, h.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET6, h.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// "ip:port", with v4-mapped IPv6 addresses shown as IPv4.
std::string sockaddrString(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(s4->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      ::inet_ntop(AF_INET, &s6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(s6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(s6->sin6_port));
  }
  // Another family, such as that of a zeroed struct, has no text form and gives an empty string.
  return {};
}

// A failure yields an empty address rather than an error, because the constructors that call this
// cannot report one.
Addr localAddrOf(int fd, const std::string& net) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {net, ""};
  return {net, sockaddrString(ss)};
}

Addr remoteAddrOf(int fd, const std::string& net) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {net, ""};
  return {net, sockaddrString(ss)};
}

// The state every socket object shares: the fd, one wake eventfd per
// direction, deadlines, and a count of calls in flight so that Close never
// frees an fd that another task is still polling.
class FdCore {
 public:
  explicit FdCore(int fd) : fd_(fd) {}
  ~FdCore() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // A successful Enter must be matched by one Leave. While the count is above zero the descriptor
  // number cannot be closed and reused, which lets calls use fd() without holding mu_.
  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    users_++;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    // The last call out does the closing that Close had to put off.
    if (--users_ == 0 && closed_) closeFdLocked();
  }
  // True on the first call. reset: a TCP peer hears a reset, never a FIN
  // (no linger, so the close sends one).
  bool Close(bool reset = false) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // A nonzero count implies that the eventfd exists, since Wait creates it under the same lock
    // hold that counts the waiter. The woken call loops, sees closed_ and returns ErrClosed.
    if (rwaiters_) rwake_->Signal();
    if (wwaiters_) wwake_->Signal();
    if (users_ == 0) {
      closeFdLocked();
    } else if (reset) {
      // Dissolving the connection resets it now; a shutdown would send
      // the FIN that the reset is there to withhold. The system call
      // itself: ThreadSanitizer takes a connect that succeeds for a new
      // descriptor, which races with the call still in the socket.
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      (void)::syscall(SYS_connect, fd_, &unspec, sizeof unspec);
    } else {
      // The fd stays open until the last call leaves, but the peer learns
      // of the end now.
      ::shutdown(fd_, SHUT_RDWR);
    }
    return true;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Wakes only a call that waits: a waiter counts itself under mu_ before
  // it reads the deadline, so it sees the new one or hears the signal.
  void SetDeadline(bool read, base::Time t) {
    std::lock_guard lk(mu_);
    (read ? rdl_ : wdl_) = t;
    if (read ? rwaiters_ : wwaiters_) (read ? rwake_ : wwake_)->Signal();
  }
  std::optional<base::Time> Deadline(bool read) {
    std::lock_guard lk(mu_);
    return deadlineLocked(read);
  }

  // Waits until the fd is ready in direction `read`. Errors: ErrClosed,
  // ErrTimeout. A changed deadline re-arms the wait.
  base::Status Wait(bool read, std::optional<int> extra_wake = std::nullopt) {
    // The lock is held to register and to sign off but not during the poll, or Close and
    // SetDeadline could not get in to wake the sleeper.
    int& waiters = read ? rwaiters_ : wwaiters_;
    for (;;) {
      std::optional<base::Time> dl;
      EventFd* wakep;
      {
        std::lock_guard lk(mu_);
        if (closed_) return base::Fail(ErrClosed);
        waiters++;
        dl = deadlineLocked(read);
        // Made by the first call that waits: many sockets never wait to
        // write, and some never to read.
        auto& w = read ? rwake_ : wwake_;
        if (!w) w = std::make_unique<EventFd>();
        wakep = w.get();
      }
      EventFd& wake = *wakep;
      size_t which = 0;
      Woke w = extra_wake
                   ? WaitFd(fd_, read ? POLLIN : POLLOUT, {wake.fd(), *extra_wake}, dl, &which)
                   : WaitFd(fd_, read ? POLLIN : POLLOUT, {wake.fd()}, dl, &which);
      {
        std::lock_guard lk(mu_);
        waiters--;
      }
      // The socket may have been closed meanwhile; callers learn that from the system call they
      // retry, together with Closed().
      if (w == Woke::kReady) return base::Ok();
      if (w == Woke::kTimeout) return base::Fail(ErrTimeout);
      // Wake 0 is this object's own eventfd and wake 1 is the caller's. The empty error tells
      // Accept to look at its context instead of failing.
      if (which == 1) return base::Fail(base::Error());  // the extra wake: caller decides
      // The signal does not say whether a Close or a new deadline caused it; the next round
      // rereads both under mu_.
      wake.Drain();
    }
  }
  // Asked before each attempt, so an expired deadline fails the call even when data is waiting.
  // Without a deadline the answer is false.
  bool DeadlinePassed(bool read) {
    auto dl = Deadline(read);
    return dl && *dl <= base::RealClock().Now();
  }

 private:
  // A default Time stands for no deadline, so setting base::Time{} clears an earlier one.
  std::optional<base::Time> deadlineLocked(bool read) const {
    base::Time t = read ? rdl_ : wdl_;
    if (t == base::Time{}) return std::nullopt;
    return t;
  }
  void closeFdLocked() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the number a second time, when it may already belong to
    // another file.
    fd_ = -1;
  }
  int fd_;
  std::unique_ptr<EventFd> rwake_, wwake_;  // made under mu_, kept until the end
  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  int users_ = 0;
  int rwaiters_ = 0, wwaiters_ = 0;  // calls inside Wait, per direction
  base::Time rdl_{}, wdl_{};
};

// Holds an FdCore call open for a scope.
class InFlight {
 public:
  // ok_ remembers the outcome of Enter, so that a refused call does not lower a count it never
  // raised.
  explicit InFlight(FdCore& c) : c_(c), ok_(c.Enter()) {}
  ~InFlight() {
    if (ok_) c_.Leave();
  }
  explicit operator bool() const { return ok_; }

 private:
  FdCore& c_;
  bool ok_;
};

// One class for TCP connections and connected UDP sockets, told apart by stream_: the batch calls
// refuse a stream, and CloseWrite refuses a datagram socket.
class SocketConn final : public Conn, public DatagramBatches {
 public:
  // Addresses the caller already knows spare the system calls that ask.
  SocketConn(int fd, std::string net, bool stream, std::optional<netio::Addr> local = {},
             std::optional<netio::Addr> remote = {})
      : core_(fd), net_(std::move(net)), stream_(stream) {
    local_ = local ? std::move(*local) : localAddrOf(fd, net_);
    remote_ = remote ? std::move(*remote) : remoteAddrOf(fd, net_);
    int seg = 0;
    socklen_t len = sizeof seg;
    // A kernel that can read the option back knows UDP_SEGMENT. The path may still refuse it, in
    // which case WriteBatch clears the flag.
    gso_ = !stream && ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  }
  ~SocketConn() override { core_.Close(); }

  // errno's error, or ErrClosed when our own Close brought it.
  base::Error closedOr(int err) {
    return core_.Closed() ? base::Error(ErrClosed) : base::FromErrno(err);
  }

  // Tries recv first and sleeps only on EAGAIN, so data already queued costs no poll. On a stream
  // zero means that the peer has finished sending; on a datagram socket it can be an empty
  // datagram.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    InFlight f(core_);
    if (!f) return base::Fail(opError("read", ErrClosed));
    for (;;) {
      if (core_.DeadlinePassed(true)) return base::Fail(opError("read", ErrTimeout));
      ssize_t n = ::recv(core_.fd(), buf.data(), buf.size(), 0);
      // Saved at once, because the lock taken in Closed() may overwrite errno.
      int err = errno;
      // Close shuts the socket down under a call still in it: the end or
      // the error that brings is our own close, not the peer's.
      if (n > 0 || (n == 0 && !core_.Closed())) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(opError("read", ErrClosed));
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return base::Fail(opError("read", closedOr(err)));
      if (auto s = core_.Wait(true); !s) return base::Fail(opError("read", s.error()));
    }
  }

  // A stream write repeats until the whole buffer is handed to the kernel, so its count is the
  // full size; a failure part way returns the error without a count. The deadline is checked again
  // before each piece.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    InFlight f(core_);
    if (!f) return base::Fail(opError("write", ErrClosed));
    size_t done = 0;
    do {
      if (core_.DeadlinePassed(false)) return base::Fail(opError("write", ErrTimeout));
      // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE, which
      // would by default end the process.
      ssize_t n = ::send(core_.fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        if (!stream_) return done;  // one datagram
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return base::Fail(opError("write", closedOr(err)));
      if (auto s = core_.Wait(false); !s) return base::Fail(opError("write", s.error()));
    } while (done < buf.size());
    return done;
  }

  // Returns what is queued without waiting for the batch to fill, at most kBatch at a time: with
  // 100 slots and plenty of traffic a call gives 64 or fewer. Slots past the returned count keep
  // their old size.
  base::Result<size_t> ReadBatch(std::span<Datagram> msgs) override {
    if (stream_) return base::Fail(ErrUnsupported);
    if (msgs.empty()) return size_t{0};
    InFlight f(core_);
    if (!f) return base::Fail(opError("read", ErrClosed));
    size_t n = std::min<size_t>(msgs.size(), kBatch);
    mmsghdr hdr[kBatch];
    iovec iov[kBatch];
    for (size_t i = 0; i < n; i++) {
      // The kernel writes straight into the caller's buffers, so their full length is offered here
      // and the received length is stored in size afterwards.
      iov[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
      hdr[i] = {};
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      if (core_.DeadlinePassed(true)) return base::Fail(opError("read", ErrTimeout));
      int got = ::recvmmsg(core_.fd(), hdr, static_cast<unsigned>(n), 0, nullptr);
      if (got >= 0) {
        for (int i = 0; i < got; i++) msgs[size_t(i)].size = hdr[i].msg_len;
        return static_cast<size_t>(got);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(opError("read", base::FromErrno(errno)));
      }
      if (auto s = core_.Wait(true); !s) return base::Fail(opError("read", s.error()));
    }
  }

  // A run of datagrams of one size (the last may be shorter) leaves as one
  // message with UDP_SEGMENT where the kernel takes it: one trip down the
  // stack, cut back into the same datagrams below it.
  base::Result<size_t> WriteBatch(std::span<const Datagram> msgs) override {
    if (stream_) return base::Fail(ErrUnsupported);
    InFlight f(core_);
    if (!f) return base::Fail(opError("write", ErrClosed));
    size_t done = 0;
    // gso is this call's own choice; refused records that segments were turned down here and that
    // a plain send has yet to succeed.
    bool gso = gso_.load(std::memory_order_relaxed), refused = false;
    while (done < msgs.size()) {
      mmsghdr hdr[kBatch];
      iovec iov[kBatch];
      base::UdpSegmentControl cms[kBatch];
      size_t count[kBatch];  // datagrams per message
      size_t nmsg = 0, nd = 0;
      // Packs up to kBatch datagrams into messages, with nd counting datagrams and nmsg messages.
      // Sizes 1200, 1200, 1200, 500 can become one message of four parts with segments on, and
      // become four messages with them off.
      while (done + nd < msgs.size() && nd < kBatch) {
        auto rest = msgs.subspan(done + nd);
        size_t k = gso ? base::UdpSegmentRun(std::min(rest.size(), kBatch - nd),
                                             [&](size_t i) { return rest[i].size; })
                       : 1;
        // The messages share one iov array, each owning the k entries from nd on. The limit of
        // kBatch - nd passed to the run keeps these within the array.
        for (size_t i = 0; i < k; i++) iov[nd + i] = {rest[i].buf.data(), rest[i].size};
        hdr[nmsg] = {};
        hdr[nmsg].msg_hdr.msg_iov = &iov[nd];
        hdr[nmsg].msg_hdr.msg_iovlen = k;
        // The segment size is the first datagram's length, which is where the kernel cuts: 4100
        // bytes at 1200 come apart again as 1200, 1200, 1200 and 500.
        if (k > 1) cms[nmsg].Attach(hdr[nmsg].msg_hdr, static_cast<uint16_t>(rest[0].size));
        count[nmsg++] = k;
        nd += k;
      }
      if (core_.DeadlinePassed(false)) return base::Fail(opError("write", ErrTimeout));
      int sent = ::sendmmsg(core_.fd(), hdr, static_cast<unsigned>(nmsg), MSG_NOSIGNAL);
      if (sent > 0) {
        // The path took one datagram per message where it refused segments
        // (no checksum offload, a size over its MTU): so it stays.
        if (refused) gso_.store(false, std::memory_order_relaxed);
        refused = false;
        // sendmmsg counts messages, not datagrams. If counts are 4 and 1 and one message left,
        // done moves by 4, and the next round rebuilds its messages from the fifth datagram.
        for (int i = 0; i < sent; i++) done += count[i];
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // sendmmsg reports an error only when its first message fails, so count[0] tells whether
      // segments were involved. Nothing was sent, so the same datagrams are packed again one per
      // message. The shared flag stays set until that works, so that an unrelated error does not
      // switch segments off for good.
      if (sent < 0 && count[0] > 1 && base::UdpSegmentsRefused(errno)) {
        gso = false;
        refused = true;
        continue;
      }
      // Progress wins over the error: datagrams already sent are reported as a count, and the
      // caller continues from there. A result of zero is treated as EIO, since repeating it could
      // loop without end.
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        if (done > 0) return done;
        return base::Fail(opError("write", base::FromErrno(sent == 0 ? EIO : errno)));
      }
      if (auto s = core_.Wait(false); !s) {
        if (done > 0) return done;
        return base::Fail(opError("write", s.error()));
      }
    }
    return done;
  }

  base::Status Close() override {
    core_.Close();
    return base::Ok();
  }

  // A reset exists only for streams; a datagram socket gets the ordinary close.
  base::Status Abort() override {
    core_.Close(stream_);
    return base::Ok();
  }

  // Sends the FIN while reading stays possible. The InFlight keeps a concurrent Close from giving
  // the number away before shutdown uses it.
  base::Status CloseWrite() override {
    if (!stream_) return base::Fail(ErrUnsupported);
    InFlight f(core_);
    if (!f) return base::Fail(opError("close", ErrClosed));
    if (::shutdown(core_.fd(), SHUT_WR) != 0) {
      return base::Fail(opError("close", base::FromErrno(errno)));
    }
    return base::Ok();
  }

  base::Status SetReadDeadline(base::Time t) override {
    core_.SetDeadline(true, t);
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::Time t) override {
    core_.SetDeadline(false, t);
    return base::Ok();
  }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }
  int streamFd() const { return stream_ ? core_.fd() : -1; }
  // Keeps the descriptor number reserved for code that uses it outside this class. A Close in the
  // meantime still shuts the connection down, but the fd itself is closed when the hold is
  // dropped.
  std::shared_ptr<void> holdFd() {
    if (!stream_ || !core_.Enter()) return nullptr;
    // The pointer owns a place in the in-flight count, not the FdCore: its deleter calls Leave on
    // core_, so the connection object must outlive the hold.
    return std::shared_ptr<void>(&core_, [](void* c) { static_cast<FdCore*>(c)->Leave(); });
  }

 private:
  base::Error opError(std::string_view op, const base::Error& cause) const {
    return base::Errorf("{} {} {}->{}", op, net_, local_.address, remote_.address).Wrap(cause);
  }
  // Also sizes arrays on the stack in both batch calls, so raising it enlarges their frames.
  static constexpr size_t kBatch = 64;  // datagrams per system call
  FdCore core_;
  std::atomic<bool> gso_{false};  // UDP_SEGMENT is worth trying
  std::string net_;
  bool stream_;
  // Fixed at construction, so they can still be reported once the descriptor is gone.
  netio::Addr local_, remote_;
};

}  // namespace

// The cast looks at the object itself: a Conn of another class, even one that wraps a socket,
// gives -1, as does a datagram socket.
int socketFd(const Conn& c) {
  auto* s = dynamic_cast<const SocketConn*>(&c);
  return s ? s->streamFd() : -1;
}

// Null means there is nothing to hold: not a SocketConn, not a stream, or already closed.
std::shared_ptr<void> HoldFd(Conn& c) {
  auto* s = dynamic_cast<SocketConn*>(&c);
  return s ? s->holdFd() : nullptr;
}

namespace {

// An unconnected UDP socket: the peer's address travels with each datagram, and errors name just
// the local end.
class SocketPacketConn final : public PacketConn {
 public:
  SocketPacketConn(int fd, std::string net) : core_(fd), net_(std::move(net)) {
    local_ = localAddrOf(fd, net_);
  }
  ~SocketPacketConn() override { core_.Close(); }

  base::Result<std::pair<size_t, netio::Addr>> ReadFrom(std::span<uint8_t> buf) override {
    InFlight f(core_);
    if (!f) return base::Fail(opError("read", ErrClosed));
    for (;;) {
      if (core_.DeadlinePassed(true)) return base::Fail(opError("read", ErrTimeout));
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n =
          ::recvfrom(core_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      // Zero is an empty datagram here, not an end.
      if (n >= 0) return std::pair{static_cast<size_t>(n), netio::Addr{net_, sockaddrString(ss)}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(opError("read", base::FromErrno(errno)));
      }
      if (auto s = core_.Wait(true); !s) return base::Fail(opError("read", s.error()));
    }
  }

  // Takes a literal IP and port and looks up no names, so a send cannot stall in the resolver.
  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const netio::Addr& to) override {
    InFlight f(core_);
    if (!f) return base::Fail(opError("write", ErrClosed));
    ASSIGN_OR_RETURN(auto hp, SplitHostPort(to.address));
    ASSIGN_OR_RETURN(uint16_t port, parsePort(hp.second));
    sockaddr_storage ss;
    socklen_t len;
    if (!literalAddr(hp.first, port, &ss, &len)) {
      return base::Fail(opError("write", base::Errorf("not an IP address: {}", to.address)));
    }
    // A dual-stack socket sends to IPv4 through a v4-mapped address.
    if (ss.ss_family == AF_INET && family() == AF_INET6) {
      sockaddr_in s4 = *reinterpret_cast<sockaddr_in*>(&ss);
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      std::memset(&ss, 0, sizeof ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = s4.sin_port;
      s6->sin6_addr.s6_addr[10] = 0xff;
      s6->sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&s6->sin6_addr.s6_addr[12], &s4.sin_addr, 4);
      len = sizeof(sockaddr_in6);
    }
    for (;;) {
      if (core_.DeadlinePassed(false)) return base::Fail(opError("write", ErrTimeout));
      ssize_t n = ::sendto(core_.fd(), buf.data(), buf.size(), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return base::Fail(opError("write", base::FromErrno(errno)));
      }
      if (auto s = core_.Wait(false); !s) return base::Fail(opError("write", s.error()));
    }
  }

  base::Status Close() override {
    core_.Close();
    return base::Ok();
  }
  base::Status SetReadDeadline(base::Time t) override {
    core_.SetDeadline(true, t);
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::Time t) override {
    core_.SetDeadline(false, t);
    return base::Ok();
  }
  netio::Addr LocalAddr() const override { return local_; }

 private:
  int family() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(core_.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family;
  }
  base::Error opError(std::string_view op, const base::Error& cause) const {
    return base::Errorf("{} {} {}", op, net_, local_.address).Wrap(cause);
  }
  FdCore core_;
  std::string net_;
  netio::Addr local_;
};

class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string net) : core_(fd), net_(std::move(net)) {
    addr_ = localAddrOf(fd, net_);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      // Bound to one address, every connection arrives at that address.
      if (ss.ss_family == AF_INET)
        fixedLocal_ = reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr != htonl(INADDR_ANY);
      else if (ss.ss_family == AF_INET6)
        fixedLocal_ = !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
    }
  }
  ~SocketListener() override { core_.Close(); }

  base::Result<ConnPtr> Accept(const base::Context& ctx) override {
    InFlight f(core_);
    if (!f) return base::Fail(opError(ErrClosed));
    // Registered before the first look at the context: if it ends between that look and the poll,
    // the eventfd is already signalled and the poll returns at once.
    CtxWake cw(ctx);
    for (;;) {
      if (ctx.Done()) return base::Fail(opError(ctx.Err()));
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      // Linux does not pass the listener's nonblocking mode on to accepted sockets, and SocketConn
      // depends on it to reach its waits and deadlines.
      int fd = ::accept4(core_.fd(), reinterpret_cast<sockaddr*>(&peer), &plen,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        // TCP_NODELAY comes from the listener (see Listen).
        std::optional<netio::Addr> local;
        if (fixedLocal_) local = addr_;
        return std::make_unique<SocketConn>(fd, net_, true, std::move(local),
                                            netio::Addr{net_, sockaddrString(peer)});
      }
      // ECONNABORTED concerns one client that gave up while queued; the listener itself is still
      // good.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        int e = errno;
        // A Close while we waited shuts the socket down, and accept then
        // fails with EINVAL: that is the close.
        if (core_.Closed()) return base::Fail(opError(ErrClosed));
        if (e == EMFILE || e == ENFILE) {
          // Out of descriptors: back off briefly rather than spin.
          if (ctx.Wait(std::chrono::milliseconds(10))) return base::Fail(opError(ctx.Err()));
          continue;
        }
        return base::Fail(opError(base::FromErrno(e)));
      }
      // Either readiness or the context's wake leads back to the top, where the context is checked
      // before accept. An empty error is that wake, so just a real one, closed or timed out, ends
      // the call.
      auto s = core_.Wait(true, cw.fd());
      if (!s && s.error()) return base::Fail(opError(s.error()));
    }
  }

  base::Status Close() override {
    core_.Close();
    return base::Ok();
  }
  netio::Addr Addr() const override { return addr_; }

 private:
  base::Error opError(const base::Error& cause) const {
    return base::Errorf("accept {} {}", net_, addr_.address).Wrap(cause);
  }
  FdCore core_;
  std::string net_;
  netio::Addr addr_;
  bool fixedLocal_ = false;  // not a wildcard: addr_ is every connection's local address
};

// Closes a descriptor on an early return; release() passes ownership on and leaves -1, which the
// destructor ignores.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Kept in the resolver's order, which is the order Dial tries them in.
struct Resolved {
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
};

// The system resolver on a short-lived task of its own, so that a cancelled
// context returns at once; the task ends when getaddrinfo does.
base::Result<Resolved> resolveHost(const base::Context& ctx, const std::string& host, uint16_t port,
                                   const Network& n) {
  // Shared by the resolver task, the context callback and the caller. The last of them to let go
  // frees it, so a caller that gave up leaves nothing dangling for the task.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    Resolved out;
  };
  auto st = std::make_shared<State>();
  // Captures copies, because the references passed to resolveHost may be gone while getaddrinfo is
  // still running.
  base::Go([st, host, port, family = n.family, socktype = n.socktype] {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    // Leaves out address families for which this machine has no address configured.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // Filled without the lock, which is taken just to publish the result, so a slow lookup does
    // not hold up a cancelled caller.
    Resolved out;
    if (rc == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        if (ss.ss_family == AF_INET) {
          reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
        } else if (ss.ss_family == AF_INET6) {
          reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
        } else {
          continue;
        }
        out.addrs.emplace_back(ss, a->ai_addrlen);
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard lk(st->mu);
    st->rc = rc;
    st->out = std::move(out);
    st->done = true;
    st->cv.notify_all();
  });
  // Taking the mutex before notifying closes a gap: otherwise the context could end after the
  // waiter tested its condition but before it slept, and the wake would be lost.
  uint64_t id = ctx.OnDone([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->done || ctx.Done(); });
  bool done = st->done;
  // Released before the callback is removed, since that callback takes the same mutex.
  lk.unlock();
  ctx.RemoveOnDone(id);
  if (!done) return base::Fail(base::Errorf("lookup {}", host).Wrap(ctx.Err()));
  // Once done is seen the task no longer touches rc or out, so they are read without the lock.
  if (st->rc != 0) {
    // Separates a name that does not exist from a lookup that failed for another reason, such as
    // EAI_AGAIN; LookupError carries the difference to the caller.
    bool notFound = st->rc == EAI_NONAME || st->rc == EAI_NODATA;
    std::string why = notFound ? "no such host" : ::gai_strerror(st->rc);
    return base::Fail(base::Errorf("lookup {}: {}", host, why).WithDetail(LookupError{host, notFound}));
  }
  if (st->out.addrs.empty()) {
    return base::Fail(base::Errorf("lookup {}: no such host", host).WithDetail(LookupError{host, true}));
  }
  return std::move(st->out);
}

// Zero means no mark. Atomic, since it may be set while other threads open sockets.
std::atomic<uint32_t> socketMark{0};

base::Status markSocket(int fd) {
  uint32_t mark = socketMark.load();
  if (mark == 0) return base::Ok();
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return base::Fail(base::FromErrno(errno, "SO_MARK"));
  }
  return base::Ok();
}

const char kConnectingWorkKey = 0;

// Opens one socket and connects it to one address. Mark, device, local address and the control
// hook come before connect, because the route is chosen there. FdGuard closes the socket on each
// failure path.
base::Result<ConnPtr> dialOne(const base::Context& ctx, const Network& n,
                              const sockaddr_storage& sa, socklen_t salen, std::string_view network,
                              const DialOptions& opts) {
  int fd = ::socket(sa.ss_family, n.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "socket"));
  FdGuard g(fd);
  RETURN_IF_ERROR(markSocket(fd));
  if (!opts.bind_device.empty()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, opts.bind_device.data(),
                     opts.bind_device.size()) != 0) {
      return base::Fail(base::FromErrno(errno, fmt::format("bind to device {}", opts.bind_device)));
    }
  }
  if (!opts.local_address.empty()) {
    std::string host = opts.local_address;
    uint16_t port = 0;
    if (auto hp = SplitHostPort(opts.local_address)) {
      host = hp->first;
      ASSIGN_OR_RETURN(port, parsePort(hp->second));
    }
    sockaddr_storage ls;
    socklen_t llen;
    if (!literalAddr(host, port, &ls, &llen)) {
      return base::Fail(base::Errorf("local address {} is not an IP", opts.local_address));
    }
    // Fails this address but not the dial: for a name with both families, Dial goes on to the next
    // result.
    if (ls.ss_family != sa.ss_family) {
      return base::Fail(
          base::Errorf("local address {} does not match the address family", opts.local_address));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ls), llen) != 0) {
      return base::Fail(base::FromErrno(errno, "bind"));
    }
  }
  // Runs after the options above, so it can override them, and gets the network as the caller
  // wrote it, such as "tcp4", with the numeric address.
  if (opts.control) RETURN_IF_ERROR(opts.control(fd, network, sockaddrString(sa)));
  if (n.socktype == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), salen) != 0) {
    // Both codes mean that the connect goes on in the background; an interrupted connect is not to
    // be issued again.
    if (errno != EINPROGRESS && errno != EINTR)
      return base::Fail(base::FromErrno(errno, "connect"));
    // Runs while the handshake is under way, so its time overlaps the round trip. A connect that
    // finishes at once skips it. The context is checked afterwards, as the work may have outlasted
    // it.
    if (const std::any* v = ctx.Value(&kConnectingWorkKey)) {
      if (const auto* work = std::any_cast<std::function<void()>>(v); work && *work) (*work)();
    }
    // A near peer (or the work above) has often answered already: then no
    // wake for the context is needed.
    pollfd now{fd, POLLOUT, 0};
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (::poll(&now, 1, 0) != 1) {
      CtxWake cw(ctx);
      for (;;) {
        if (ctx.Done()) return base::Fail(ctx.Err());
        // Needs no deadline of its own: the dial's timeout arrives as the end of the context.
        Woke w = WaitFd(fd, POLLOUT, {cw.fd()}, std::nullopt);
        if (w == Woke::kReady) break;
      }
    }
    // Becoming writable tells that the connect has finished, not that it succeeded; SO_ERROR holds
    // the outcome.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return base::Fail(base::FromErrno(err, "connect"));
  }
  // The remote address is known, while the local one was settled by the kernel during connect and
  // has to be asked for.
  return std::make_unique<SocketConn>(g.release(), n.base, n.socktype == SOCK_STREAM, std::nullopt,
                                      netio::Addr{n.base, sockaddrString(sa)});
}

}  // namespace

// "[::1]:80" gives "::1" and "80". An unbracketed "::1:80" is refused, as the port could not be
// told from the address. Host and port may come back empty; callers decide what that means.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("address {}: {}", hp, why));
  };
  if (hp.starts_with('[')) {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return bad("missing port in address");
    // The check above guarantees a colon at end + 1, so end + 2 is at most the size, and "[::1]:"
    // gives an empty port.
    return std::pair{std::string(hp.substr(1, end - 1)), std::string(hp.substr(end + 2))};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  if (hp.substr(0, colon).find(':') != std::string_view::npos)
    return bad("too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// A colon in the host marks it as IPv6 and brings the brackets that SplitHostPort takes off again;
// a host already in brackets would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<ConnPtr> Dial(const base::Context& parent, std::string_view network,
                           std::string_view address, const DialOptions& opts) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("dial {} {}", network, address).Wrap(cause));
  };
  auto n = parseNetwork(network);
  if (!n) return fail(n.error());
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = parsePort(hp->second);
  if (!port) return fail(port.error());

  base::Context ctx = parent;
  base::CancelFunc cancel;
  // One timeout spans the lookup and the attempts on all addresses together, rather than starting
  // afresh for each. The guard below cancels the derived context when Dial returns.
  if (opts.timeout > base::Duration::zero())
    std::tie(ctx, cancel) = base::WithTimeout(parent, opts.timeout);
  base::ScopedCancel guard(cancel);
  if (ctx.Done()) return fail(ctx.Err());

  // No host is no destination: never the local machine by default.
  if (hp->first.empty()) return fail(base::Errorf("missing host in address"));
  Resolved r;
  const std::string& host = hp->first;
  sockaddr_storage ss;
  socklen_t len;
  if (literalAddr(host, *port, &ss, &len)) {
    // A literal must agree with the digit in the network: "tcp4" with [::1] fails before a socket
    // is opened.
    if (n->family != AF_UNSPEC && n->family != ss.ss_family) {
      return fail(base::Errorf("address family mismatch"));
    }
    r.addrs.emplace_back(ss, len);
  } else {
    auto res = resolveHost(ctx, host, *port, *n);
    if (!res) return fail(res.error());
    r = std::move(*res);
  }
  base::Error first;
  for (auto& [sa, salen] : r.addrs) {
    auto c = dialOne(ctx, *n, sa, salen, network, opts);
    if (c) return c;
    // When no address works, the error of the first is reported, unless the context ended, whose
    // error then takes its place.
    if (!first) first = c.error();
    if (ctx.Done()) return fail(ctx.Err());
  }
  return fail(first);
}

// dialOne casts the value back to exactly std::function<void()>, so the stored type and that cast
// have to change together.
base::Context WithConnectingWork(const base::Context& ctx, std::function<void()> work) {
  return ctx.WithValue(&kConnectingWorkKey, std::any(std::move(work)));
}

netio::Dialer SystemDialer(DialOptions opts) {
  // The options move into the closure, so the dialer does not depend on the caller's copy.
  return [opts = std::move(opts)](const base::Context& ctx, std::string_view network,
                                  std::string_view address) {
    return Dial(ctx, network, address, opts);
  };
}

namespace {

// The local socket address for Listen/ListenPacket, dual-stack for an empty
// host on the plain network.
base::Result<std::pair<sockaddr_storage, socklen_t>> listenAddr(const Network& n,
                                                                std::string_view address,
                                                                bool* dual) {
  ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  ASSIGN_OR_RETURN(uint16_t port, parsePort(hp.second));
  sockaddr_storage ss{};
  socklen_t len = 0;
  *dual = false;
  std::string host = hp.first;
  if (host.empty()) {
    if (n.family == AF_INET) {
      host = "0.0.0.0";
    } else {
      host = "::";
      *dual = n.family == AF_UNSPEC;
    }
  }
  if (literalAddr(host, port, &ss, &len)) {
    if (n.family != AF_UNSPEC && n.family != ss.ss_family) {
      return base::Fail(base::Errorf("address family mismatch"));
    }
    return std::pair{ss, len};
  }
  // A host name is looked up on the calling thread, with no context to cut it short, and the first
  // result is used.
  addrinfo hints{};
  hints.ai_family = n.family;
  hints.ai_socktype = n.socktype;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    return base::Fail(base::Errorf("lookup {}: no such host", host).WithDetail(LookupError{host, true}));
  }
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  // The lookup was given no service name, so the port is filled in here.
  if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  return std::pair{ss, len};
}

// Returns a bare descriptor that the caller must own: Listen puts it in a guard, and ListenPacket
// hands it to its connection object.
base::Result<int> boundSocket(const Network& n, std::string_view address) {
  bool dual = false;
  ASSIGN_OR_RETURN(auto sa, listenAddr(n, address, &dual));
  int fd = ::socket(sa.first.ss_family, n.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "socket"));
  FdGuard g(fd);
  RETURN_IF_ERROR(markSocket(fd));
  int one = 1, zero = 0;
  // Lets a restarted server bind while old connections are still in TIME_WAIT. It is left off for
  // UDP, where on Linux it would let two sockets that both set it share a port.
  if (n.socktype == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set both ways rather than left to the system default, and before bind, after which the kernel
  // refuses the change.
  if (sa.first.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual ? &zero : &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa.first), sa.second) != 0) {
    return base::Fail(base::FromErrno(errno, "bind"));
  }
  return g.release();
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("listen {} {}", network, address).Wrap(cause));
  };
  auto n = parseNetwork(network);
  if (!n) return fail(n.error());
  if (n->socktype != SOCK_STREAM) return fail(base::Errorf("not a stream network"));
  auto fd = boundSocket(*n, address);
  if (!fd) return fail(fd.error());
  FdGuard g(*fd);
  // Accepted connections inherit it: one call here instead of one per connection.
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::listen(*fd, SOMAXCONN) != 0) return fail(base::FromErrno(errno, "listen"));
  // The listener reads its address back from the bound socket, so after listening on port 0 Addr()
  // gives the port the kernel picked.
  return std::unique_ptr<Listener>(std::make_unique<SocketListener>(g.release(), n->base));
}

base::Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("listen {} {}", network, address).Wrap(cause));
  };
  auto n = parseNetwork(network);
  if (!n) return fail(n.error());
  if (n->socktype != SOCK_DGRAM) return fail(base::Errorf("not a datagram network"));
  auto fd = boundSocket(*n, address);
  if (!fd) return fail(fd.error());
  return PacketConnPtr(std::make_unique<SocketPacketConn>(*fd, n->base));
}

// Reaches sockets that dialOne and boundSocket open from now on, not those already open; zero
// turns marking off again.
void SetSocketMark(uint32_t mark) { socketMark.store(mark); }

}  // namespace netio
