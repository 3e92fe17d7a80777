// Waiting on a network namespace's kernel state from tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace testns {

namespace detail {

// A NETLINK_ROUTE socket of namespace ns joined to groups; -1 on failure. The
// socket keeps its namespace after the task that opened it leaves.
inline int openRoute(const std::string& ns, uint32_t groups) {
  int fd = -1;
  std::thread t([&] {
    int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    bool in = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!in) return;
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  t.join();
  return fd;
}

// The kind of route (RTN_*) the kernel picks for dst, or -1.
inline int routeType(int fd, int family, const void* dst, size_t len) {
  struct {
    nlmsghdr h;
    rtmsg r;
    char attrs[64];
  } req{};
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = static_cast<uint8_t>(family);
  req.r.rtm_dst_len = static_cast<uint8_t>(len * 8);
  auto* a = reinterpret_cast<rtattr*>(req.attrs);
  a->rta_type = RTA_DST;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(a), dst, len);
  req.h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_ALIGN(a->rta_len));
  if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) return -1;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(rtmsg))) || h->nlmsg_type != RTM_NEWROUTE)
    return -1;
  return reinterpret_cast<rtmsg*>(NLMSG_DATA(h))->rtm_type;
}

}  // namespace detail

// Waits until the kernel of namespace ns takes packets to addr (an address
// just given to one of its devices) as its own. For IPv6 the address's local
// route is added after "ip addr add" returns, by the kernel's address work:
// until then a packet to the address is dropped as one to forward. Returns ""
// or what went wrong; the bound only turns a hang into a failure.
inline std::string WaitLocal(const std::string& ns, const std::string& addr,
                             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  unsigned char raw[16];
  int family = AF_INET6;
  size_t len = 16;
  if (::inet_pton(AF_INET6, addr.c_str(), raw) != 1) {
    if (::inet_pton(AF_INET, addr.c_str(), raw) != 1) return "not an address: " + addr;
    family = AF_INET;
    len = 4;
  }
  // Listen before asking, so that a route added in between still wakes us.
  int events = detail::openRoute(ns, RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  int query = detail::openRoute(ns, 0);
  std::string err;
  auto deadline = std::chrono::steady_clock::now() + bound;
  if (events < 0 || query < 0) err = "netlink in " + ns + ": " + std::strerror(errno);
  while (err.empty()) {
    if (detail::routeType(query, family, raw, len) == RTN_LOCAL) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{events, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      err = "the kernel in " + ns + " never took " + addr + " as its own";
      break;
    }
    char buf[16384];
    for (;;) {  // drain; a lost notification (ENOBUFS) only means: ask again
      ssize_t n = ::recv(events, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && errno == ENOBUFS)) break;
    }
  }
  if (events >= 0) ::close(events);
  if (query >= 0) ::close(query);
  return err;
}

}  // namespace testns
