// Private to lib/netio's HTTP files: Boost.Beast's synchronous stream
// concepts over our Conn. Beast only frames messages; the Conn underneath
// carries deadlines and cancellation. Include from .cpp files only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/netio/conn.h"

namespace netio::beastio {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

class ConnStream {
 public:
  explicit ConnStream(Conn& c) : c_(&c) {}

  template <class MB>
  size_t read_some(const MB& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_->Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        err_ = n.error();
        ec = asio::error::connection_reset;
        return 0;
      }
      if (*n == 0) ec = asio::error::eof;  // Beast needs asio's eof
      return *n;
    }
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error{ec};
    return n;
  }

  template <class CB>
  size_t write_some(const CB& buffers, beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    // Gather into one write: headers and small bodies leave in one segment.
    std::string joined;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      joined.append(static_cast<const char*>(b.data()), b.size());
    }
    if (joined.empty()) return 0;
    auto n = c_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
    if (!n) {
      err_ = n.error();
      ec = asio::error::connection_reset;
      return 0;
    }
    total = *n;
    return total;
  }
  template <class CB>
  size_t write_some(const CB& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error{ec};
    return n;
  }

  // The Conn's own error behind the last failed read or write, if any.
  base::Error TakeError() { return std::exchange(err_, base::Error()); }

 private:
  Conn* c_;
  base::Error err_;
};

static_assert(beast::is_sync_read_stream<ConnStream>::value);
static_assert(beast::is_sync_write_stream<ConnStream>::value);

}  // namespace netio::beastio
