/*
 * Moves IP packets between a TUN descriptor and the caller, translating the virtio header that may
 * travel in front of them. Attach comes first: it fills the Mode that Read and Write rely on. On
 * the way in, Read splits the header off and FinishReceived repairs lengths and checksums in
 * place. On the way out, HeaderFor describes a long TCP packet as one for the kernel to cut, and
 * rewrites its checksum field.
 */
#include "lib/netio/tun_offload.h"

#include "lib/netio/checksum.h"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace netio::tun {

namespace {

constexpr uint8_t kProtoTCP = 6;

// virtio_net_hdr's values (linux/virtio_net.h, which C++ cannot include: a
// member there is named "class").
constexpr uint8_t kNeedsCsum = 1, kDataValid = 2;
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Where the TCP header of an IP packet starts, or 0 when it is no TCP
// packet we can describe (IPv6 extension headers included).
size_t tcpOffset(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  size_t off = 0;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20 || p[9] != kProtoTCP) return 0;
    off = (p[0] & 0x0f) * 4u;
    // The mask covers the more-fragments bit (0x2000) and the 13-bit offset but not
    // don't-fragment, so 0x4000 passes while 0x2000 or a nonzero offset returns 0.
    if (off < 20 || (load16(&p[6]) & 0x3fff) != 0) return 0;  // a fragment
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40 || p[6] != kProtoTCP) return 0;
    off = 40;
  } else {
    return 0;
  }
  if (p.size() < off + 20) return 0;
  return off;
}

}  // namespace

int Attach(int fd, const std::string& name, Mode* mode) {
  *mode = {};
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) return errno;
    return 0;
  }
  // Set before the calls below: from here on packets carry the header, whatever becomes of the
  // offloads.
  mode->vnet_hdr = true;
  int size = sizeof(VnetHeader);
  if (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
    // The header stays at the kernel's default, which is ours; refuse the
    // offloads anyway rather than guess at a layout.
    return 0;
  }
  unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  mode->offloads = ioctl(fd, TUNSETOFFLOAD, flags) == 0;
  return 0;
}

bool FinishReceived(const VnetHeader& h, std::span<uint8_t> p, bool complete_checksum) {
  // The ECN bit only modifies the kind: 0x81 is still TCP over IPv4.
  uint8_t gso = h.gso_type & ~kGsoEcn;
  if (gso != kGsoNone && gso != kGsoTcpV4 && gso != kGsoTcpV6) return false;
  if (gso != kGsoNone) {
    if (tcpOffset(p) == 0) return false;
    // The lengths of a large segment cover all of it.
    if ((p[0] >> 4) == 4) {
      if (load16(&p[2]) != p.size()) {
        size_t hl = (p[0] & 0x0f) * 4u;
        store16(&p[2], static_cast<uint16_t>(p.size()));
        // The checksum field lies inside the summed header, so it must be zero while the new sum
        // is taken.
        store16(&p[10], 0);
        store16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, p.first(hl)))));
      }
    } else if (load16(&p[4]) != p.size() - 40) {
      store16(&p[4], static_cast<uint16_t>(p.size() - 40));
    }
  }
  if (h.flags & kNeedsCsum) {
    // Added as size_t, so that two 16-bit fields cannot wrap. In a 152-byte packet, start 142 and
    // offset 16 give 158, and 158 + 2 > 152 refuses it.
    size_t start = h.csum_start, at = size_t(h.csum_start) + h.csum_offset;
    if (start >= p.size() || at + 2 > p.size()) return false;
    if (!complete_checksum) return true;
    // The field holds the pseudo-header's sum: the rest completes it.
    uint16_t sum = ChecksumFold(ChecksumAdd(0, p.subspan(start)));
    store16(&p[at], static_cast<uint16_t>(~sum));
  }
  return true;
}

VnetHeader HeaderFor(std::span<uint8_t> p, uint16_t gso_size) {
  VnetHeader h;
  if (gso_size == 0) return h;
  size_t ip = tcpOffset(p);
  if (ip == 0) return h;
  size_t tcp_hl = (p[ip + 12] >> 4) * 4u;
  // Equal is not enough: 1448 payload bytes with a gso_size of 1448 are one piece and keep the
  // empty header, while 1449 are cut.
  if (tcp_hl < 20 || p.size() < ip + tcp_hl || p.size() - ip - tcp_hl <= gso_size) return h;
  bool v4 = (p[0] >> 4) == 4;
  h.flags = kNeedsCsum;
  h.gso_type = v4 ? kGsoTcpV4 : kGsoTcpV6;
  h.hdr_len = static_cast<uint16_t>(ip + tcp_hl);
  h.gso_size = gso_size;
  h.csum_start = static_cast<uint16_t>(ip);
  h.csum_offset = 16;
  // The partial checksum: the pseudo-header's sum only, not complemented.
  uint32_t len = static_cast<uint32_t>(p.size() - ip);
  uint64_t sum = v4 ? ChecksumAdd(0, p.subspan(12, 8)) : ChecksumAdd(0, p.subspan(8, 32));
  // The pseudo-header's protocol and length as 16-bit words: a length of 14612 adds 6 + 0 + 14612.
  sum += kProtoTCP + (len >> 16) + (len & 0xffff);
  store16(&p[ip + 16], ChecksumFold(sum));
  return h;
}

bool ChecksumVouched(const VnetHeader& h) { return h.flags & (kNeedsCsum | kDataValid); }

long Read(int fd, const Mode& mode, std::span<uint8_t> buf, bool* checksummed) {
  if (checksummed) *checksummed = false;
  if (!mode.vnet_hdr) return ::read(fd, buf.data(), buf.size());
  VnetHeader h;
  iovec iov[2] = {{&h, sizeof h}, {buf.data(), buf.size()}};
  ssize_t n = ::readv(fd, iov, 2);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < sizeof h) return 0;
  auto p = buf.first(static_cast<size_t>(n) - sizeof h);
  if (!FinishReceived(h, p, /*complete_checksum=*/checksummed == nullptr)) return 0;
  // Reached only by an accepted packet, so the flag stays false for a dropped one.
  if (checksummed) *checksummed = ChecksumVouched(h);
  return static_cast<long>(p.size());
}

long Write(int fd, const Mode& mode, std::span<uint8_t> packet, uint16_t gso_size) {
  if (!mode.vnet_hdr) return ::write(fd, packet.data(), packet.size());
  // Without the offloads gso_size is ignored and the packet goes out whole behind a zero header.
  VnetHeader h = mode.offloads ? HeaderFor(packet, gso_size) : VnetHeader{};
  iovec iov[2] = {{&h, sizeof h}, {packet.data(), packet.size()}};
  ssize_t n = ::writev(fd, iov, 2);
  if (n < 0) return -1;
  // The caller counts packet bytes: 1510 written for a 1500-byte packet are reported as 1500.
  return static_cast<long>(static_cast<size_t>(n) > sizeof h ? n - sizeof h : 0);
}

}  // namespace netio::tun
