/*
 * Keeps TCP and UDP sockets in memory and serializes them into the byte layout of the Windows
 * owner tables. Both table calls check their class and then go through fill, which runs the hook,
 * applies injected failures and builds the rows of one family. SetTcpEntry removes a socket from
 * the same list, so later reads no longer show it. One mutex guards the lists, counters, failure
 * codes and hook.
 */
#include "lib/win/iphelper_tables.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace win {
namespace {

// IPv4 is tried first. The family stored is the Windows number, which need not equal the AF_INET6
// passed to inet_pton. Zeroing out first leaves the last 12 bytes zero for an IPv4 address.
bool parseAddr(const std::string& text, uint32_t& af, std::array<uint8_t, 16>& out) {
  out.fill(0);
  if (inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
    af = kAfInet;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) {
    af = kAfInet6;
    return true;
  }
  return false;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Ports lie in network byte order in the low 16 bits of a 32-bit field.
void putPort(std::vector<uint8_t>& b, size_t at, uint16_t port) {
  // Port 443 is 0x01BB, so the bytes written are 01 BB whatever the machine's byte order. The
  // field's upper two bytes stay as they were, zero in a freshly resized row.
  b[at] = uint8_t(port >> 8);
  b[at + 1] = uint8_t(port);
}

}  // namespace

uint32_t EmulatedIpHelperTables::GetExtendedTcpTable(uint8_t* table, uint32_t* size, bool order,
                                                     uint32_t af, uint32_t tableClass) {
  if (tableClass != kTcpTableOwnerPidAll) return kErrorInvalidParameter;
  return fill("tcp", table, size, af, tableClass);
}

uint32_t EmulatedIpHelperTables::GetExtendedUdpTable(uint8_t* table, uint32_t* size, bool order,
                                                     uint32_t af, uint32_t tableClass) {
  if (tableClass != kUdpTableOwnerPid) return kErrorInvalidParameter;
  return fill("udp", table, size, af, tableClass);
}

uint32_t EmulatedIpHelperTables::fill(const std::string& proto, uint8_t* table, uint32_t* size,
                                      uint32_t af, uint32_t tableClass) {
  // The hook is copied under the lock and run after its release. mu_ is not recursive, so a hook
  // that calls AddTcp would deadlock if it were still held.
  std::function<void(const std::string&, uint32_t)> hook;
  {
    std::lock_guard lock(mu_);
    hook = onCall_;
  }
  if (hook) hook(proto, af);

  // Locking again after the hook lets this read include the sockets it added. The call is counted
  // before the checks below, so failed calls count too, except those refused earlier for their
  // table class.
  std::lock_guard lock(mu_);
  (proto == "tcp" ? tcpCalls_ : udpCalls_)++;
  if (size == nullptr || (af != kAfInet && af != kAfInet6)) return kErrorInvalidParameter;
  uint32_t fail = af == kAfInet ? fail4_ : fail6_;
  if (fail != kNoError) return fail;

  // The first four bytes are reserved for the row count, which is known only after the loop.
  std::vector<uint8_t> out(4);
  uint32_t count = 0;
  if (proto == "tcp") {
    for (const TcpSocket& s : tcp_) {
      if (s.af != af) continue;
      size_t at = out.size();
      if (af == kAfInet) {
        out.resize(at + kTcpRowOwnerPidSize);
        put32(out, at, s.state);
        std::memcpy(out.data() + at + 4, s.localAddr.data(), 4);
        putPort(out, at + 8, s.localPort);
        std::memcpy(out.data() + at + 12, s.remoteAddr.data(), 4);
        putPort(out, at + 16, s.remotePort);
        put32(out, at + 20, s.pid);
      } else {
        // resize zero-fills the new row, so the scope id fields at offsets 16 and 40, which
        // nothing here writes, read as zero. Unlike the IPv4 row, state comes after the addresses.
        out.resize(at + kTcp6RowOwnerPidSize);
        std::memcpy(out.data() + at, s.localAddr.data(), 16);
        putPort(out, at + 20, s.localPort);
        std::memcpy(out.data() + at + 24, s.remoteAddr.data(), 16);
        putPort(out, at + 44, s.remotePort);
        put32(out, at + 48, s.state);
        put32(out, at + 52, s.pid);
      }
      count++;
    }
  } else {
    for (const UdpSocket& s : udp_) {
      if (s.af != af) continue;
      size_t at = out.size();
      if (af == kAfInet) {
        out.resize(at + kUdpRowOwnerPidSize);
        std::memcpy(out.data() + at, s.localAddr.data(), 4);
        putPort(out, at + 4, s.localPort);
        put32(out, at + 8, s.pid);
      } else {
        out.resize(at + kUdp6RowOwnerPidSize);
        std::memcpy(out.data() + at, s.localAddr.data(), 16);
        putPort(out, at + 20, s.localPort);
        put32(out, at + 24, s.pid);
      }
      count++;
    }
  }
  put32(out, 0, count);
  // Two IPv4 TCP sockets need 4 + 2 * 24 = 52 bytes. A null table always lands here, even with no
  // rows, where the size is 4. The table can grow before the next call, so callers should be ready
  // to retry.
  if (table == nullptr || *size < out.size()) {
    *size = uint32_t(out.size());
    return kErrorInsufficientBuffer;
  }
  std::memcpy(table, out.data(), out.size());
  *size = uint32_t(out.size());
  return kNoError;
}

uint32_t EmulatedIpHelperTables::SetTcpEntry(const MibTcpRow& row) {
  std::lock_guard lock(mu_);
  if (row.dwState != kTcpStateDeleteTcb) return kErrorInvalidParameter;
  if (!elevated_) return kErrorAccessDenied;
  // Reverses putPort by reading the first two bytes in memory order: 01 BB gives 443.
  auto port = [](uint32_t field) {
    uint8_t b[4];
    std::memcpy(b, &field, 4);
    return uint16_t(b[0] << 8 | b[1]);
  };
  auto it = std::find_if(tcp_.begin(), tcp_.end(), [&](const TcpSocket& s) {
    return s.af == kAfInet && std::memcmp(s.localAddr.data(), &row.dwLocalAddr, 4) == 0 &&
           s.localPort == port(row.dwLocalPort) &&
           std::memcmp(s.remoteAddr.data(), &row.dwRemoteAddr, 4) == 0 &&
           s.remotePort == port(row.dwRemotePort);
  });
  if (it == tcp_.end()) return kErrorNotFound;
  // Only the first match goes; a duplicate added with the same addresses and ports stays for
  // another call.
  tcp_.erase(it);
  return kNoError;
}

bool EmulatedIpHelperTables::AddTcp(const std::string& local, uint16_t localPort,
                                    const std::string& remote, uint16_t remotePort, uint32_t state,
                                    uint32_t pid) {
  TcpSocket s;
  uint32_t raf = 0;
  // Both ends must share a family, since a row has a single address width. Nothing is stored on
  // failure.
  if (!parseAddr(local, s.af, s.localAddr) || !parseAddr(remote, raf, s.remoteAddr) ||
      raf != s.af) {
    return false;
  }
  s.localPort = localPort;
  s.remotePort = remotePort;
  s.state = state;
  s.pid = pid;
  std::lock_guard lock(mu_);
  tcp_.push_back(s);
  return true;
}

bool EmulatedIpHelperTables::AddUdp(const std::string& local, uint16_t localPort, uint32_t pid) {
  UdpSocket s;
  if (!parseAddr(local, s.af, s.localAddr)) return false;
  s.localPort = localPort;
  s.pid = pid;
  std::lock_guard lock(mu_);
  udp_.push_back(s);
  return true;
}

void EmulatedIpHelperTables::Clear() {
  std::lock_guard lock(mu_);
  tcp_.clear();
  udp_.clear();
}

std::vector<EmulatedIpHelperTables::TcpSocket> EmulatedIpHelperTables::Tcp() {
  std::lock_guard lock(mu_);
  return tcp_;
}

std::vector<EmulatedIpHelperTables::UdpSocket> EmulatedIpHelperTables::Udp() {
  std::lock_guard lock(mu_);
  return udp_;
}

int EmulatedIpHelperTables::Calls(const std::string& proto) {
  std::lock_guard lock(mu_);
  // Any name other than "udp" reads the TCP counter.
  return proto == "udp" ? udpCalls_ : tcpCalls_;
}

void EmulatedIpHelperTables::SetElevated(bool elevated) {
  std::lock_guard lock(mu_);
  elevated_ = elevated;
}

void EmulatedIpHelperTables::FailFamily(uint32_t af, uint32_t code) {
  std::lock_guard lock(mu_);
  (af == kAfInet ? fail4_ : fail6_) = code;
}

void EmulatedIpHelperTables::OnTableCall(
    std::function<void(const std::string& proto, uint32_t af)> fn) {
  std::lock_guard lock(mu_);
  onCall_ = std::move(fn);
}

EmulatedIpHelperTables& EmulatedHostIpHelperTables() {
  // Never deleted, so the reference stays valid even while other static objects are destroyed at
  // exit.
  static EmulatedIpHelperTables* host = new EmulatedIpHelperTables();
  return *host;
}

IpHelperTables& SystemIpHelperTables() { return EmulatedHostIpHelperTables(); }

}  // namespace win
