// The XHTTP transport ("xhttp", also "splithttp", as Xray servers speak it):
// a proxied connection carried by plain HTTP requests under one base path,
// so that it passes where only ordinary web requests do. Three modes:
//
//   packet-up   GET {path}{sid} whose response body is the download, and the
//               upload in numbered POSTs {path}{sid}/{seq} that may arrive in
//               any order (the server puts them back in order);
//   stream-up   the same GET, and one POST {path}{sid} whose streaming body
//               is the upload;
//   stream-one  one POST {path} whose request body is the upload and whose
//               response body the download.
//
// Every request carries random padding (the server refuses one without).
// HTTP/1.1 without TLS or when TLS offers only "http/1.1", HTTP/2 otherwise
// (always under REALITY); HTTP/2 connections are shared by the proxied
// connections to one server, HTTP/1.1 ones kept alive and reused.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/netio/conn.h"
#include "lib/proxy/config.h"

namespace proxy {

// The mode a stream runs, "auto" resolved.
std::string XHTTPMode(const StreamConfig& cfg);
// Whether it speaks HTTP/2 (else HTTP/1.1).
bool XHTTPOverHTTP2(const StreamConfig& cfg);

// The path and query of one request: the base path, the session id and the
// upload's sequence number when given, the base query, and `padding` bytes
// of padding as "x_padding".
std::string XHTTPRequestTarget(const XHTTPConfig& cfg, std::string_view sid,
                               std::optional<uint64_t> seq, size_t padding);

// A random session id: a version 4 UUID in its canonical text.
std::string NewSessionID();

// The HTTP connections of one outbound. Shared by the copies of its
// StreamOpener and by the proxied connections it opened.
class XHTTPCarrier : public std::enable_shared_from_this<XHTTPCarrier> {
 public:
  // Opens a carrier connection to host:port: TCP with its masks, then the
  // stream's security (with ALPN checked for HTTP/2).
  using DialFn = std::function<base::Result<netio::ConnPtr>(
      const base::Context& ctx, const std::string& host, uint16_t port)>;

  static std::shared_ptr<XHTTPCarrier> New(const StreamConfig& cfg, DialFn dial,
                                           base::Clock& clock);
  ~XHTTPCarrier();

  // A proxied connection to the server at host:port. The dial waits for the
  // server's answer to the first request, so that a refusal fails it.
  base::Result<netio::ConnPtr> Open(const base::Context& ctx, const std::string& host,
                                    uint16_t port);

  struct Impl;

 private:
  XHTTPCarrier() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace proxy
