// UDP segmentation offload (UDP_SEGMENT): one message whose payload the
// kernel cuts into datagrams of one size, the last possibly shorter. Shared
// by the sockets that send datagrams in batches.
#pragma once

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base {

// What one segmented message may carry: the kernel's oldest segment limit,
// and a payload that fits one IPv4 datagram.
inline constexpr size_t kMaxUdpSegments = 64;
inline constexpr size_t kMaxUdpSegmentedBytes = 65000;

// How many datagrams from the front (n of them, the i-th size(i) bytes long)
// go as one message: those of the first's size, then at most one shorter.
template <typename Size>
size_t UdpSegmentRun(size_t n, Size size) {
  if (n == 0) return 0;
  size_t seg = size(0);
  if (seg == 0 || seg > UINT16_MAX) return 1;
  size_t k = 1, total = seg;
  n = std::min(n, kMaxUdpSegments);
  while (k < n && total + size(k) <= kMaxUdpSegmentedBytes) {
    size_t s = size(k);
    if (s > seg || s == 0) break;
    total += s;
    k++;
    if (s < seg) break;
  }
  return k;
}

// The control message asking for segments of one size, set on a message.
struct UdpSegmentControl {
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(uint16_t))] = {};
  void Attach(msghdr& m, uint16_t size) {
    m.msg_control = buf;
    m.msg_controllen = sizeof buf;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
};

// Whether a failed segmented send says the path cannot take segments (no
// checksum offload, a segment over its MTU, an old kernel), so that the
// same datagrams may go one per message.
inline bool UdpSegmentsRefused(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE || err == EOPNOTSUPP ||
         err == ENOPROTOOPT;
}

}  // namespace base
