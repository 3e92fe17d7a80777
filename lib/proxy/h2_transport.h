// The HTTP/2-based stream transports: "h2" (one PUT stream per proxied
// connection, the body each way being the bytes) and "grpc" (a bidirectional
// gRPC call whose messages are Hunk or MultiHunk protobufs). Proxied
// connections to one server share HTTP/2 connections: closing one ends its
// stream, not the TCP connection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/netio/conn.h"
#include "lib/netio/http2.h"
#include "lib/proxy/config.h"

namespace proxy {

// The HTTP/2 connections of one outbound, by server.
class H2Carrier {
 public:
  // Opens a new carrier connection (TCP, and TLS when configured).
  using DialFn = std::function<base::Result<netio::ConnPtr>(const base::Context&)>;

  ~H2Carrier();
  // A new stream on a connection to `server` that can take one, or on a new
  // connection made with dial; with end_stream the request has no body.
  base::Result<netio::H2StreamPtr> Open(const base::Context& ctx, const std::string& server,
                                        const DialFn& dial, const netio::H2Head& head,
                                        const netio::H2Options& opts, bool end_stream = false);

 private:
  std::mutex mu_;  // guards sessions_
  std::map<std::string, std::vector<std::shared_ptr<netio::H2Session>>> sessions_;
  // One new connection at a time per server, so that a burst of dials shares it.
  std::map<std::string, std::shared_ptr<std::mutex>> gates_;
};

// The "h2" transport: a stream with the configured method, host and path;
// the dial waits for the server's 200.
base::Result<netio::ConnPtr> HTTP2Client(const base::Context& ctx, H2Carrier& carrier,
                                         const H2Carrier::DialFn& dial, const StreamConfig& cfg,
                                         const std::string& server, bool tls,
                                         base::Clock* clock = nullptr);

// The "grpc" transport: the call starts at once; the server's answer (and a
// refusal, carried as a gRPC status) shows at the first Read.
base::Result<netio::ConnPtr> GRPCClient(const base::Context& ctx, H2Carrier& carrier,
                                        const H2Carrier::DialFn& dial, const StreamConfig& cfg,
                                        const std::string& server, const std::string& host,
                                        bool tls, base::Clock* clock = nullptr);

// The request path of a gRPC service name ("name" → "/name/Tun" or
// "/name/TunMulti"; a name starting with "/" is a whole custom path, whose
// last segment may name both methods as "tun|tunmulti").
std::string GRPCPath(const std::string& serviceName, bool multi);

// The user agent a "user_agent" value stands for.
std::string GRPCUserAgent(const std::string& value);

// Protobuf framing of the tunnel messages: Hunk { bytes data = 1; } and
// MultiHunk { repeated bytes data = 1; }, each in a gRPC message.
std::string EncodeHunk(std::span<const uint8_t> data);
// Appends the data fields of one message body (Hunk or MultiHunk) to out;
// other fields are skipped.
base::Status DecodeHunks(std::span<const uint8_t> msg, std::string& out);

}  // namespace proxy
