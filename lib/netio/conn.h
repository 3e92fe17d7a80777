// The connection abstraction every byte of the system moves through: OS
// sockets, TLS, a transport's tunnelled connections and user-space stack
// connections all implement Conn (streams) or PacketConn (datagrams).
//
// Concurrency: one task may Read while another Writes, and any task may Close;
// Close (and a passed deadline) wakes a blocked Read or Write at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace netio {

// Sentinels, compared with base::Is.
extern const base::Error ErrClosed;       // "use of closed network connection"
extern const base::Error ErrTimeout;      // "i/o timeout": a deadline passed
extern const base::Error ErrUnsupported;  // the operation does not apply to this connection
extern const base::Error ErrEOF;            // "EOF": the stream ended where that is an error
extern const base::Error ErrUnexpectedEOF;  // "unexpected EOF": it ended inside a message

struct Addr {
  std::string network;  // "tcp", "udp", "tcp4", "udp6", ...
  std::string address;  // "host:port"; an IPv6 host in brackets
  const std::string& String() const { return address; }
  bool operator==(const Addr&) const = default;
};

// A byte stream, or with a "udp" network a connected datagram socket whose
// Read returns one datagram and Write sends one.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to buf.size() bytes. 0 with no error means end of stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf, or fails.
  virtual base::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  // Ends the connection; a second call does nothing.
  virtual base::Status Close() = 0;
  // Ends the connection so that the peer hears of a failure, not of an end
  // of stream: TCP sends a reset and drops what it holds unsent. Where the
  // connection has no such end, as Close. After Close it does nothing.
  virtual base::Status Abort() { return Close(); }
  // Half-close: no more writes, reads go on. ErrUnsupported where it does not apply.
  virtual base::Status CloseWrite() = 0;
  // A zero Time clears the deadline.
  virtual base::Status SetReadDeadline(base::Time t) = 0;
  virtual base::Status SetWriteDeadline(base::Time t) = 0;
  base::Status SetDeadline(base::Time t) {
    if (auto s = SetReadDeadline(t); !s) return s;
    return SetWriteDeadline(t);
  }
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Helpers over Read/Write.
  base::Result<size_t> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};
using ConnPtr = std::unique_ptr<Conn>;

// One datagram of a batch: buf is where it is read into or written from, size
// its length (a read sets it; a datagram longer than buf is cut to it).
struct Datagram {
  std::span<uint8_t> buf;
  size_t size = 0;
};

// What a connected datagram socket adds to Conn: many datagrams in one call.
class DatagramBatches {
 public:
  virtual ~DatagramBatches() = default;
  // Waits for one datagram, then takes those already waiting, up to
  // msgs.size(); how many.
  virtual base::Result<size_t> ReadBatch(std::span<Datagram> msgs) = 0;
  // Sends every datagram in order; how many went (all of them, or an error
  // when none did).
  virtual base::Result<size_t> WriteBatch(std::span<const Datagram> msgs) = 0;
};

// An unconnected datagram socket.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual base::Result<std::pair<size_t, Addr>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const Addr& to) = 0;
  // As DatagramBatches, for a caller with one peer: senders are not
  // reported, and every datagram goes to `to`. These defaults take and send
  // one datagram per call.
  virtual base::Result<size_t> ReadBatch(std::span<Datagram> msgs);
  virtual base::Result<size_t> WriteBatch(std::span<const Datagram> msgs, const Addr& to);
  virtual base::Status Close() = 0;
  virtual base::Status SetReadDeadline(base::Time t) = 0;
  virtual base::Status SetWriteDeadline(base::Time t) = 0;
  virtual Addr LocalAddr() const = 0;
};
using PacketConnPtr = std::unique_ptr<PacketConn>;

// Opens a connection to address ("host:port") over network ("tcp", "udp",
// "tcp4", ...). Cancelling ctx aborts the dial at once.
using Dialer = std::function<base::Result<ConnPtr>(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address)>;

// Reads exactly buf.size() bytes; an early end of stream is an error.
base::Status ReadFull(Conn& c, std::span<uint8_t> buf);

}  // namespace netio
