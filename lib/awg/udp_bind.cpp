/*
 * Moves batches of datagrams between caller buffers and a pair of UDP sockets, one per address
 * family. Open creates the sockets and an eventfd and hands back one receive function per socket;
 * Send picks the socket by the destination's family. The bind, the receive functions and a Send in
 * progress each hold a shared_ptr to the descriptors, and the last holder closes them. Close
 * therefore only signals the eventfd and drops the bind's own reference. The mutex covers that
 * reference and the mark, not the calls that move datagrams.
 */
#include "lib/awg/udp_bind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/base/udp_segment.h"

namespace awg {
namespace {

// The open sockets. Shared by the Bind and its receive functions, so that a
// descriptor is closed only when no task can still be using it.
struct Sockets {
  int v4 = -1, v6 = -1, wake = -1;
  uint16_t port = 0;
  ~Sockets() {
    for (int fd : {v4, v6, wake})
      if (fd >= 0) close(fd);
  }
};

// Returns a bound socket, or an error with nothing left open. Port 0 lets the kernel choose;
// *bound gets the real port, and only on success, so the caller's initial value survives a
// failure.
base::Result<int> openSocket(int family, uint16_t port, uint16_t* bound) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "socket"));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    int one = 1;
    // Without this the IPv6 wildcard socket would also claim the port for IPv4 and clash with the
    // IPv4 socket that Open has already bound there.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = in6addr_any;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    close(fd);
    return base::Fail(base::FromErrno(e, "bind"));
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    const uint8_t* b = sa->sin6_addr.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ep.addr = memcmp(b, kMapped, 12) == 0 ? AddrFromV4(b + 12) : AddrFromV6(b);
    ep.port = ntohs(sa->sin6_port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ep.addr = AddrFromV4(reinterpret_cast<const uint8_t*>(&sa->sin_addr));
    ep.port = ntohs(sa->sin_port);
  }
  return ep;
}

// Datagrams per receive or send call.
constexpr size_t kBatch = 64;

// Receives what the socket has queued, up to the batch, in one call.
ReceiveFunc receiver(std::shared_ptr<Sockets> s, int fd) {
  struct Slots {
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iovs;
    std::vector<sockaddr_storage> from;
  };
  // Scratch arrays kept between calls so their capacity is reused. Copies of the function share
  // them, hence one task at a time.
  auto slots = std::make_shared<Slots>();
  return [s, fd, slots](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                        std::span<Endpoint> eps) -> base::Result<size_t> {
    size_t want = std::min({bufs.size(), sizes.size(), eps.size()});
    Slots& sl = *slots;  // one receiving task per function
    // The kernel writes to the headers, msg_namelen included, so each call rebuilds them. All
    // resizing comes before the loop stores pointers into iovs and from.
    sl.msgs.assign(want, mmsghdr{});
    sl.iovs.resize(want);
    sl.from.resize(want);
    for (size_t i = 0; i < want; i++) {
      sl.iovs[i] = {bufs[i].data(), bufs[i].size()};
      msghdr& h = sl.msgs[i].msg_hdr;
      h.msg_name = &sl.from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &sl.iovs[i];
      h.msg_iovlen = 1;
    }
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::FromErrno(errno, "poll"));
      }
      // Checked before the socket, so once Close has signalled, queued datagrams are left unread.
      if (fds[1].revents != 0) return base::Fail(ErrBindClosed);
      // Readiness can be stale by now. MSG_DONTWAIT sends that case back to poll, where a blocking
      // call would not notice the eventfd.
      int n = recvmmsg(fd, sl.msgs.data(), unsigned(want), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        // An ICMP error queued on the socket by an earlier send: not fatal.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return base::Fail(base::FromErrno(errno, "recvmmsg"));
      }
      for (int i = 0; i < n; i++) {
        sizes[i] = sl.msgs[i].msg_len;
        eps[i] = endpointOf(sl.from[i]);
      }
      if (n > 0) return size_t(n);
    }
  };
}

class UDPBind final : public Bind, public SocketHandles {
 public:
  ~UDPBind() override { (void)Close(); }

  base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (s_) return base::Fail(base::Errorf("awg: bind already open"));
    auto s = std::make_shared<Sockets>();
    // With port 0 the IPv6 socket must find the IPv4 socket's port free;
    // when it does not, try another pair.
    for (int attempt = 0;; attempt++) {
      s = std::make_shared<Sockets>();
      uint16_t bound = port;
      auto v4 = openSocket(AF_INET, port, &bound);
      if (v4) {
        s->v4 = *v4;
      } else if (base::ErrnoOf(v4.error()) != EAFNOSUPPORT) {
        return base::Fail(v4.error());
      }
      uint16_t bound6 = bound;
      // Asks for the port the IPv4 socket got, say 40000 when port is 0. If IPv4 is unsupported,
      // bound still equals port.
      auto v6 = openSocket(AF_INET6, bound, &bound6);
      if (v6) {
        s->v6 = *v6;
      } else {
        int e = base::ErrnoOf(v6.error());
        // Only a kernel-chosen port is worth another try, and the next round's new Sockets closes
        // this IPv4 socket. Attempts 0 to 99 may retry; the 101st failure is returned.
        if (e == EADDRINUSE && port == 0 && attempt < 100) continue;
        // With either of these errors the bind goes on without IPv6, provided the IPv4 socket
        // opened.
        if (e != EAFNOSUPPORT && e != EADDRNOTAVAIL) return base::Fail(v6.error());
        if (s->v4 < 0) return base::Fail(v4.error());
      }
      s->port = s->v4 >= 0 ? bound : bound6;
      break;
    }
    s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) return base::Fail(base::FromErrno(errno, "eventfd"));
    if (mark_ != 0) setMark(*s, mark_);
    Opened out;
    out.port = s->port;
    if (s->v4 >= 0) out.fns.push_back(receiver(s, s->v4));
    if (s->v6 >= 0) out.fns.push_back(receiver(s, s->v6));
    s_ = std::move(s);
    return out;
  }

  // The eventfd is never read back, so it stays readable and wakes every receive function, even
  // one that polls later. The port is free again only when the receive functions are destroyed
  // too. A second Close returns Ok.
  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (!s_) return base::Ok();
    uint64_t one = 1;
    (void)!write(s_->wake, &one, sizeof one);
    s_.reset();
    return base::Ok();
  }

  base::Status SetMark(uint32_t mark) override {
    std::lock_guard lk(mu_);
    mark_ = mark;
    if (s_) return setMark(*s_, mark);
    return base::Ok();
  }

  base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    std::shared_ptr<Sockets> s;
    {
      // The copy keeps the descriptors open for the whole send, while the lock stays free for
      // Close and other senders.
      std::lock_guard lk(mu_);
      s = s_;
    }
    if (!s) return base::Fail(ErrBindClosed);
    sockaddr_storage ss{};
    socklen_t len;
    int fd;
    if (ep.addr.v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(ep.port);
      memcpy(&sa->sin6_addr, ep.addr.bytes.data(), 16);
      len = sizeof *sa;
      fd = s->v6;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(ep.port);
      memcpy(&sa->sin_addr, ep.addr.bytes.data(), 4);
      len = sizeof *sa;
      fd = s->v4;
    }
    if (fd < 0) return base::Fail(base::Errorf("awg: no socket for {}", ep.ToString()));
    // A batch goes out in as few calls as the kernel takes: a run of
    // datagrams of one size (the last may be shorter) as one segmented send
    // where the kernel offers it, the rest with sendmmsg.
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    for (size_t done = 0; done < bufs.size();) {
      auto rest = bufs.subspan(done);
      size_t run = base::UdpSegmentRun(rest.size(), [&](size_t i) { return rest[i].size(); });
      if (run >= 2 && gso_.load(std::memory_order_relaxed)) {
        if (sendSegmented(fd, &ss, len, bufs.subspan(done, run))) {
          done += run;
          continue;
        }
        if (errno == EINTR) continue;
        // These errors count as a refusal of segmentation, not of the data: control falls through
        // and sendmmsg starts from the same position. Any other error ends the Send, though
        // earlier datagrams may already be out.
        if (errno != EIO && errno != EINVAL && errno != EMSGSIZE && errno != ENOPROTOOPT &&
            errno != EOPNOTSUPP)
          return base::Fail(base::FromErrno(errno, "sendmsg"));
        gso_ = false;  // not here: datagram by datagram from now on
      }
      // Takes up to 64 datagrams of whatever size. With segmentation off, 100 go as 64 and then
      // 36; if the kernel takes fewer, the next round starts at the first unsent one.
      size_t count = std::min(kBatch, bufs.size() - done);
      for (size_t i = 0; i < count; i++) {
        auto b = bufs[done + i];
        iovs[i] = {const_cast<uint8_t*>(b.data()), b.size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &ss;
        msgs[i].msg_hdr.msg_namelen = len;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = sendmmsg(fd, msgs, unsigned(count), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return base::Fail(base::FromErrno(n < 0 ? errno : EIO, "sendmmsg"));
      }
      done += size_t(n);
    }
    return base::Ok();
  }

  base::Result<Endpoint> ParseEndpoint(std::string_view s) override { return ParseAddrPort(s); }

  // How many datagrams from the front make one segmented send: all of the
  // first one's size but the last, which may be shorter.
  static bool sendSegmented(int fd, sockaddr_storage* to, socklen_t len,
                            std::span<const std::span<const uint8_t>> bufs) {
    // Needs 1 to kMaxUdpSegments buffers: the array is fixed, and the first buffer's size becomes
    // the segment size. On false, Send reads errno for the reason.
    iovec iovs[base::kMaxUdpSegments];
    for (size_t i = 0; i < bufs.size(); i++)
      iovs[i] = {const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
    base::UdpSegmentControl control;
    msghdr h{};
    h.msg_name = to;
    h.msg_namelen = len;
    h.msg_iov = iovs;
    h.msg_iovlen = bufs.size();
    control.Attach(h, uint16_t(bufs[0].size()));
    return sendmsg(fd, &h, 0) >= 0;
  }
  size_t BatchSize() override { return kBatch; }

  base::Result<int> IPv4Handle() override { return handle(false); }
  base::Result<int> IPv6Handle() override { return handle(true); }

 private:
  static base::Status setMark(Sockets& s, uint32_t mark) {
    for (int fd : {s.v4, s.v6}) {
      if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return base::Fail(base::FromErrno(errno, "SO_MARK"));
    }
    return base::Ok();
  }
  base::Result<int> handle(bool v6) {
    std::lock_guard lk(mu_);
    // A closed bind and a missing family both give -1. Sockets still owns the descriptor returned,
    // so the caller must not close it.
    int fd = !s_ ? -1 : v6 ? s_->v6 : s_->v4;
    if (fd < 0) return base::Fail(base::Errorf("awg: no IPv{} socket", v6 ? 6 : 4));
    return fd;
  }

  // Atomic because Send uses it without mu_. Once false it stays false for this object, also
  // across Close and Open.
  std::atomic<bool> gso_{true};  // until the kernel refuses it
  std::mutex mu_;  // guards s_ and mark_
  std::shared_ptr<Sockets> s_;
  uint32_t mark_ = 0;
};

}  // namespace

std::unique_ptr<Bind> NewUDPBind() { return std::make_unique<UDPBind>(); }

}  // namespace awg
