// A connection whose far side is the fuzz input: reads give the input (in
// pieces of a size the harness chooses, then the end of stream), writes are
// kept for the harness to look at.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/netio/conn.h"

namespace fuzz {

class MemConn final : public netio::Conn {
 public:
  MemConn(std::string in, size_t piece, std::string* out,
          netio::Addr remote = {"tcp", "127.0.0.1:2"})
      : in_(std::move(in)), piece_(piece ? piece : 1), out_(out), remote_(std::move(remote)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), in_.size() - at_, piece_});
    if (n) std::memcpy(buf.data(), in_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (out_) out_->append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  base::Status Close() override { return {}; }
  base::Status CloseWrite() override { return {}; }
  base::Status SetReadDeadline(base::Time) override { return {}; }
  base::Status SetWriteDeadline(base::Time) override { return {}; }
  netio::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  netio::Addr RemoteAddr() const override { return remote_; }

 private:
  std::string in_;
  size_t at_ = 0;
  size_t piece_;
  std::string* out_;
  netio::Addr remote_;
};

}  // namespace fuzz
