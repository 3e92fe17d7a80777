// HTTP/2 (RFC 9113) over any Conn, on libnghttp2's framing, HPACK and flow
// control. One H2Session multiplexes streams on one connection; each H2Stream
// is a full-duplex body in both directions, so it serves request/response
// exchanges as well as long-lived tunnels (gRPC streams, proxy transports).
//
// A session runs a reading task and a writing task; the nghttp2 session itself
// is touched only under the session's lock. Received data is handed to the
// window (WINDOW_UPDATE) only as the stream's reader takes it, so a slow
// reader slows its sender instead of growing a buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/netio/http.h"

namespace netio {

// The server refused a stream before processing it (REFUSED_STREAM, or a
// GOAWAY whose last stream id lies below it): the request may be sent again on
// another connection.
extern const base::Error ErrH2Refused;  // "http2: the server refused the stream"
// The session cannot take new streams (GOAWAY received or sent, or it ended).
extern const base::Error ErrH2Unusable;  // "http2: the connection takes no new streams"

struct H2Options {
  // Streams the peer may open towards us (server side).
  uint32_t max_concurrent_streams = 250;
  // Receive windows: per stream, and for the whole connection.
  uint32_t stream_window = 4 << 20;
  uint32_t connection_window = 16 << 20;
  // A header block (decoded) larger than this fails its stream.
  uint32_t max_header_list_size = 1 << 20;
  // The peer's SETTINGS must arrive within this; zero: no limit.
  base::Duration settings_timeout = std::chrono::seconds(10);
  // After this long without a frame from the peer, send a PING and end the
  // connection when its ACK is not back within ping_timeout; zero: off.
  base::Duration idle_ping{};
  base::Duration ping_timeout = std::chrono::seconds(15);
  // Health-check PINGs also while no stream is open.
  bool ping_without_streams = false;
  // Bytes a stream's writer may have queued before Write blocks.
  size_t send_buffer = 256 << 10;
  base::Clock* clock = nullptr;
};

// The head of a request (client to server) or of a response.
struct H2Head {
  std::string method;     // request
  std::string scheme;     // request
  std::string authority;  // request
  std::string path;       // request
  int status = 0;         // response
  Header header;          // regular fields, lower-case names
};

class H2Session;

// One stream. Read and Write may run on two tasks at once; Close may come
// from any task and wakes both.
class H2Stream final : public Conn {
 public:
  struct State;
  H2Stream(std::shared_ptr<H2Session> s, std::shared_ptr<State> st);
  ~H2Stream() override;

  // Client: waits for the response head (interim 1xx answers are skipped).
  // A stream that ends or is reset first fails.
  base::Result<H2Head> AwaitResponse(const base::Context& ctx);
  // Server: sends the response head; body bytes follow through Write.
  base::Status Respond(int status, const Header& header, bool end_stream = false);
  // Trailers to send instead of a bare END_STREAM at CloseWrite.
  void SetTrailers(Header trailers);
  // The peer's trailers; complete once Read returned 0.
  Header Trailers() const;
  // Resets the stream with an HTTP/2 error code (CANCEL by default).
  void Reset(uint32_t code = 0x8);
  // Fails reads and writes with ctx's error when ctx ends; one context at a
  // time, replacing the last.
  void Watch(const base::Context& ctx);

  // Conn: Read returns 0 at the peer's END_STREAM; CloseWrite sends ours
  // (with the trailers, if set); Close resets a stream not yet ended both
  // ways and releases it.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Status Close() override;
  base::Status CloseWrite() override;
  base::Status SetReadDeadline(base::Time t) override;
  base::Status SetWriteDeadline(base::Time t) override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  using Conn::Write;

  int32_t id() const;

 private:
  std::shared_ptr<H2Session> s_;
  std::shared_ptr<State> st_;
  uint64_t watch_id_ = 0;
  base::Context watched_;
};
using H2StreamPtr = std::unique_ptr<H2Stream>;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // Server side: called on the reading task for each new request, once its
  // head is complete; it should hand the stream to a task of its own.
  using StreamHandler = std::function<void(H2StreamPtr stream, H2Head head)>;

  // Client: sends the preface and SETTINGS now and starts the tasks.
  static base::Result<std::shared_ptr<H2Session>> Client(ConnPtr conn, H2Options opts = {});
  // Server: expects the client preface on conn.
  static base::Result<std::shared_ptr<H2Session>> Server(ConnPtr conn, StreamHandler handler,
                                                         H2Options opts = {});
  ~H2Session();

  // Client: opens a stream with the request head; with end_stream no body
  // follows. Pseudo-header fields come from head, the rest from head.header
  // (connection-specific fields are dropped).
  base::Result<H2StreamPtr> Open(const H2Head& head, bool end_stream);
  // Whether Open may be tried: no GOAWAY, not ended, a free stream slot.
  bool CanTakeNewStream() const;
  // Streams open now.
  size_t ActiveStreams() const;
  // Time of the last stream's close (or of the start), for idle pools.
  base::Time IdleSince() const;
  // Sends a PING and waits for its ACK.
  base::Status Ping(const base::Context& ctx);
  // Sends GOAWAY (NO_ERROR): streams open now run to their end, new ones are
  // refused; the connection closes when the last one ends.
  void Shutdown();
  // Ends the connection now; every stream fails.
  void Close();
  // Waits until the session has ended; its error (ErrClosed after Close).
  base::Error Wait();
  bool Ended() const;

  struct Impl;
  Impl& impl() { return *impl_; }
  std::shared_ptr<Impl> implPtr() { return impl_; }

 private:
  H2Session() = default;
  std::shared_ptr<Impl> impl_;
};

// The HTTP/2 error code's name ("CANCEL", "0x99").
std::string H2ErrorName(uint32_t code);

}  // namespace netio
