// lib/awg: a user-space WireGuard device (AmneziaWG when its obfuscation keys
// are set), configured and read through the WireGuard UAPI text. The caller
// supplies both sides of the device: a PacketDevice on the inner side (IP
// packets in and out) and a Bind on the outer side (UDP datagrams). The device
// owns both once created and closes them in Close.
//
// Read first: the WireGuard whitepaper (sections 5 and 6) and the
// cross-platform UAPI page, https://www.wireguard.com/xplatform/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/awg/netaddr.h"
#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace awg {

// Texts that callers match in the device's log lines and errors. They are part
// of the interface: change them only together with their readers.
inline constexpr std::string_view kTextHandshakeDidNotComplete = "handshake did not complete";
inline constexpr std::string_view kTextBindClosed = "awg: bind closed";
inline constexpr std::string_view kTextDeviceClosed = "awg: device closed";

// "awg: handshake did not complete": the latest handshake gave up after
// every retry (see Device::HandshakeError).
extern const base::Error ErrHandshakeDidNotComplete;
// Returned by a ReceiveFunc once its Bind is closed, and by Send after Close.
extern const base::Error ErrBindClosed;
// Returned by device operations after Close.
extern const base::Error ErrDeviceClosed;

// Events that a PacketDevice reports on its channel.
enum class Event : uint8_t { kUp, kDown, kMTUUpdate };

// The inner side: where plaintext IP packets come from and go to. Read is
// called from one device task, Write from the device's receiving tasks (one
// at a time per task), Close once by the device.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual std::string Name() = 0;
  virtual int MTU() = 0;
  // The most packets one Read or Write call handles.
  virtual size_t BatchSize() = 0;
  virtual base::Chan<Event>& Events() = 0;
  // Blocks for the next packets. Copies each into bufs[i] from offset on and
  // sets sizes[i]; returns the count (at least 1). After Close: an error.
  virtual base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs,
                                    std::span<size_t> sizes, size_t offset) = 0;
  // Takes one IP packet per buffer, from offset on; returns the count taken.
  virtual base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual void Close() = 0;
};

// Where the peer is reached: an IP address and UDP port.
using Endpoint = AddrPort;

// Blocks for the next datagrams of one socket: fills bufs[i], sizes[i] and
// eps[i] (the sender) and returns the count. After the Bind is closed it
// returns ErrBindClosed (or another error), which ends the device's task.
using ReceiveFunc = std::function<base::Result<size_t>(
    std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<Endpoint> eps)>;

// The outer side: UDP sockets. Open and Close are called by the device under
// its own lock (never at once); Send from any device task.
class Bind {
 public:
  struct Opened {
    std::vector<ReceiveFunc> fns;  // one per socket (IPv4, IPv6)
    uint16_t port = 0;             // the port actually bound
  };
  virtual ~Bind() = default;
  // Opens the sockets on port (0 picks one). Fails when they are open already.
  virtual base::Result<Opened> Open(uint16_t port) = 0;
  // Closes the sockets and wakes every blocked ReceiveFunc; a closed Bind can
  // be opened again. Closing a closed Bind does nothing.
  virtual base::Status Close() = 0;
  // Sets the firewall mark on the sockets (0 clears it).
  virtual base::Status SetMark(uint32_t mark) = 0;
  // Sends each buffer as one datagram to ep.
  virtual base::Status Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) = 0;
  // Reads "ip:port" or "[ip]:port".
  virtual base::Result<Endpoint> ParseEndpoint(std::string_view s) = 0;
  virtual size_t BatchSize() = 0;
};

// Implemented by binders that can show their OS socket handles (to a caller
// that must vet the sockets before use). A handle the binder lacks is an error.
class SocketHandles {
 public:
  virtual ~SocketHandles() = default;
  virtual base::Result<int> IPv4Handle() = 0;
  virtual base::Result<int> IPv6Handle() = 0;
};

// The device's log lines, without a prefix: verbose for the running story,
// error for failures. Either may be empty (those lines are dropped). Called
// from any device task.
struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

struct DeviceOptions {
  // Timers and timestamps; the real clock when null. Must outlive the device.
  base::Clock* clock = nullptr;
  // Handshake messages per second above which the device is under load and
  // asks initiators for a cookie (0: always under load).
  int under_load_rate = 128;
};

// The device. Every method may be called from any task.
class Device {
 public:
  virtual ~Device() = default;
  // Applies UAPI set lines (without the "set=1" line). The whole text is
  // checked before anything changes: on error nothing is applied and the
  // error carries the UAPI errno (IpcErrno).
  virtual base::Status IpcSet(std::string_view text) = 0;
  // The UAPI get lines (without "errno=0" and the blank line).
  virtual base::Result<std::string> IpcGet() = 0;
  // One whole UAPI exchange: "set=1\n...\n\n" or "get=1\n\n" in, the answer
  // with its "errno=N" line and blank line out.
  virtual std::string IpcHandle(std::string_view request) = 0;
  // Opens the sockets and starts the peers. Up on an up device does nothing.
  virtual base::Status Up() = 0;
  virtual base::Status Down() = 0;
  // Reopens the sockets after a change of the local network (same port when
  // one was set).
  virtual base::Status BindUpdate() = 0;
  // The latest handshake's failure: ErrHandshakeDidNotComplete after a peer
  // gave up retrying, nil once a handshake completes.
  virtual base::Error HandshakeError() = 0;
  // Stops everything and closes the Bind and the PacketDevice. Idempotent.
  virtual void Close() = 0;
};

std::unique_ptr<Device> NewDevice(std::unique_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind,
                                  Logger logger, DeviceOptions options = {});

// UAPI errno values (negative, as wireguard-go answers them).
inline constexpr int kIpcErrorIO = -5;
inline constexpr int kIpcErrorProtocol = -71;
inline constexpr int kIpcErrorInvalid = -22;
inline constexpr int kIpcErrorPortInUse = -98;
inline constexpr int kIpcErrorUnknown = -55;
struct IpcErrorCode {
  int code = 0;
};
// The UAPI errno of an IpcSet or IpcGet error; kIpcErrorUnknown when it has none.
int IpcErrno(const base::Error& err);

// Keys: generation and the text forms the UAPI and configuration files use.
struct KeyPair {
  std::string private_hex, public_hex;
};
KeyPair GenerateKeyPair();
// The public key (hex) of a private key given as hex.
base::Result<std::string> PublicKeyHex(std::string_view private_hex);

}  // namespace awg
