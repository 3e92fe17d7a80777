// IP Helper's socket-owner tables: the extended TCP and UDP tables (every
// socket with its owning process id) and SetTcpEntry, which ends a TCP
// connection. The tables come back as the platform lays them out in memory
// (a 32-bit row count, then fixed-size rows), so callers parse bytes exactly as
// they would on Windows; EmulatedIpHelperTables keeps the sockets in memory for
// tests and for running here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace win {

// Error codes as the platform returns them.
constexpr uint32_t kNoError = 0;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorNotFound = 1168;

// Address families as the platform numbers them.
constexpr uint32_t kAfInet = 2;
constexpr uint32_t kAfInet6 = 23;

// Table classes.
constexpr uint32_t kTcpTableOwnerPidAll = 5;
constexpr uint32_t kUdpTableOwnerPid = 1;

// TCP states (MIB_TCP_STATE).
constexpr uint32_t kTcpStateClosed = 1;
constexpr uint32_t kTcpStateListen = 2;
constexpr uint32_t kTcpStateSynSent = 3;
constexpr uint32_t kTcpStateEstab = 5;
constexpr uint32_t kTcpStateTimeWait = 11;
constexpr uint32_t kTcpStateDeleteTcb = 12;

// Row sizes of the owner tables.
constexpr uint32_t kTcpRowOwnerPidSize = 24;   // MIB_TCPROW_OWNER_PID
constexpr uint32_t kTcp6RowOwnerPidSize = 56;  // MIB_TCP6ROW_OWNER_PID
constexpr uint32_t kUdpRowOwnerPidSize = 12;   // MIB_UDPROW_OWNER_PID
constexpr uint32_t kUdp6RowOwnerPidSize = 28;  // MIB_UDP6ROW_OWNER_PID

// MIB_TCPROW as stored: addresses in network byte order as they lie in
// memory, ports in network byte order in the low 16 bits.
struct MibTcpRow {
  uint32_t dwState = 0;
  uint32_t dwLocalAddr = 0;
  uint32_t dwLocalPort = 0;
  uint32_t dwRemoteAddr = 0;
  uint32_t dwRemotePort = 0;
};

class IpHelperTables {
 public:
  virtual ~IpHelperTables() = default;
  // Fills table with the TCP owner table of family af. *size holds the
  // buffer's size on entry; when the table does not fit, the call returns
  // kErrorInsufficientBuffer and sets *size to the size needed. On success
  // *size is the number of bytes written.
  virtual uint32_t GetExtendedTcpTable(uint8_t* table, uint32_t* size, bool order, uint32_t af,
                                       uint32_t tableClass) = 0;
  virtual uint32_t GetExtendedUdpTable(uint8_t* table, uint32_t* size, bool order, uint32_t af,
                                       uint32_t tableClass) = 0;
  // With dwState kTcpStateDeleteTcb, ends the IPv4 connection the row names.
  virtual uint32_t SetTcpEntry(const MibTcpRow& row) = 0;
};

// An in-memory host's sockets. Addresses are 16 bytes; an IPv4 socket uses
// the first four. Safe for use from several tasks.
class EmulatedIpHelperTables : public IpHelperTables {
 public:
  struct TcpSocket {
    uint32_t af = kAfInet;
    std::array<uint8_t, 16> localAddr{};
    uint16_t localPort = 0;
    std::array<uint8_t, 16> remoteAddr{};
    uint16_t remotePort = 0;
    uint32_t state = kTcpStateEstab;
    uint32_t pid = 0;
  };
  struct UdpSocket {
    uint32_t af = kAfInet;
    std::array<uint8_t, 16> localAddr{};
    uint16_t localPort = 0;
    uint32_t pid = 0;
  };

  uint32_t GetExtendedTcpTable(uint8_t* table, uint32_t* size, bool order, uint32_t af,
                               uint32_t tableClass) override;
  uint32_t GetExtendedUdpTable(uint8_t* table, uint32_t* size, bool order, uint32_t af,
                               uint32_t tableClass) override;
  uint32_t SetTcpEntry(const MibTcpRow& row) override;

  // Seeding. Addresses are text ("10.0.0.2", "::"); the family follows from
  // the text. Returns false for an address that does not parse.
  bool AddTcp(const std::string& local, uint16_t localPort, const std::string& remote,
              uint16_t remotePort, uint32_t state, uint32_t pid);
  bool AddUdp(const std::string& local, uint16_t localPort, uint32_t pid);
  void Clear();

  // Inspection.
  std::vector<TcpSocket> Tcp();
  std::vector<UdpSocket> Udp();
  // Number of table calls so far, per protocol ("tcp" or "udp").
  int Calls(const std::string& proto);

  // Faults: SetTcpEntry fails with kErrorAccessDenied while not elevated; a
  // failing family answers every table call of that family with the code.
  void SetElevated(bool elevated);
  void FailFamily(uint32_t af, uint32_t code);
  // Called at the start of every table call, without the lock held (a test
  // can add sockets here to make the table grow between calls).
  void OnTableCall(std::function<void(const std::string& proto, uint32_t af)> fn);

 private:
  uint32_t fill(const std::string& proto, uint8_t* table, uint32_t* size, uint32_t af,
                uint32_t tableClass);

  std::mutex mu_;  // guards everything below
  std::vector<TcpSocket> tcp_;
  std::vector<UdpSocket> udp_;
  int tcpCalls_ = 0;
  int udpCalls_ = 0;
  bool elevated_ = true;
  uint32_t fail4_ = kNoError;
  uint32_t fail6_ = kNoError;
  std::function<void(const std::string&, uint32_t)> onCall_;
};

// The process's IP Helper: the emulated host's.
IpHelperTables& SystemIpHelperTables();
EmulatedIpHelperTables& EmulatedHostIpHelperTables();

}  // namespace win
