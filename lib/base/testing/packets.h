// Packets as a program that may open raw sockets makes them: whole IPv4
// datagrams and ICMP errors of the test's own choosing, sent as written.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace testpkt {

// The internet checksum.
inline uint16_t InetSum(std::string_view b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint8_t(b[i]) << 8 | uint8_t(b[i + 1]);
  if (b.size() % 2) sum += uint8_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

inline std::string Be16(uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }

inline sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// A whole IPv4 UDP datagram (its UDP checksum left out, which IPv4 allows).
inline std::string UdpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                             std::string_view payload) {
  in_addr s{}, d{};
  inet_pton(AF_INET, src, &s);
  inet_pton(AF_INET, dst, &d);
  std::string ip = std::string("\x45\x00", 2) + Be16(uint16_t(28 + payload.size())) +
                   std::string("\x00\x00\x40\x00\x40\x11\x00\x00", 8) +
                   std::string(reinterpret_cast<const char*>(&s), 4) +
                   std::string(reinterpret_cast<const char*>(&d), 4);
  std::string sum = Be16(InetSum(ip));
  ip[10] = sum[0];
  ip[11] = sum[1];
  return ip + Be16(sport) + Be16(dport) + Be16(uint16_t(8 + payload.size())) + Be16(0) +
         std::string(payload);
}

// sendto's answer for a whole IPv4 packet sent as written to dst, with the
// socket mark when not 0 and out of the device dev when one is named: 0, or
// the errno (EPERM when a filter drops it).
inline int RawSend(const std::string& packet, const char* dst, uint32_t mark = 0,
                   const char* dev = nullptr) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return errno;
  if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (dev) ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, socklen_t(std::strlen(dev)));
  sockaddr_in sa = Addr(dst, 0);
  int rc =
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = rc < 0 ? errno : 0;
  ::close(fd);
  return e;
}

// sendto's answer for an ICMP "port unreachable" to dst that quotes the
// packet, sent out of the device dev.
inline int IcmpUnreachableSend(const std::string& quoted, const char* dst, const char* dev) {
  std::string msg = std::string("\x03\x03\x00\x00\x00\x00\x00\x00", 8) + quoted;
  std::string sum = Be16(InetSum(msg));
  msg[2] = sum[0];
  msg[3] = sum[1];
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return errno;
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, socklen_t(std::strlen(dev)));
  sockaddr_in sa = Addr(dst, 0);
  int rc = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = rc < 0 ? errno : 0;
  ::close(fd);
  return e;
}

}  // namespace testpkt
