// HTTP/1.1 types shared by the client (http_client.h) and the server
// (http_server.h): headers, URLs, streamed bodies.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace netio {

// A body read past its cap.
extern const base::Error ErrBodyTooLarge;  // "http: body too large"

// Header fields in arrival order; names compare without regard to case.
class Header {
 public:
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of this name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// An absolute http or https URL.
struct URL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;    // empty: the scheme's default
  std::string path;    // "/" when empty
  std::string raw_query;

  static base::Result<URL> Parse(std::string_view s);
  // A reference (absolute, "//host/..", "/path", "rel") resolved against this URL.
  base::Result<URL> Resolve(std::string_view ref) const;
  // "host:port" with the default port filled in; IPv6 hosts in brackets.
  std::string HostPort() const;
  // The Host header value: host, with the port when it is not the default.
  std::string HostHeader() const;
  // Path and query, as sent in the request line.
  std::string RequestURI() const;
  std::string String() const;
};

// A streamed body. Read returns 0 at its end.
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Releases the body early; further reads fail.
  virtual void Close() = 0;
};
using BodyPtr = std::unique_ptr<Body>;

// Reads a body to its end; more than limit bytes fail with ErrBodyTooLarge.
base::Result<std::string> ReadAll(Body& b, size_t limit);

// A body over bytes in memory.
BodyPtr StringBody(std::string s);

// The standard reason phrase of a status ("Not Found"), or "".
std::string_view StatusText(int status);

}  // namespace netio
