/*
 * Asks the kernel's socket table over netlink whether a program still has a TCP socket open, and
 * turns the reply into a three-way answer. HoldOf unmaps and checks the two ends, lookUp sends one
 * request and sorts the reply, and HoldOf then decides what an absent entry means for those
 * addresses. PeerOf supplies the ends as the far side sees them, and the context functions carry
 * such a pair to code further down a dial.
 */
#include "lib/netio/peer_socket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstring>

namespace netio {
namespace {

// What one lookup in the kernel's table found.
enum class Found { kHeld, kReleased, kAbsent, kFailed };

// An IPv4 address fills just the first of the four words; the others keep the zeros the caller's
// request started with.
void putAddress(const base::IPAddr& ip, bool v4, __be32 out[4]) {
  if (v4) {
    auto b = ip.As4();
    std::memcpy(out, b.data(), 4);
  } else {
    auto b = ip.As16();
    std::memcpy(out, b.data(), 16);
  }
}

// Asks NETLINK_SOCK_DIAG for the one TCP socket whose own ends are src and
// dst. The kernel answers within the send, so the reply is read without
// waiting; any surprise reads as a failure.
Found lookUp(const base::AddrPort& src, const base::AddrPort& dst, bool v4) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Found::kFailed;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.nlh.nlmsg_seq = 1;
  req.r.sdiag_family = v4 ? AF_INET : AF_INET6;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = htons(src.Port());
  req.r.id.idiag_dport = htons(dst.Port());
  putAddress(src.Addr(), v4, req.r.id.idiag_src);
  putAddress(dst.Addr(), v4, req.r.id.idiag_dst);
  // No cookie from an earlier lookup is known, so the match rests on addresses and ports.
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Found found = Found::kFailed;
  alignas(nlmsghdr) char buf[1024];
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      sizeof req) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n))) {
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // ENOENT alone means no such socket; another error leaves kFailed, which HoldOf reports as
        // unknown.
        if (e->error == -ENOENT) found = Found::kAbsent;
      } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                 h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // The lookup falls back to a listener on the port asked for: that is
        // not the connection.
        if (m->idiag_state == TCP_LISTEN)
          found = Found::kAbsent;
        else if (m->idiag_inode == 0 || m->idiag_state == TCP_TIME_WAIT ||
                 m->idiag_state == TCP_CLOSE)
          found = Found::kReleased;
        else
          found = Found::kHeld;
      }
    }
  }
  ::close(fd);
  return found;
}

// Serves as a context key by its address; the value is not read.
const char kClientSocketKey = 0;

}  // namespace

SocketHold HoldOf(const SocketEnds& s) {
  base::IPAddr l = s.local.Addr().Unmap(), r = s.remote.Addr().Unmap();
  if (!l.IsValid() || !r.IsValid() || l.Is4() != r.Is4()) return SocketHold::kUnknown;
  switch (lookUp({l, s.local.Port()}, {r, s.remote.Port()}, l.Is4())) {
    case Found::kHeld:
      return SocketHold::kHeld;
    case Found::kReleased:
      return SocketHold::kReleased;
    case Found::kAbsent:
      return l.IsLoopback() || l == r ? SocketHold::kReleased : SocketHold::kUnknown;
    case Found::kFailed:
      break;
  }
  return SocketHold::kUnknown;
}

std::optional<SocketEnds> PeerOf(const Conn& c) {
  auto local = base::ParseAddrPort(c.LocalAddr().address);
  auto remote = base::ParseAddrPort(c.RemoteAddr().address);
  if (!local || !remote) return std::nullopt;
  return SocketEnds{*remote, *local};
}

base::Context WithClientSocket(const base::Context& ctx, const SocketEnds& s) {
  return ctx.WithValue(&kClientSocketKey, s);
}

std::optional<SocketEnds> ClientSocketOf(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kClientSocketKey);
  if (!v) return std::nullopt;
  // The pointer form yields null for a value of another type, where the reference form would
  // throw.
  const auto* s = std::any_cast<SocketEnds>(v);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace netio
