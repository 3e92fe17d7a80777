/*
 * Builds whole IP packets from the inside out: a UDP or ICMP body first, then an IP header around
 * it. The checksum helpers sum big-endian 16-bit words and fold the result, so a checksum field
 * has to be zero while it is being summed.
 */
#include "lib/awg/testing/packets.h"

#include <cstring>

#include "lib/awg/netaddr.h"

namespace awg::testing {
namespace {

// acc lets a sum continue from an earlier one, as the IPv6 pseudo-header needs. An odd last byte
// counts as the high half of a word, so only the last piece of a sum may have odd length.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) acc += uint32_t(p[n - 1]) << 8;
  return acc;
}
// Adds the carries back in until 16 bits remain, then inverts. 0x1ffff becomes 0x10000, then 1,
// and returns 0xfffe, so one round would not be enough.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(~acc);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

std::vector<uint8_t> ip4(std::string_view src, std::string_view dst, uint8_t proto,
                         const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  put16(&p[2], uint16_t(p.size()));
  p[8] = 64;
  p[9] = proto;
  memcpy(&p[12], ParseAddr(src)->bytes.data(), 4);
  memcpy(&p[16], ParseAddr(dst)->bytes.data(), 4);
  // Done once the other header fields are set and while bytes 10 and 11 are still zero. It covers
  // the header only, so the payload can follow.
  put16(&p[10], fold(sum16(p.data(), 20)));
  memcpy(&p[20], payload.data(), payload.size());
  return p;
}

// payload is taken by value because its checksum is written into it at checksum_at. IPv6 has no
// header checksum, so this one also covers the addresses.
std::vector<uint8_t> ip6(std::string_view src, std::string_view dst, uint8_t proto,
                         std::vector<uint8_t> payload, size_t checksum_at) {
  std::vector<uint8_t> p(40 + payload.size());
  p[0] = 0x60;
  put16(&p[4], uint16_t(payload.size()));
  p[6] = proto;
  p[7] = 64;
  memcpy(&p[8], ParseAddr(src)->bytes.data(), 16);
  memcpy(&p[24], ParseAddr(dst)->bytes.data(), 16);
  // Pseudo-header: addresses, length, next header.
  uint32_t acc = sum16(&p[8], 32);
  // Length and protocol are added as plain numbers, which equals summing their zero-extended
  // pseudo-header fields for payloads below 65536 bytes.
  acc += uint32_t(payload.size());
  acc += proto;
  put16(&payload[checksum_at], fold(sum16(payload.data(), payload.size(), acc)));
  memcpy(&p[40], payload.data(), payload.size());
  return p;
}

// Bytes 6 and 7, the checksum, stay zero for the caller to fill or leave.
std::vector<uint8_t> udpBody(uint16_t sport, uint16_t dport, std::string_view payload) {
  std::vector<uint8_t> u(8 + payload.size());
  put16(&u[0], sport);
  put16(&u[2], dport);
  put16(&u[4], uint16_t(u.size()));
  memcpy(&u[8], payload.data(), payload.size());
  return u;
}

}  // namespace

std::vector<uint8_t> UDP4(std::string_view src, std::string_view dst, uint16_t sport,
                          uint16_t dport, std::string_view payload) {
  return ip4(src, dst, 17, udpBody(sport, dport, payload));  // checksum 0: none, allowed in IPv4
}

std::vector<uint8_t> UDP6(std::string_view src, std::string_view dst, uint16_t sport,
                          uint16_t dport, std::string_view payload) {
  return ip6(src, dst, 17, udpBody(sport, dport, payload), 6);
}

std::vector<uint8_t> Echo4(std::string_view src, std::string_view dst, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> icmp(8 + 16, 0xab);
  icmp[0] = 8;
  icmp[1] = 0;
  // The 0xab fill also reached the checksum field, which must be cleared before summing.
  icmp[2] = icmp[3] = 0;
  put16(&icmp[4], id);
  put16(&icmp[6], seq);
  put16(&icmp[2], fold(sum16(icmp.data(), icmp.size())));
  return ip4(src, dst, 1, icmp);
}

std::vector<uint8_t> Echo6(std::string_view src, std::string_view dst, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> icmp(8 + 16, 0xab);
  icmp[0] = 128;
  icmp[1] = 0;
  icmp[2] = icmp[3] = 0;
  put16(&icmp[4], id);
  put16(&icmp[6], seq);
  // Unlike in Echo4, the checksum is left to ip6, since ICMPv6 includes the pseudo-header; 2 is
  // its offset in the body.
  return ip6(src, dst, 58, icmp, 2);
}

}  // namespace awg::testing
