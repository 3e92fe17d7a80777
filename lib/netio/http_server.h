// HTTP/1.1 server. Bind first, serve later: Server::Bind takes the address at
// start-up and fails early when it is taken; Serve (or Start) begins
// answering much later. Each request runs its handler on the connection's
// task with a context that ends when the client goes away or the server is
// shut down. Request headers must arrive within a limit (10 s), bodies are
// checked against a hard cap before they are read, and Shutdown lets running
// requests finish within the caller's limit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"
#include "lib/netio/http.h"
#include "lib/netio/socket.h"
#include "lib/netio/tls.h"

namespace netio {

// Serve returns it after Shutdown or Close.
extern const base::Error ErrServerClosed;  // "http: Server closed"

struct ServerRequest {
  std::string method;
  std::string target;  // as in the request line
  std::string path;    // target without the query
  std::string raw_query;
  int version = 11;  // 10, 11, or 20 for HTTP/2
  Header header;
  std::string host;  // the Host header
  std::string body;  // read whole before the handler runs, within the cap
  // With ServerOptions::defer_body: body stays empty and this reads it,
  // whole and within the cap (ErrBodyTooLarge past it), when the handler
  // asks; a second call fails. A handler that never asks leaves the body
  // unread and the connection ends after its reply. Valid only while the
  // handler runs.
  std::function<base::Result<std::string>()> read_body;
  // The length the request declared (Content-Length), when it declared one.
  std::optional<uint64_t> content_length;
  // With ServerOptions::oversize_to_handler: ErrBodyTooLarge when the body
  // passed max_body_bytes; body then holds what was read before the cap
  // (nothing when the declared length passed it), and the connection closes
  // after the reply.
  base::Error body_error;
  Addr remote_addr;
  Addr local_addr;
  // Ends when the client goes away, or the server shuts down for good.
  base::Context ctx;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields to send; changes after the header is written have no effect.
  virtual Header& header() = 0;
  // Sends the status line and header now (200 when never called).
  virtual void WriteHeader(int status) = 0;
  // Body bytes; buffered until the handler returns or calls Flush.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends what is buffered; the rest of the body then goes chunked.
  virtual base::Status Flush() = 0;
};

using Handler = std::function<void(ResponseWriter& w, const ServerRequest& r)>;

// Exact-path routing with a catch-all.
class ServeMux {
 public:
  void Handle(std::string path, Handler h);
  // For every path without its own handler (404 when unset).
  void HandleFallback(Handler h);
  void Serve(ResponseWriter& w, const ServerRequest& r) const;
  // A Handler that dispatches through this mux (which must outlive it).
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler fallback_;
};

// Writes a plain-text reply: "text\n" with the status.
void WriteError(ResponseWriter& w, int status, std::string_view text);
// The router's own reply to a path it does not know: 404 "404 page not found".
void NotFound(ResponseWriter& w);

struct ServerOptions {
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // A kept-alive connection waits this long for its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  // Reading a request body; zero: no limit of its own.
  base::Duration read_body_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 1 << 20;
  // Larger bodies are refused with 413, before any byte of them is read
  // when their size is declared.
  size_t max_body_bytes = 8 << 20;
  // Oversized bodies reach the handler instead, marked by
  // ServerRequest::body_error, so that it chooses the reply.
  bool oversize_to_handler = false;
  // The handler runs once the header is in, before any byte of the body is
  // read, and reads it through ServerRequest::read_body: a handler that
  // refuses the request on its header never takes a body.
  bool defer_body = false;
  // Pooled serving (plain TCP): connections wait for their requests in one
  // event loop, without a task each, and requests run on at most this many
  // tasks, which leave when idle; the heap's free pages go back once a
  // burst that took large buffers is over. 0: a task per connection.
  size_t max_workers = 0;
  // With max_workers: the most connections held at once, whether they wait
  // for a request, for a worker, run one or drain a body left unread. Past
  // it a draining one is closed first, then the one that waits for a
  // request nearest its limit; when none of those is left, the new one. 0:
  // no bound.
  size_t max_conns = 0;
  // TLS: serve HTTPS when tls.certificate or tls.get_certificate is set.
  TLSConfig tls;
  // With TLS: offer "h2" in ALPN (when tls.alpn is empty) and serve HTTP/2 to
  // clients that pick it.
  bool enable_http2 = false;
  base::Clock* clock = nullptr;
};

class Server {
 public:
  // Binds (and listens) now.
  static base::Result<std::unique_ptr<Server>> Bind(std::string_view network,
                                                    std::string_view address,
                                                    ServerOptions opts = {});
  ~Server();
  netio::Addr Addr() const;

  // Accepts and serves until Shutdown or Close; then ErrServerClosed.
  base::Status Serve(Handler h);
  // Serve on a task of the server's own.
  void Start(Handler h);
  // Stops accepting, closes idle connections, waits for running requests up
  // to ctx's end, then closes everything (cancelling handlers). Returns
  // ctx.Err() when it had to force.
  base::Status Shutdown(const base::Context& ctx);
  // Closes every connection and ends every handler's context at once, then
  // waits for the handlers to return (they must heed their context; never
  // call it from a handler).
  void Close();
  // Connections open now (tests and metrics).
  size_t OpenConnections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  std::thread serve_task_;
};

}  // namespace netio
