// HTTP/1.1 and HTTP/2 client. A RoundTripper sends one request and returns one
// response; callers layer their own (failover, busy, stall) around the
// Transport, which owns dialling, TLS, keep-alive pooling and the
// response-header time-out. Client adds the overall time-out and redirects.
// No proxy is ever used unless the caller's dial function goes through one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/netio/http.h"
#include "lib/netio/http2.h"
#include "lib/netio/tls.h"

namespace netio {

// From a redirect policy: stop and return the redirect response itself.
extern const base::Error ErrUseLastResponse;  // "http: use last response"
// The response headers did not come within the transport's limit.
extern const base::Error ErrResponseHeaderTimeout;  // "http: timeout awaiting response headers"

struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  // Overrides the Host header (the dial and TLS still follow url).
  std::string host;
  // Kept whole so the request can be sent again (retry on a stale kept-alive
  // connection, a redirect that keeps the method).
  std::string body;
  base::Context ctx;
  // Reading more than this many bytes of the response body fails with
  // ErrBodyTooLarge; 0 means no cap.
  size_t response_body_limit = 0;

  static base::Result<Request> New(const base::Context& ctx, std::string method,
                                   std::string_view url, std::string body = {});
};

struct Response {
  int status = 0;
  std::string reason;
  Header header;
  int64_t content_length = -1;  // -1 when unknown (chunked, or until close)
  // The transport asked for gzip and decoded it: Content-Encoding and
  // Content-Length are removed from header.
  bool uncompressed = false;
  // Never null. Read it to the end or Close it to give the connection back.
  BodyPtr body;
  // The request that produced this response (after redirects, the last).
  URL url;

  // Reads the whole body (capped) and closes it.
  base::Result<std::string> ReadBody(size_t limit = 64 << 20);
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // One exchange, no redirects. The response body keeps watching req.ctx.
  virtual base::Result<Response> RoundTrip(const Request& req) = 0;
};

struct TransportOptions {
  // Opens the TCP connection; the system dialer when empty.
  Dialer dial;
  // For https: server_name defaults to the URL's host.
  TLSConfig tls;
  size_t max_idle_conns = 100;
  size_t max_idle_conns_per_host = 8;
  base::Duration idle_conn_timeout = std::chrono::seconds(90);
  base::Duration tls_handshake_timeout = std::chrono::seconds(10);
  // From the end of writing the request to the response's headers; zero: none.
  base::Duration response_header_timeout{};
  // When false, the transport asks for gzip (if the request did not name an
  // encoding itself) and decodes it.
  bool disable_compression = false;
  bool disable_keep_alives = false;
  // For https: offer "h2" in ALPN (when tls.alpn is empty) and speak HTTP/2
  // when the server picks it, one multiplexed connection per host; HTTP/1.1
  // otherwise.
  bool attempt_http2 = false;
  H2Options http2;
  // Time of the idle and header limits (tests drive a manual clock).
  base::Clock* clock = nullptr;
};

class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport() override;
  base::Result<Response> RoundTrip(const Request& req) override;
  void CloseIdleConnections();
  size_t IdleConnections() const;

  struct Pool;  // shared with response bodies that give connections back

 private:
  base::Result<ConnPtr> dialConn(const Request& req, bool offer_h2);
  base::Result<Response> roundTripH1(const Request& req, const std::string& key, ConnPtr fresh);
  base::Result<Response> roundTripH2(H2Session& s, const Request& req);

  TransportOptions opts_;
  std::shared_ptr<Pool> pool_;
};

struct ClientOptions {
  // Default: a Transport with default options.
  std::shared_ptr<RoundTripper> transport;
  // The whole call, redirects and reading the body included; zero: none.
  base::Duration timeout{};
  // Called before following a redirect with the next request and the ones
  // made so far (oldest first). Return ErrUseLastResponse to stop and hand
  // back the redirect itself, another error to fail. Default: at most 10.
  std::function<base::Status(const Request& next, const std::vector<Request>& via)> check_redirect;
  base::Clock* clock = nullptr;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  base::Result<Response> Do(Request req);
  base::Result<Response> Get(const base::Context& ctx, std::string_view url);
  base::Result<Response> Post(const base::Context& ctx, std::string_view url,
                              std::string_view content_type, std::string body);
  RoundTripper& transport() { return *opts_.transport; }
  // The options, to make a copy with another time-out or redirect check over
  // the same transport chain.
  const ClientOptions& Options() const { return opts_; }

 private:
  ClientOptions opts_;
};

}  // namespace netio
