// The Linux TUN device's offloads. Opened with IFF_VNET_HDR, every packet
// read or written carries a virtio_net_hdr in front of it; with TUNSETOFFLOAD
// the kernel then hands TCP segments of up to 64 KiB with a partial checksum
// (TSO as if the device were a NIC) and takes segments as large, cutting them
// itself (GSO). A bulk transfer then crosses the device, and the kernel's TCP,
// in a few large packets instead of one pass per MTU-sized packet.
//
// Large segments exist only between the device and its reader: the MSS on
// the wire stays what the MTU allows, and a segment written with a gso_size
// is cut into pieces of that many payload bytes.
//
// The header is in the host's byte order (a legacy virtio header on a TUN
// device that was not switched to a fixed one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace netio::tun {

// The largest packet the device hands or takes: an IPv4 datagram's limit,
// which the kernel's default GSO size for a TUN device stays below.
inline constexpr size_t kMaxSegment = 65535;

// What TUNSETIFF and TUNSETOFFLOAD gave.
struct Mode {
  bool vnet_hdr = false;  // every read and write carries the virtio header
  bool offloads = false;  // the kernel hands and takes large TCP segments
};

// TUNSETIFF on a fresh /dev/net/tun descriptor for a layer-3 device named
// name (created when absent), asking for the virtio header and the TCP
// offloads, and without them where the kernel refuses. 0 on success, or the
// errno of TUNSETIFF.
int Attach(int fd, const std::string& name, Mode* mode);

// The virtio_net_hdr, in the host's byte order.
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);

// Makes a packet the device handed a plain IP packet: a partial checksum is
// completed (the field holds the pseudo-header's sum; the rest is summed
// here) unless the reader trusts the kernel's (complete_checksum false),
// and the IP length of a large segment is made to cover it. False when the
// header describes what a reader cannot take (a checksum place outside the
// packet, a segmentation kind other than TCP); drop such a packet.
bool FinishReceived(const VnetHeader& h, std::span<uint8_t> packet, bool complete_checksum = true);

// The header to write in front of packet, a plain IP packet. With gso_size,
// a TCP segment whose payload is longer than that goes out as one large
// segment that the kernel cuts: its checksum field (complete, partial or
// not filled in) is made the partial one the kernel expects and completes.
// Anything else goes out as it is, its checksums complete.
VnetHeader HeaderFor(std::span<uint8_t> packet, uint16_t gso_size);

// Whether the kernel computed or checked the transport checksum of a packet
// it handed with this header (a partial one, which FinishReceived completes,
// or one it validated).
bool ChecksumVouched(const VnetHeader& h);

// One packet from the device into buf (the virtio header, when there is one,
// read apart and applied): the packet's length, 0 for a packet dropped by
// FinishReceived, or -1 with errno set. A reader that passes checksummed
// trusts the kernel's checksums: it learns whether the kernel vouched for
// the packet's, and such a packet's partial checksum is left as it is (no
// pass over the packet); without it, every checksum is completed.
long Read(int fd, const Mode& mode, std::span<uint8_t> buf, bool* checksummed = nullptr);
// One packet (or large segment, see HeaderFor) to the device: as write(2).
long Write(int fd, const Mode& mode, std::span<uint8_t> packet, uint16_t gso_size = 0);

}  // namespace netio::tun
