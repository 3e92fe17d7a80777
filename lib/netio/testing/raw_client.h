// A client that writes bytes as given, for malformed and slow requests.
#pragma once

#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/netio/conn.h"

namespace netio::nettest {

class RawClient {
 public:
  static base::Result<RawClient> Dial(const std::string& address);
  base::Status Send(std::string_view bytes);
  // Everything until the server closes, or the limit (then an error).
  base::Result<std::string> ReadUntilClose(base::Duration limit = std::chrono::seconds(10));
  // One response: headers plus a Content-Length body (or up to close).
  base::Result<std::string> ReadResponse(base::Duration limit = std::chrono::seconds(10));
  Conn& conn() { return *c_; }

 private:
  explicit RawClient(ConnPtr c) : c_(std::move(c)) {}
  ConnPtr c_;
  std::string pending_;
};

}  // namespace netio::nettest
